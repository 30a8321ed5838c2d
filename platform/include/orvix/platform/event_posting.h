// Posting synthetic keyboard events, modelled on Quartz event services: an event source
// (CGEventSourceCreate) stamps the events made from it, a keyboard event
// (CGEventCreateKeyboardEvent) carries a virtual key code, down or up, modifier flags and the
// source's user data, and CGEventPost hands it to the system at a tap location.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace orvix::events {

using CGKeyCode = std::uint16_t;
using CGEventFlags = std::uint64_t;

inline constexpr CGEventFlags kCGEventFlagMaskShift = 0x00020000;
inline constexpr CGEventFlags kCGEventFlagMaskControl = 0x00040000;
inline constexpr CGEventFlags kCGEventFlagMaskAlternate = 0x00080000;
inline constexpr CGEventFlags kCGEventFlagMaskCommand = 0x00100000;
inline constexpr CGEventFlags kCGEventFlagMaskSecondaryFn = 0x00800000;

// The C and V keys on the ANSI layout.
inline constexpr CGKeyCode kVK_ANSI_C = 8;
inline constexpr CGKeyCode kVK_ANSI_V = 9;

// CGEventSourceStateID
enum class EventSourceStateID : std::int32_t {
  Private = -1,
  CombinedSessionState = 0,
  HIDSystemState = 1,
};

// CGEventTapLocation
enum class EventTapLocation : std::uint32_t {
  HIDEventTap = 0,
  SessionEventTap = 1,
  AnnotatedSessionEventTap = 2,
};

// A CGEventSourceRef. Events made from it start with its user data.
class EventSource {
 public:
  virtual ~EventSource() = default;
  virtual EventSourceStateID stateID() const = 0;
  // CGEventSourceGetUserData / CGEventSourceSetUserData
  virtual std::int64_t userData() const = 0;
  virtual void setUserData(std::int64_t data) = 0;
};

// A keyboard CGEventRef, by value: what CGEventCreateKeyboardEvent sets, plus the fields callers
// change before posting (CGEventSetFlags, kCGEventSourceUserData).
struct KeyboardEvent {
  CGKeyCode keyCode = 0;
  bool keyDown = false;
  CGEventFlags flags = 0;
  std::int64_t sourceUserData = 0;
  std::optional<EventSourceStateID> sourceStateID;  // none for an event made without a source

  // A key event as `source` (may be null) makes it: with the source's user data and state id,
  // flags still to be set by the backend.
  static KeyboardEvent from(const EventSource* source, CGKeyCode keyCode, bool keyDown) {
    KeyboardEvent event;
    event.keyCode = keyCode;
    event.keyDown = keyDown;
    if (source) {
      event.sourceUserData = source->userData();
      event.sourceStateID = source->stateID();
    }
    return event;
  }

  friend bool operator==(const KeyboardEvent&, const KeyboardEvent&) = default;
};

class EventPosting {
 public:
  virtual ~EventPosting() = default;
  // CGPreflightPostEventAccess: whether this process may post events; never asks the user.
  virtual bool preflightPostEventAccess() = 0;
  // CGEventSourceCreate: nullptr when the system gives no source.
  virtual std::shared_ptr<EventSource> createSource(EventSourceStateID state) = 0;
  // CGEventCreateKeyboardEvent: nullopt when the system gives no event. `source` may be null. The
  // event's flags start as the modifier state the source sees (with the HID-system state, the
  // modifiers the user holds right now).
  virtual std::optional<KeyboardEvent> createKeyboardEvent(const EventSource* source,
                                                           CGKeyCode keyCode, bool keyDown) = 0;
  // CGEventPost
  virtual void post(EventTapLocation tap, const KeyboardEvent& event) = 0;
};

}  // namespace orvix::events
