// The power-management entries of the system's hardware registry (IOKit's registry: an entry found
// by path, then one of its properties), reduced to what callers read: the lid (clamshell) state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace orvix::power {

inline constexpr const char* kRootDomainPath = "IOPower:/IOPowerConnection/IOPMrootDomain";
inline constexpr const char* kClamshellStateProperty = "AppleClamshellState";

using RegistryValue = std::variant<bool, std::int64_t, std::string>;

struct RegistryAnswer {
  bool entryExists = false;            // IORegistryEntryFromPath found the entry
  std::optional<RegistryValue> value;  // IORegistryEntryCreateCFProperty; absent when missing
};

class PowerRegistry {
 public:
  virtual ~PowerRegistry() = default;
  // Looks up the entry at `entryPath` and reads its property `name`.
  virtual RegistryAnswer readProperty(std::string_view entryPath, std::string_view name) = 0;
};

}  // namespace orvix::power
