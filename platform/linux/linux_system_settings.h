// System settings on Linux: there is no application preference store, no Fn usage setting and no
// Apple-event permission, so every answer is "not available".
#pragma once

#include "orvix/platform/system_settings.h"

namespace orvix::linuxbackend {

class NoPreferences : public settings::Preferences {
 public:
  bool appSynchronize(std::string_view) override { return false; }
  std::optional<std::int64_t> appIntegerValue(std::string_view, std::string_view) override {
    return std::nullopt;
  }
};

class NoTextInputSources : public settings::TextInputSources {
 public:
  settings::GetFnUsageType lookUpGetFnUsageType() override { return {}; }
  settings::UpdateFnUsageType lookUpUpdateFnUsageType() override { return {}; }
};

class NoAppleEvents : public settings::AppleEvents {
 public:
  std::optional<settings::OSStatus> determinePermissionToAutomate(std::string_view, bool) override {
    return std::nullopt;
  }
};

}  // namespace orvix::linuxbackend
