#include "sim/sim_power_registry.h"

#include <limits>

#include <nlohmann/json.hpp>

namespace orvix::sim {

std::vector<std::string> SimPowerRegistry::load(const nlohmann::json& section) {
  std::vector<std::string> warnings;
  std::optional<std::map<std::string, power::RegistryValue, std::less<>>> next;
  if (section.is_object()) {
    next.emplace();
    for (const auto& [key, value] : section.items()) {
      if (value.is_boolean()) {
        next->emplace(key, value.get<bool>());
      } else if (value.is_number_integer() &&
                 (!value.is_number_unsigned() ||
                  value.get<std::uint64_t>() <=
                      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
        next->emplace(key, value.get<std::int64_t>());
      } else if (value.is_string()) {
        next->emplace(key, value.get<std::string>());
      } else {
        warnings.push_back("powerRegistry." + key +
                           ": must be a boolean, a 64-bit integer or a string; skipped");
      }
    }
  } else if (!section.is_null()) {
    warnings.push_back("powerRegistry: expected an object or null; no entry");
  }
  std::lock_guard lock(mutex_);
  rootDomain_ = std::move(next);
  return warnings;
}

power::RegistryAnswer SimPowerRegistry::readProperty(std::string_view entryPath,
                                                     std::string_view name) {
  power::RegistryAnswer answer;
  std::lock_guard lock(mutex_);
  if (entryPath != power::kRootDomainPath || !rootDomain_) return answer;
  answer.entryExists = true;
  if (const auto it = rootDomain_->find(name); it != rootDomain_->end()) answer.value = it->second;
  return answer;
}

}  // namespace orvix::sim
