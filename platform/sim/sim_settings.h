// System settings of the stand-in desktop: application preferences, the text-input-source
// functions that read and change what the Fn key does, and the permission to send Apple events,
// all from the "settings" section of the desktop file (format in README.md beside this file).
// Calls that change something, or that a test wants to count, are recorded.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvix/platform/system_settings.h"

namespace orvix::sim {

class SimDesktop;

class SimSettings final : public settings::Preferences,
                          public settings::TextInputSources,
                          public settings::AppleEvents {
 public:
  explicit SimSettings(SimDesktop& desktop) : desktop_(desktop) {}

  // Takes the "settings" section of the latest desktop version (null or absent: the defaults);
  // returns the warnings.
  std::vector<std::string> load(const nlohmann::json& section);

  bool appSynchronize(std::string_view domain) override;
  std::optional<std::int64_t> appIntegerValue(std::string_view key,
                                              std::string_view domain) override;

  // Present while "fnUsage" gives "get" (an integer) or "update": true at the time of the lookup.
  // A function once handed out stays callable: "get" answers the section's value at the time of
  // the call (0 when it no longer gives one).
  settings::GetFnUsageType lookUpGetFnUsageType() override;
  settings::UpdateFnUsageType lookUpUpdateFnUsageType() override;

  // A target that is not running (no application with that bundle identifier in the workspace,
  // launched ones included) answers -600; a running one its "appleEvents" entry (0 when not
  // listed); an entry "noDescriptor" answers no descriptor at all, running or not.
  std::optional<settings::OSStatus> determinePermissionToAutomate(std::string_view bundleId,
                                                                  bool askUserIfNeeded) override;

  // For tests: the values passed to the update function, the permission requests, and how often
  // each Fn function was looked up.
  struct AutomationRequest {
    std::string bundleId;
    bool askUserIfNeeded = false;
    bool operator==(const AutomationRequest&) const = default;
  };
  std::vector<std::int32_t> fnUsageUpdates() const;
  std::vector<AutomationRequest> automationRequests() const;
  std::uint64_t getFnLookups() const { return getLookups_.load(); }
  std::uint64_t updateFnLookups() const { return updateLookups_.load(); }

 private:
  SimDesktop& desktop_;
  mutable std::mutex mutex_;
  bool synchronize_ = true;
  std::map<std::string, std::map<std::string, std::int64_t, std::less<>>, std::less<>> preferences_;
  std::optional<std::int32_t> fnGet_;
  bool fnUpdate_ = false;
  // bundle id -> status; nullopt: no descriptor can be made for it.
  std::map<std::string, std::optional<settings::OSStatus>, std::less<>> appleEvents_;
  std::vector<std::int32_t> fnUpdates_;
  std::vector<AutomationRequest> automationRequests_;
  std::atomic<std::uint64_t> getLookups_{0};
  std::atomic<std::uint64_t> updateLookups_{0};
};

}  // namespace orvix::sim
