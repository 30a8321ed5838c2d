// The services addon's functions in plain C++ over the platform's access layers: the focused text
// element and its caret, the frontmost application, key chords, the Fn key setting, the
// permission to automate System Events, the transient pasteboard and the output audio functions.
// The Node-API layer (addon.cpp) only converts arguments and results.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvix/platform/accessibility.h"
#include "orvix/platform/audio.h"
#include "orvix/platform/event_posting.h"
#include "orvix/platform/pasteboard.h"
#include "orvix/platform/system_settings.h"
#include "orvix/platform/workspace.h"

namespace orvix::services {

// Where the services come from. Each is asked for only when a function needs it, so that loading
// the addon and calling one function does not bring up the others' backends.
class Backends {
 public:
  virtual ~Backends() = default;
  virtual ax::Accessibility& accessibility() = 0;
  virtual ws::Workspace& workspace() = 0;
  virtual events::EventPosting& eventPosting() = 0;
  virtual pb::Pasteboard& pasteboard() = 0;
  virtual settings::Preferences& preferences() = 0;
  virtual settings::TextInputSources& textInputSources() = 0;
  virtual settings::AppleEvents& appleEvents() = 0;
  virtual audio::AudioHardware& audioHardware() = 0;
};

inline constexpr float kMessagingTimeoutSeconds = 0.5f;
// Above this many UTF-16 units the caret tail is not cut out of the whole value.
inline constexpr std::size_t kCaretTailWholeValueMaxUnits = 200000;
inline constexpr std::string_view kHIToolboxDomain = "com.apple.HIToolbox";
inline constexpr std::string_view kFnUsageTypeKey = "AppleFnUsageType";
inline constexpr std::string_view kSystemEventsBundleId = "com.apple.systemevents";
// How long automationStatusForSystemEvents(true) waits for System Events to start.
inline constexpr int kSystemEventsLaunchWaitMs = 750;
// The modifier bits a posted chord clears: Shift, Control, Option, Command and Fn.
inline constexpr events::CGEventFlags kChordClearedModifiers =
    events::kCGEventFlagMaskShift | events::kCGEventFlagMaskControl |
    events::kCGEventFlagMaskAlternate | events::kCGEventFlagMaskCommand |
    events::kCGEventFlagMaskSecondaryFn;
static_assert(kChordClearedModifiers == 0x9E0000);

struct FocusedText {
  std::string value;
  std::string role;
  std::string subrole;
  pid_t pid = 0;
};

struct CaretTail {
  std::int64_t selectionLength = 0;
  std::string before;
  std::string after;
};

struct ApplicationRecord {
  std::string name;
  std::string bundleId;
  pid_t pid = 0;
};

struct DuckOutcome {
  enum class Kind { Unavailable, LevelNotFinite, Ducked };
  Kind kind = Kind::Unavailable;
  std::vector<audio::ObjectID> ducked;  // Ducked: the devices whose duck call answered 0
};

enum class AutomationStatus { Granted, Denied, Unknown };
std::string_view AutomationStatusName(AutomationStatus status);

class MacServices {
 public:
  explicit MacServices(Backends& backends) : backends_(backends) {}
  MacServices(const MacServices&) = delete;
  MacServices& operator=(const MacServices&) = delete;

  // The focused element when the process is trusted and the system-wide element names one; an
  // invalid element otherwise.
  ax::Element CopyFocusedElement();
  // The focused text input's value, role, subrole and pid; none for a secure field, an element
  // that is not a text input, or a value that is not text.
  std::optional<FocusedText> ReadFocusedText();
  bool IsFocusedElement(const ax::Element& token);
  // The selection length and the text before and after it, when `token` still has the focus.
  // Counts are UTF-16 units and must not be negative (CaretCount).
  std::optional<CaretTail> ReadCaretTail(const ax::Element& token, std::int64_t beforeUnits,
                                         std::int64_t afterUnits);
  std::optional<ApplicationRecord> FrontmostApplication();

  // Posts the key's down and up events tagged with kSyntheticEventTag, with only Command (when
  // asked) among the modifiers; false when posting is not allowed or an event cannot be made.
  bool PostKeyChord(events::CGKeyCode keyCode, bool command);
  // The stored Fn usage type, else the system function's answer below 4; none when the
  // preferences cannot be synchronized or neither gives an answer.
  std::optional<std::int64_t> FnUsageType();
  // Calls the system's update function with `type` (checked by FnUsageTypeArgument); false when
  // the function does not exist.
  bool SetFnUsageType(std::int32_t type);
  AutomationStatus AutomationStatusForSystemEvents(bool prompt);
  // One pasteboard item: the text, the HTML when not empty, and the three marker types.
  bool WriteTransientPasteboard(std::string_view text, std::string_view html);

  std::optional<audio::ObjectID> DefaultOutputDeviceId();
  std::optional<bool> DefaultOutputIsHeadphones();
  std::optional<bool> OutputMuted();
  // `device` none: the default output device. The device changed, or none.
  std::optional<audio::ObjectID> SetOutputMuted(bool muted, std::optional<audio::ObjectID> device);
  // `level` and `rampSeconds` as the caller gave them (see DuckLevelArgument, DuckRampArgument).
  DuckOutcome DuckOtherOutputs(double level, std::optional<double> rampSeconds);
  // Each entry a checked device id (UnduckDeviceIdArgument), or none for an element that is not
  // one. True when the duck function is missing, else whether every entry was restored.
  bool UnduckOutputs(const std::vector<std::optional<audio::ObjectID>>& deviceIds);
  std::optional<bool> OtherProcessPlayingOutput();

 private:
  bool EnsureSystemEventsIsRunning(bool wait);
  std::vector<audio::ObjectID> OutputDevices(audio::AudioHardware& hw);
  const settings::GetFnUsageType& GetFn();
  const settings::UpdateFnUsageType& UpdateFn();
  const audio::DuckFunction& DuckFn();

  Backends& backends_;
  // The system functions, looked up once each (found or not) on first use.
  std::once_flag getFnOnce_, updateFnOnce_, duckOnce_;
  settings::GetFnUsageType getFn_;
  settings::UpdateFnUsageType updateFn_;
  audio::DuckFunction duck_;
};

}  // namespace orvix::services
