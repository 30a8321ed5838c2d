// The power entries of the hardware registry for the stand-in desktop, from its "powerRegistry"
// section (format in AUDIO_FORMAT.md beside this file): the root power domain entry and its
// properties, such as the lid (clamshell) state.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvix/platform/power_registry.h"

namespace orvix::sim {

class SimPowerRegistry : public power::PowerRegistry {
 public:
  // An object: the root domain entry exists with those properties (booleans, integers and strings;
  // other values are skipped with a warning). null: there is no such entry. The desktop passes an
  // empty object when its document has no "powerRegistry" key.
  std::vector<std::string> load(const nlohmann::json& section);

  // Only kRootDomainPath is an entry; any other path finds nothing.
  power::RegistryAnswer readProperty(std::string_view entryPath, std::string_view name) override;

 private:
  std::mutex mutex_;
  std::optional<std::map<std::string, power::RegistryValue, std::less<>>> rootDomain_ =
      std::map<std::string, power::RegistryValue, std::less<>>{};
};

}  // namespace orvix::sim
