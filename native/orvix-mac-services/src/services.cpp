#include "services.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>

#include "arguments.h"
#include "host_text.h"
#include "orvix/common/synthetic_event_tag.h"
#include "orvix/common/text.h"
#include "orvix/platform/ax_reads.h"

namespace orvix::services {

namespace {

// CopyStringAttribute: the attribute's text, when it is text.
std::optional<std::string> CopyStringAttribute(const ax::Element& element,
                                               std::string_view attribute) {
  auto text = ax::axString(element, attribute);
  if (!text) return std::nullopt;
  return HostText(*text);
}

// AXStringForRange over (location, length); a range shorter than one unit is empty without a
// call. None when the read fails or answers something other than text.
std::optional<std::string> StringForRange(const ax::Element& element, std::int64_t location,
                                          std::int64_t length) {
  auto text = ax::axStringForRange(element, location, length);
  if (!text) return std::nullopt;
  return HostText(*text);
}

// The units [start, start + length) of `units`, the start clamped to the text and the end to its
// length; empty when the end falls before the start.
std::string Substring(std::u16string_view units, std::int64_t start, std::int64_t length) {
  const auto size = static_cast<std::int64_t>(units.size());
  const std::int64_t from = std::clamp<std::int64_t>(start, 0, size);
  // start + length cannot overflow: both are at most a location plus a caller's count, and the
  // caller's count is clamped here first.
  const std::int64_t to = std::min(size, start + std::min(length, size));
  if (to <= from) return {};
  return HostTextFromUtf16(units.substr(from, to - from));
}

ApplicationRecord Describe(const ws::RunningApplication& app) {
  return {HostText(app.localizedName.value_or("")), HostText(app.bundleId.value_or("")), app.pid};
}

AutomationStatus MapAutomationStatus(settings::OSStatus status) {
  if (status == 0) return AutomationStatus::Granted;
  if (status == settings::kErrAEEventNotPermitted) return AutomationStatus::Denied;
  return AutomationStatus::Unknown;
}

}  // namespace

std::string_view AutomationStatusName(AutomationStatus status) {
  switch (status) {
    case AutomationStatus::Granted:
      return "granted";
    case AutomationStatus::Denied:
      return "denied";
    case AutomationStatus::Unknown:
      break;
  }
  return "unknown";
}

// ---- Focused element and frontmost application ----------------------------------------------

ax::Element MacServices::CopyFocusedElement() {
  auto& accessibility = backends_.accessibility();
  if (!accessibility.isProcessTrusted()) return {};
  ax::Element systemWide = accessibility.createSystemWide();
  ax::setMessagingTimeout(systemWide, kMessagingTimeoutSeconds);
  return ax::axElement(systemWide, "AXFocusedUIElement").value_or(ax::Element());
}

std::optional<FocusedText> MacServices::ReadFocusedText() {
  const ax::Element element = CopyFocusedElement();
  if (!element) return std::nullopt;
  ax::setMessagingTimeout(element, kMessagingTimeoutSeconds);
  FocusedText out;
  out.role = CopyStringAttribute(element, "AXRole").value_or("");
  out.subrole = CopyStringAttribute(element, "AXSubrole").value_or("");
  if (out.subrole == "AXSecureTextField") return std::nullopt;
  const bool textInput = out.role == "AXTextArea" || out.role == "AXComboBox" ||
                         out.role == "AXTextField" || out.subrole == "AXSearchField";
  if (!textInput) return std::nullopt;
  auto value = CopyStringAttribute(element, "AXValue");
  if (!value) return std::nullopt;
  out.value = std::move(*value);
  pid_t pid = 0;
  if (ax::getPid(element, pid) != ax::kAXErrorSuccess) pid = 0;
  out.pid = pid;
  return out;
}

bool MacServices::IsFocusedElement(const ax::Element& token) {
  const ax::Element focused = CopyFocusedElement();
  return focused && token && focused == token;
}

std::optional<CaretTail> MacServices::ReadCaretTail(const ax::Element& token,
                                                    std::int64_t beforeUnits,
                                                    std::int64_t afterUnits) {
  const std::int64_t before = std::max<std::int64_t>(beforeUnits, 0);
  const std::int64_t after = std::max<std::int64_t>(afterUnits, 0);
  const ax::Element element = CopyFocusedElement();
  if (!element || !token || !(element == token)) return std::nullopt;
  ax::setMessagingTimeout(element, kMessagingTimeoutSeconds);

  const auto range = ax::axSelectedRange(element);
  if (!range || range->location < 0) return std::nullopt;
  const std::int64_t location = range->location;
  const std::int64_t length = range->length;

  std::int64_t total = -1;
  ax::Value count;
  if (ax::copyAttributeValue(element, "AXNumberOfCharacters", count) == ax::kAXErrorSuccess) {
    if (const auto* number = count.as<ax::Number>()) total = NumberToInt64(number->value);
  }

  // Counts are clamped so that the sums below stay far from overflowing.
  constexpr std::int64_t kMaxUnits = std::int64_t{1} << 53;
  const std::int64_t start = std::max<std::int64_t>(location - std::min(before, kMaxUnits), 0);
  const std::int64_t end =
      std::min(location, kMaxUnits) + std::clamp<std::int64_t>(length, 0, kMaxUnits);

  CaretTail out;
  out.selectionLength = length;
  if (total >= 0) {
    const std::int64_t afterLength = total - end < 0 ? 0 : std::min(after, total - end);
    auto beforeText = StringForRange(element, start, location - start);
    auto afterText = beforeText ? StringForRange(element, end, afterLength) : std::nullopt;
    if (beforeText && afterText) {
      out.before = std::move(*beforeText);
      out.after = std::move(*afterText);
      return out;
    }
  }

  // The whole value, cut in UTF-16 units as the platform's string would be.
  ax::Value whole;
  if (ax::copyAttributeValue(element, "AXValue", whole) != ax::kAXErrorSuccess) return std::nullopt;
  const auto* text = whole.as<std::string>();
  // Every UTF-16 unit takes at most three bytes: a longer text is too long without converting it.
  if (!text || text->size() > 3 * kCaretTailWholeValueMaxUnits) return std::nullopt;
  const std::u16string units = fromWtf8(*text);
  if (units.size() > kCaretTailWholeValueMaxUnits ||
      static_cast<std::int64_t>(units.size()) < location)
    return std::nullopt;
  out.before = Substring(units, start, location - start);
  out.after = Substring(units, end, std::min(after, kMaxUnits));
  return out;
}

std::optional<ApplicationRecord> MacServices::FrontmostApplication() {
  auto app = backends_.workspace().frontmostApplication();
  if (!app) return std::nullopt;
  return Describe(*app);
}

// ---- Key chords ----------------------------------------------------------------------------

bool MacServices::PostKeyChord(events::CGKeyCode keyCode, bool command) {
  auto& posting = backends_.eventPosting();
  if (!posting.preflightPostEventAccess()) return false;
  const events::CGEventFlags chosen = command ? events::kCGEventFlagMaskCommand : 0;
  const auto source = posting.createSource(events::EventSourceStateID::HIDSystemState);
  auto down = posting.createKeyboardEvent(source.get(), keyCode, true);
  auto up = posting.createKeyboardEvent(source.get(), keyCode, false);
  if (!down || !up) return false;
  for (auto* event : {&*down, &*up}) {
    event->sourceUserData = kSyntheticEventTag;
    event->flags = (event->flags & ~kChordClearedModifiers) | chosen;
  }
  posting.post(events::EventTapLocation::HIDEventTap, *down);
  posting.post(events::EventTapLocation::HIDEventTap, *up);
  return true;
}

// ---- Fn usage --------------------------------------------------------------------------------

const settings::GetFnUsageType& MacServices::GetFn() {
  std::call_once(getFnOnce_,
                 [this] { getFn_ = backends_.textInputSources().lookUpGetFnUsageType(); });
  return getFn_;
}

const settings::UpdateFnUsageType& MacServices::UpdateFn() {
  std::call_once(updateFnOnce_,
                 [this] { updateFn_ = backends_.textInputSources().lookUpUpdateFnUsageType(); });
  return updateFn_;
}

std::optional<std::int64_t> MacServices::FnUsageType() {
  auto& preferences = backends_.preferences();
  if (!preferences.appSynchronize(kHIToolboxDomain)) return std::nullopt;
  if (auto stored = preferences.appIntegerValue(kFnUsageTypeKey, kHIToolboxDomain)) return stored;
  const auto& get = GetFn();
  if (!get) return std::nullopt;
  const std::int32_t type = get();
  if (type < 4) return type;
  return std::nullopt;
}

bool MacServices::SetFnUsageType(std::int32_t type) {
  const auto& update = UpdateFn();
  if (!update) return false;
  update(type);
  return true;
}

// ---- Automation permission -------------------------------------------------------------------

bool MacServices::EnsureSystemEventsIsRunning(bool wait) {
  auto& workspace = backends_.workspace();
  const std::string bundleId(kSystemEventsBundleId);
  if (!workspace.applicationsWithBundleId(bundleId).empty()) return true;
  const auto url = workspace.urlForApplication(bundleId);
  if (!url) return false;

  // Shared with the completion, which may run on another thread, and after this returns.
  struct Launch {
    std::mutex mutex;
    std::condition_variable done;
    bool completed = false;
    bool launched = false;
  };
  auto launch = std::make_shared<Launch>();
  workspace.openApplication(*url, /*activates=*/false, [launch](bool launched) {
    {
      std::lock_guard lock(launch->mutex);
      launch->completed = true;
      launch->launched = launched;
    }
    launch->done.notify_all();
  });
  if (!wait) return false;

  bool launched = false;
  {
    std::unique_lock lock(launch->mutex);
    launch->done.wait_for(lock, std::chrono::milliseconds(kSystemEventsLaunchWaitMs),
                          [&] { return launch->completed; });
    launched = launch->launched;
  }
  return launched || !workspace.applicationsWithBundleId(bundleId).empty();
}

AutomationStatus MacServices::AutomationStatusForSystemEvents(bool prompt) {
  auto& appleEvents = backends_.appleEvents();
  const auto status = appleEvents.determinePermissionToAutomate(kSystemEventsBundleId, prompt);
  if (!status) return AutomationStatus::Unknown;
  if (*status != settings::kProcNotFound) return MapAutomationStatus(*status);
  if (!prompt) {
    EnsureSystemEventsIsRunning(/*wait=*/false);
    return AutomationStatus::Unknown;
  }
  if (!EnsureSystemEventsIsRunning(/*wait=*/true)) return AutomationStatus::Unknown;
  const auto again = appleEvents.determinePermissionToAutomate(kSystemEventsBundleId, true);
  return MapAutomationStatus(again.value_or(settings::kParamErr));
}

// ---- Transient pasteboard --------------------------------------------------------------------

bool MacServices::WriteTransientPasteboard(std::string_view text, std::string_view html) {
  pb::PasteboardItem item;
  item.setString(pb::kPasteboardTypeString, text);
  if (!html.empty()) item.setString(pb::kPasteboardTypeHTML, html);
  for (std::string_view marker : {pb::kTransientType, pb::kConcealedType, pb::kAutoGeneratedType})
    item.setData(marker, {});
  auto& pasteboard = backends_.pasteboard();
  pasteboard.prepareForNewContents(/*currentHostOnly=*/true);
  return pasteboard.writeItems({std::move(item)});
}

// ---- Output audio ----------------------------------------------------------------------------

namespace {

constexpr audio::PropertyAddress kDefaultOutputAddress{audio::kPropertyDefaultOutputDevice,
                                                       audio::kScopeGlobal};
constexpr audio::PropertyAddress kDevicesAddress{audio::kPropertyDevices, audio::kScopeGlobal};
constexpr audio::PropertyAddress kProcessesAddress{audio::kPropertyProcessObjects,
                                                   audio::kScopeGlobal};
constexpr audio::PropertyAddress kTransportAddress{audio::kPropertyTransportType,
                                                   audio::kScopeGlobal};
constexpr audio::PropertyAddress kOutputDataSourceAddress{audio::kPropertyDataSource,
                                                          audio::kScopeOutput};
constexpr audio::PropertyAddress kOutputMuteAddress{audio::kPropertyMute, audio::kScopeOutput};
constexpr audio::PropertyAddress kOutputStreamConfigurationAddress{
    audio::kPropertyStreamConfiguration, audio::kScopeOutput};
constexpr audio::PropertyAddress kRunningOutputAddress{audio::kPropertyProcessIsRunningOutput,
                                                       audio::kScopeGlobal};
constexpr audio::PropertyAddress kProcessBundleIdAddress{audio::kPropertyProcessBundleID,
                                                         audio::kScopeGlobal};

constexpr audio::FourCC kTransportBluetooth = audio::fourCC("blue");
constexpr audio::FourCC kTransportBluetoothLE = audio::fourCC("blea");
constexpr audio::FourCC kTransportBuiltIn = audio::fourCC("bltn");
constexpr audio::FourCC kDataSourceHeadphones = audio::fourCC("hdpn");

std::optional<audio::ObjectID> DefaultOutputDevice(audio::AudioHardware& hw) {
  const auto device = audio::readU32(hw, audio::kSystemObject, kDefaultOutputAddress);
  if (!device || *device == audio::kUnknownObject) return std::nullopt;
  return device;
}

// An object list, read size first, then data: none when a read fails, empty when the size is
// below one id.
std::optional<std::vector<audio::ObjectID>> ReadList(audio::AudioHardware& hw,
                                                     audio::ObjectID object,
                                                     const audio::PropertyAddress& address) {
  std::uint32_t size = 0;
  if (hw.getPropertyDataSize(object, address, size) != audio::noErr) return std::nullopt;
  if (size < sizeof(audio::ObjectID)) return std::vector<audio::ObjectID>{};
  audio::PropertyData data;
  if (hw.getPropertyData(object, address, data) != audio::noErr) return std::nullopt;
  auto* ids = std::get_if<std::vector<audio::ObjectID>>(&data);
  if (!ids) return std::nullopt;
  return std::move(*ids);
}

// The size a stream configuration of one buffer has in the access layer's accounting (the
// platform's sizeof(AudioBufferList)): a smaller answer cannot hold a buffer.
const std::uint32_t kOneBufferConfigurationSize = audio::dataSize(audio::StreamConfiguration{{0}});

}  // namespace

std::optional<audio::ObjectID> MacServices::DefaultOutputDeviceId() {
  return DefaultOutputDevice(backends_.audioHardware());
}

std::optional<bool> MacServices::DefaultOutputIsHeadphones() {
  auto& hw = backends_.audioHardware();
  const auto device = DefaultOutputDevice(hw);
  if (!device) return std::nullopt;
  const auto transport = audio::readU32(hw, *device, kTransportAddress);
  if (!transport) return std::nullopt;
  if (*transport == kTransportBluetooth || *transport == kTransportBluetoothLE) return true;
  if (*transport != kTransportBuiltIn) return false;
  if (!hw.hasProperty(*device, kOutputDataSourceAddress)) return false;
  const auto source = audio::readU32(hw, *device, kOutputDataSourceAddress);
  if (!source) return std::nullopt;
  return *source == kDataSourceHeadphones;
}

std::optional<bool> MacServices::OutputMuted() {
  auto& hw = backends_.audioHardware();
  const auto device = DefaultOutputDevice(hw);
  if (!device || !hw.hasProperty(*device, kOutputMuteAddress)) return std::nullopt;
  const auto mute = audio::readU32(hw, *device, kOutputMuteAddress);
  if (!mute) return std::nullopt;
  return *mute != 0;
}

std::optional<audio::ObjectID> MacServices::SetOutputMuted(bool muted,
                                                           std::optional<audio::ObjectID> device) {
  auto& hw = backends_.audioHardware();
  if (!device) device = DefaultOutputDevice(hw);
  if (!device || *device == audio::kUnknownObject) return std::nullopt;
  bool settable = false;
  if (hw.isPropertySettable(*device, kOutputMuteAddress, settable) != audio::noErr || !settable)
    return std::nullopt;
  if (hw.setPropertyData(*device, kOutputMuteAddress, std::uint32_t{muted ? 1u : 0u}) !=
      audio::noErr)
    return std::nullopt;
  return device;
}

const audio::DuckFunction& MacServices::DuckFn() {
  std::call_once(duckOnce_, [this] { duck_ = backends_.audioHardware().lookUpAudioDeviceDuck(); });
  return duck_;
}

std::vector<audio::ObjectID> MacServices::OutputDevices(audio::AudioHardware& hw) {
  const auto devices = ReadList(hw, audio::kSystemObject, kDevicesAddress);
  std::vector<audio::ObjectID> out;
  if (!devices) return out;
  for (audio::ObjectID device : *devices) {
    std::uint32_t size = 0;
    if (hw.getPropertyDataSize(device, kOutputStreamConfigurationAddress, size) != audio::noErr ||
        size < kOneBufferConfigurationSize)
      continue;
    const auto configuration =
        audio::readStreamConfiguration(hw, device, kOutputStreamConfigurationAddress);
    if (!configuration) continue;
    const auto& buffers = configuration->channelsPerBuffer;
    if (std::any_of(buffers.begin(), buffers.end(), [](std::uint32_t n) { return n > 0; }))
      out.push_back(device);
  }
  return out;
}

DuckOutcome MacServices::DuckOtherOutputs(double level, std::optional<double> rampSeconds) {
  DuckOutcome outcome;
  const auto& duck = DuckFn();
  if (!duck) return outcome;
  const auto clampedLevel = DuckLevelArgument(level);
  if (!clampedLevel) {
    outcome.kind = DuckOutcome::Kind::LevelNotFinite;
    return outcome;
  }
  const float ramp = DuckRampArgument(rampSeconds);
  outcome.kind = DuckOutcome::Kind::Ducked;
  for (audio::ObjectID device : OutputDevices(backends_.audioHardware())) {
    if (duck(device, *clampedLevel, ramp) == audio::noErr) outcome.ducked.push_back(device);
  }
  return outcome;
}

bool MacServices::UnduckOutputs(const std::vector<std::optional<audio::ObjectID>>& deviceIds) {
  const auto& duck = DuckFn();
  if (!duck) return true;
  bool ok = true;
  for (const auto& device : deviceIds) {
    if (!device) {
      ok = false;
      continue;
    }
    if (duck(*device, 1.0f, 0.0f) != audio::noErr) ok = false;
  }
  return ok;
}

std::optional<bool> MacServices::OtherProcessPlayingOutput() {
  auto& hw = backends_.audioHardware();
  const auto processes = ReadList(hw, audio::kSystemObject, kProcessesAddress);
  if (!processes) return std::nullopt;
  if (processes->empty()) return false;
  const std::string own = backends_.workspace().mainBundleIdentifier().value_or("");
  for (audio::ObjectID process : *processes) {
    const auto running = audio::readU32(hw, process, kRunningOutputAddress);
    if (!running || *running == 0) continue;
    const std::string bundleId =
        audio::readString(hw, process, kProcessBundleIdAddress).value_or("");
    const bool host = !own.empty() && !bundleId.empty() &&
                      (bundleId == own ||
                       (bundleId.size() > own.size() && bundleId.compare(0, own.size(), own) == 0 &&
                        bundleId[own.size()] == '.'));
    if (!host) return true;
  }
  return false;
}

}  // namespace orvix::services
