// A system-wide keyboard event tap (Quartz event services' active tap at the HID level, reduced to
// the key events): every key down, key up and modifier change of every keyboard passes through a
// callback on the tap's own thread, which passes the event on or swallows it.
//
// Key codes are macOS virtual key codes (positional: 0 is the key in the place of an ANSI "A",
// whatever the layout prints on it). Keys that a Mac keyboard lacks get codes of their own from
// 0x100 up (below). Modifier keys arrive as flags-changed events: the code says which key changed
// and the flag word, with the device-dependent bit of each modifier key, says whether it is down.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace orvix::keys {

// CGEventType values.
enum class TapEventType : std::uint32_t {
  KeyDown = 10,
  KeyUp = 11,
  FlagsChanged = 12,
  TapDisabledByTimeout = 0xFFFFFFFE,    // the callback was too slow; the tap is off until enabled
  TapDisabledByUserInput = 0xFFFFFFFF,  // the system took the tap away (permission withdrawn)
};

struct TapEvent {
  TapEventType type = TapEventType::KeyDown;
  std::int64_t keyCode = 0;         // kCGKeyboardEventKeycode
  std::uint64_t flags = 0;          // CGEventFlags, device-dependent bits included
  std::int64_t sourcePid = 0;       // kCGEventSourceUnixProcessID: 0 for a hardware event
  std::int64_t sourceUserData = 0;  // kCGEventSourceUserData
};

// A synthesized event whose posting process is unknown (a backend can tell that some program
// posted it, not which one) reports this process id.
inline constexpr std::int64_t kUnknownSourcePid = 0x7FFFFFFF;

// Key codes for keys that have no macOS virtual key code.
inline constexpr std::int64_t kKeyCodeNumpadEnd = 0x100;
inline constexpr std::int64_t kKeyCodeNumpadArrowDown = 0x101;
inline constexpr std::int64_t kKeyCodeNumpadPageDown = 0x102;
inline constexpr std::int64_t kKeyCodeNumpadArrowLeft = 0x103;
inline constexpr std::int64_t kKeyCodeNumpadArrowRight = 0x104;
inline constexpr std::int64_t kKeyCodeNumpadHome = 0x105;
inline constexpr std::int64_t kKeyCodeNumpadArrowUp = 0x106;
inline constexpr std::int64_t kKeyCodeNumpadPageUp = 0x107;
inline constexpr std::int64_t kKeyCodeNumpadInsert = 0x108;
inline constexpr std::int64_t kKeyCodeNumpadDelete = 0x109;
inline constexpr std::int64_t kKeyCodeF21 = 0x10A;
inline constexpr std::int64_t kKeyCodeF22 = 0x10B;
inline constexpr std::int64_t kKeyCodeF23 = 0x10C;
inline constexpr std::int64_t kKeyCodeF24 = 0x10D;
inline constexpr std::int64_t kKeyCodeAltGr = 0x10E;
inline constexpr std::int64_t kKeyCodeNumLock = 0x10F;
inline constexpr std::int64_t kKeyCodeScrollLock = 0x110;
inline constexpr std::int64_t kKeyCodePrintScreen = 0x111;
inline constexpr std::int64_t kKeyCodeLimit = 0x112;  // every key code is below this

// Device-dependent modifier flag bits (NX_DEVICE*KEYMASK) and the device-independent ones.
inline constexpr std::uint64_t kFlagLeftCtrl = 0x1;
inline constexpr std::uint64_t kFlagLeftShift = 0x2;
inline constexpr std::uint64_t kFlagRightShift = 0x4;
inline constexpr std::uint64_t kFlagLeftMeta = 0x8;
inline constexpr std::uint64_t kFlagRightMeta = 0x10;
inline constexpr std::uint64_t kFlagLeftAlt = 0x20;
inline constexpr std::uint64_t kFlagRightAlt = 0x40;
inline constexpr std::uint64_t kFlagRightCtrl = 0x2000;
inline constexpr std::uint64_t kFlagAlphaShift = 0x10000;  // Caps Lock engaged
inline constexpr std::uint64_t kFlagShift = 0x20000;
inline constexpr std::uint64_t kFlagControl = 0x40000;
inline constexpr std::uint64_t kFlagAlternate = 0x80000;
inline constexpr std::uint64_t kFlagCommand = 0x100000;
inline constexpr std::uint64_t kFlagSecondaryFn = 0x800000;

enum class TapVerdict { Pass, Swallow };

// Called on the thread that runs the tap, once per event, in the order the events happened.
// Must return quickly: the keyboard waits for the answer.
using TapCallback = TapVerdict (*)(void* context, const TapEvent& event);

class EventTap {
 public:
  virtual ~EventTap() = default;

  // Creates the tap's run-loop source and adds it to the calling thread's run loop (the thread
  // that will call run()). False when the source cannot be created.
  virtual bool attachToCurrentThread() = 0;
  // CGEventTapEnable. A disabled tap delivers nothing and swallows nothing. Any thread.
  virtual void setEnabled(bool enabled) = 0;
  // Runs the calling thread's run loop, delivering events to the callback, until stop(). A stop()
  // that came before run() makes run() return at once.
  virtual void run() = 0;
  // Stops run(). Any thread, including the callback itself; more than one call is harmless.
  virtual void stop() = 0;
  // The keys (key codes) the callback may want to swallow. Where every key event passes through
  // the tap anyway (macOS, the stand-in) this is only a hint; where swallowing has to be arranged
  // per key in advance (X11 passive grabs) only these keys are offered for a verdict, and every
  // other key is passed on without waiting for one (its events still reach the callback). Any
  // thread; the latest set replaces the previous one.
  virtual void setSwallowableKeys(std::span<const std::int64_t> keyCodes) = 0;
};

class KeyboardEvents {
 public:
  virtual ~KeyboardEvents() = default;
  // CGEventTapCreate for key down, key up and flags changed, as an active tap at the head of the
  // HID event stream. nullptr when the process may not watch the keyboard: `reason` then says why,
  // or stays empty when the cause is the missing accessibility permission.
  virtual std::unique_ptr<EventTap> createTap(TapCallback callback, void* context,
                                              std::string& reason) = 0;
};

}  // namespace orvix::keys
