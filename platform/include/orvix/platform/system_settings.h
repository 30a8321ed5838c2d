// System settings and permissions the services addon reads: application preferences
// (CFPreferences), the text-input-source functions that read and change what the Fn key does
// (looked up by name at run time, as they are not public API), and the permission to send Apple
// events to another application.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace orvix::settings {

using OSStatus = std::int32_t;

// CFPreferences for application domains such as "com.apple.HIToolbox".
class Preferences {
 public:
  virtual ~Preferences() = default;
  // CFPreferencesAppSynchronize
  virtual bool appSynchronize(std::string_view domain) = 0;
  // CFPreferencesGetAppIntegerValue: the value when the key exists and holds an integer.
  virtual std::optional<std::int64_t> appIntegerValue(std::string_view key,
                                                      std::string_view domain) = 0;
};

// TISGetFnUsageType and TISUpdateFnUsageType.
using GetFnUsageType = std::function<std::int32_t()>;
using UpdateFnUsageType = std::function<void(std::int32_t)>;

class TextInputSources {
 public:
  virtual ~TextInputSources() = default;
  // Each looks the function up by name (dlopen of the Carbon framework, then dlsym); an empty
  // function when it does not exist. Callers look up once and remember the outcome.
  virtual GetFnUsageType lookUpGetFnUsageType() = 0;
  virtual UpdateFnUsageType lookUpUpdateFnUsageType() = 0;
};

inline constexpr OSStatus kErrAEEventNotPermitted = -1743;
inline constexpr OSStatus kProcNotFound = -600;
inline constexpr OSStatus kParamErr = -50;

class AppleEvents {
 public:
  virtual ~AppleEvents() = default;
  // AEDeterminePermissionToAutomateTarget for the application with this bundle identifier, any
  // event class and id; nullopt when no target descriptor can be made for it. Asks the user only
  // when `askUserIfNeeded`.
  virtual std::optional<OSStatus> determinePermissionToAutomate(std::string_view bundleId,
                                                                bool askUserIfNeeded) = 0;
};

}  // namespace orvix::settings
