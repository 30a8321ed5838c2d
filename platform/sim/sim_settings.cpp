#include "sim/sim_settings.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "sim/sim_desktop.h"
#include "sim/sim_workspace.h"

namespace orvix::sim {

using nlohmann::json;

namespace {

std::optional<std::int32_t> asInt32(const json& j) {
  if (!j.is_number_integer()) return std::nullopt;
  if (j.is_number_unsigned() && j.get<std::uint64_t>() > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  const auto v = j.get<std::int64_t>();
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(v);
}

}  // namespace

std::vector<std::string> SimSettings::load(const json& section) {
  std::vector<std::string> warnings;
  bool synchronize = true;
  decltype(preferences_) preferences;
  std::optional<std::int32_t> fnGet;
  bool fnUpdate = false;
  decltype(appleEvents_) appleEvents;
  if (!section.is_null() && !section.is_object())
    warnings.push_back("settings: expected an object; defaults used");
  if (section.is_object()) {
    if (section.contains("synchronize")) {
      if (section["synchronize"].is_boolean()) {
        synchronize = section["synchronize"].get<bool>();
      } else {
        warnings.push_back("settings: synchronize must be true or false; true used");
      }
    }
    if (section.contains("preferences")) {
      const json& domains = section["preferences"];
      if (!domains.is_object()) {
        warnings.push_back("settings.preferences: expected an object of domains");
      } else {
        for (const auto& [domain, keys] : domains.items()) {
          if (!keys.is_object()) {
            warnings.push_back("settings.preferences." + domain + ": expected an object; skipped");
            continue;
          }
          auto& into = preferences[domain];
          for (const auto& [key, value] : keys.items()) {
            if (value.is_number_integer()) {
              into[key] = value.get<std::int64_t>();
            } else {
              warnings.push_back("settings.preferences." + domain + "." + key +
                                 ": only integers are modelled; skipped");
            }
          }
        }
      }
    }
    if (section.contains("fnUsage")) {
      const json& fn = section["fnUsage"];
      if (!fn.is_object()) {
        warnings.push_back("settings.fnUsage: expected an object; both functions missing");
      } else {
        if (fn.contains("get") && !fn["get"].is_null()) {
          fnGet = asInt32(fn["get"]);
          if (!fnGet) warnings.push_back("settings.fnUsage.get must be a 32-bit integer; missing");
        }
        if (fn.contains("update")) {
          if (fn["update"].is_boolean()) {
            fnUpdate = fn["update"].get<bool>();
          } else {
            warnings.push_back("settings.fnUsage.update must be true or false; missing");
          }
        }
      }
    }
    if (section.contains("appleEvents")) {
      const json& targets = section["appleEvents"];
      if (!targets.is_object()) {
        warnings.push_back("settings.appleEvents: expected an object of bundle ids");
      } else {
        for (const auto& [bundleId, status] : targets.items()) {
          if (status == "noDescriptor") {
            appleEvents[bundleId] = std::nullopt;
          } else if (auto code = asInt32(status)) {
            appleEvents[bundleId] = *code;
          } else {
            warnings.push_back("settings.appleEvents." + bundleId +
                               ": a status or \"noDescriptor\"; skipped");
          }
        }
      }
    }
  }
  std::lock_guard lock(mutex_);
  synchronize_ = synchronize;
  preferences_ = std::move(preferences);
  fnGet_ = fnGet;
  fnUpdate_ = fnUpdate;
  appleEvents_ = std::move(appleEvents);
  return warnings;
}

bool SimSettings::appSynchronize(std::string_view) {
  std::lock_guard lock(mutex_);
  return synchronize_;
}

std::optional<std::int64_t> SimSettings::appIntegerValue(std::string_view key,
                                                         std::string_view domain) {
  std::lock_guard lock(mutex_);
  const auto d = preferences_.find(domain);
  if (d == preferences_.end()) return std::nullopt;
  const auto k = d->second.find(key);
  if (k == d->second.end()) return std::nullopt;
  return k->second;
}

settings::GetFnUsageType SimSettings::lookUpGetFnUsageType() {
  getLookups_.fetch_add(1);
  std::lock_guard lock(mutex_);
  if (!fnGet_) return {};
  return [this]() -> std::int32_t {
    std::lock_guard lock(mutex_);
    return fnGet_.value_or(0);
  };
}

settings::UpdateFnUsageType SimSettings::lookUpUpdateFnUsageType() {
  updateLookups_.fetch_add(1);
  std::lock_guard lock(mutex_);
  if (!fnUpdate_) return {};
  return [this](std::int32_t type) {
    std::lock_guard lock(mutex_);
    fnUpdates_.push_back(type);
  };
}

std::optional<settings::OSStatus> SimSettings::determinePermissionToAutomate(
    std::string_view bundleId, bool askUserIfNeeded) {
  std::optional<settings::OSStatus> status = 0;
  {
    std::lock_guard lock(mutex_);
    automationRequests_.push_back({std::string(bundleId), askUserIfNeeded});
    if (const auto it = appleEvents_.find(bundleId); it != appleEvents_.end()) status = it->second;
  }
  if (!status) return std::nullopt;
  // Asked outside the lock: the workspace has its own.
  if (desktop_.workspace().applicationsWithBundleId(std::string(bundleId)).empty())
    return settings::kProcNotFound;
  return status;
}

std::vector<std::int32_t> SimSettings::fnUsageUpdates() const {
  std::lock_guard lock(mutex_);
  return fnUpdates_;
}

std::vector<SimSettings::AutomationRequest> SimSettings::automationRequests() const {
  std::lock_guard lock(mutex_);
  return automationRequests_;
}

}  // namespace orvix::sim
