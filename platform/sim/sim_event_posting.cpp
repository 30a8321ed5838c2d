#include "sim/sim_event_posting.h"

#include <algorithm>
#include <atomic>

#include <nlohmann/json.hpp>

#include "orvix/common/text.h"
#include "sim/sim_accessibility.h"
#include "sim/sim_desktop.h"
#include "sim/sim_pasteboard.h"

namespace orvix::sim {

namespace {

class SimEventSource final : public events::EventSource {
 public:
  explicit SimEventSource(events::EventSourceStateID state) : state_(state) {}
  events::EventSourceStateID stateID() const override { return state_; }
  std::int64_t userData() const override { return userData_.load(); }
  void setUserData(std::int64_t data) override { userData_ = data; }

 private:
  events::EventSourceStateID state_;
  std::atomic<std::int64_t> userData_{0};
};

// A key-down of `key` with Command and no Shift, Control or Option.
bool isCommandChord(const events::KeyboardEvent& event, events::CGKeyCode key) {
  constexpr events::CGEventFlags kOtherModifiers = events::kCGEventFlagMaskShift |
                                                   events::kCGEventFlagMaskControl |
                                                   events::kCGEventFlagMaskAlternate;
  return event.keyDown && event.keyCode == key && (event.flags & events::kCGEventFlagMaskCommand) &&
         !(event.flags & kOtherModifiers);
}

// Pasting as a text field does: the pasteboard's text replaces the selection of the application's
// focused element and the caret ends after it. Nothing happens without text, a focused element,
// a value or a selection.
void paste(SimAccessibility& accessibility, SimPasteboard& pasteboard, pid_t pid) {
  const auto text = pasteboard.stringForType(pb::kPasteboardTypeString);
  if (!text || text->empty()) return;
  ax::Value focused, value, range;
  if (ax::copyAttributeValue(accessibility.createApplication(pid), "AXFocusedUIElement", focused) !=
      ax::kAXErrorSuccess)
    return;
  const auto* element = focused.as<ax::Element>();
  if (!element || ax::copyAttributeValue(*element, "AXValue", value) != ax::kAXErrorSuccess ||
      ax::copyAttributeValue(*element, "AXSelectedTextRange", range) != ax::kAXErrorSuccess)
    return;
  const auto* current = value.as<std::string>();
  const auto* selection = range.as<ax::Range>();
  if (!current || !selection) return;
  const std::u16string units = toUtf16(*current);
  const auto size = static_cast<std::int64_t>(units.size());
  const std::int64_t start = std::clamp<std::int64_t>(selection->location, 0, size);
  const std::int64_t end =
      std::clamp<std::int64_t>(start + std::max<std::int64_t>(selection->length, 0), start, size);
  const std::u16string inserted = toUtf16(*text);
  const std::u16string result = units.substr(0, start) + inserted + units.substr(end);
  (void)ax::setAttributeValue(*element, "AXValue", toUtf8(result));
  (void)ax::setAttributeValue(*element, "AXSelectedTextRange",
                              ax::Range{start + static_cast<std::int64_t>(inserted.size()), 0});
}

// The selected text of an application's focused element: its AXSelectedText, else the part of its
// AXValue that AXSelectedTextRange names. Empty when nothing is selected.
std::string selectedText(SimAccessibility& accessibility, pid_t pid) {
  ax::Value focused;
  if (ax::copyAttributeValue(accessibility.createApplication(pid), "AXFocusedUIElement", focused) !=
      ax::kAXErrorSuccess)
    return {};
  const auto* element = focused.as<ax::Element>();
  if (!element) return {};
  ax::Value value;
  if (ax::copyAttributeValue(*element, "AXSelectedText", value) == ax::kAXErrorSuccess) {
    if (const auto* text = value.as<std::string>()) return *text;
  }
  ax::Value range;
  if (ax::copyAttributeValue(*element, "AXSelectedTextRange", range) != ax::kAXErrorSuccess ||
      !range.is<ax::Range>())
    return {};
  const ax::Range r = *range.as<ax::Range>();
  if (ax::copyAttributeValue(*element, "AXValue", value) != ax::kAXErrorSuccess ||
      !value.is<std::string>())
    return {};
  std::u16string units = toUtf16(*value.as<std::string>());
  const auto size = static_cast<std::int64_t>(units.size());
  const std::int64_t start = std::clamp<std::int64_t>(r.location, 0, size);
  const std::int64_t end = std::clamp<std::int64_t>(start + r.length, start, size);
  return toUtf8(std::u16string_view(units).substr(start, end - start));
}

}  // namespace

std::vector<std::string> SimEventPosting::load(const nlohmann::json& section) {
  std::vector<std::string> warnings;
  bool available = true;
  if (section.is_object() && section.contains("source")) {
    const auto& source = section["source"];
    if (source == "unavailable") {
      available = false;
    } else if (source != "ok") {
      warnings.push_back("eventPosting: source must be \"ok\" or \"unavailable\"; \"ok\" used");
    }
  } else if (!section.is_null() && !section.is_object()) {
    warnings.push_back("eventPosting: expected an object; defaults used");
  }
  bool allowed = true;
  if (section.is_object() && section.contains("allowed")) {
    if (section["allowed"].is_boolean()) {
      allowed = section["allowed"].get<bool>();
    } else {
      warnings.push_back("eventPosting: allowed must be true or false; true used");
    }
  }
  events::CGEventFlags held = 0;
  if (section.is_object() && section.contains("heldFlags")) {
    if (section["heldFlags"].is_number_unsigned() ||
        (section["heldFlags"].is_number_integer() &&
         section["heldFlags"].get<std::int64_t>() >= 0)) {
      held = section["heldFlags"].get<events::CGEventFlags>();
    } else {
      warnings.push_back("eventPosting: heldFlags must be a non-negative integer; 0 used");
    }
  }
  std::lock_guard lock(mutex_);
  sourceAvailable_ = available;
  postAllowed_ = allowed;
  heldFlags_ = held;
  return warnings;
}

bool SimEventPosting::preflightPostEventAccess() {
  std::lock_guard lock(mutex_);
  return postAllowed_;
}

std::shared_ptr<events::EventSource> SimEventPosting::createSource(
    events::EventSourceStateID state) {
  std::lock_guard lock(mutex_);
  if (!sourceAvailable_) return nullptr;
  return std::make_shared<SimEventSource>(state);
}

std::optional<events::KeyboardEvent> SimEventPosting::createKeyboardEvent(
    const events::EventSource* source, events::CGKeyCode keyCode, bool keyDown) {
  auto event = events::KeyboardEvent::from(source, keyCode, keyDown);
  // A source that follows the hardware sees the modifiers the user holds right now.
  if (source && source->stateID() == events::EventSourceStateID::HIDSystemState) {
    std::lock_guard lock(mutex_);
    event.flags = heldFlags_;
  }
  return event;
}

void SimEventPosting::post(events::EventTapLocation tap, const events::KeyboardEvent& event) {
  std::optional<CopyBehaviour> copy;
  pid_t pid = 0;
  if (isCommandChord(event, events::kVK_ANSI_V)) {
    auto world = desktop_.world();
    const App* app = world->frontmost ? world->appWithPid(*world->frontmost) : nullptr;
    if (app && app->pastes) paste(desktop_.accessibility(), desktop_.pasteboard(), app->pid);
  }
  if (isCommandChord(event, events::kVK_ANSI_C)) {
    auto world = desktop_.world();
    const App* app = world->frontmost ? world->appWithPid(*world->frontmost) : nullptr;
    if (app && app->copy) {
      copy = app->copy;
      pid = app->pid;
    }
  }
  {
    std::lock_guard lock(mutex_);
    posted_.push_back({tap, event});
  }
  if (!copy) return;
  copies_.after(std::chrono::milliseconds(copy->delayMs), [this, pid] {
    answerCopy(pid);
    std::lock_guard lock(mutex_);
    ++answered_;
  });
}

std::vector<PostedEvent> SimEventPosting::posted() const {
  std::lock_guard lock(mutex_);
  return posted_;
}

std::uint64_t SimEventPosting::copiesAnswered() const {
  std::lock_guard lock(mutex_);
  return answered_;
}

std::size_t SimEventPosting::copiesPending() const {
  return copies_.pending();
}

// The application copies what is selected when it gets to the chord, not when it was posted; with
// nothing selected it copies nothing, as a disabled Copy command does.
void SimEventPosting::answerCopy(pid_t pid) {
  auto world = desktop_.world();
  const App* app = world->appWithPid(pid);
  if (!app || !app->copy) return;
  std::string text =
      app->copy->text ? *app->copy->text : selectedText(desktop_.accessibility(), pid);
  if (text.empty()) return;
  desktop_.pasteboard().copyText(text);
}

}  // namespace orvix::sim
