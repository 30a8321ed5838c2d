// The keyboard event tap on X11 (XCB with XInput 2.2 and XTest): see platform/linux/README.md.
//
// Two connections to $DISPLAY. The observer receives the raw key events of every device (raw
// events reach a client whatever the grabs) and turns each into a TapEvent. The grabber holds
// synchronous passive key grabs for the swallowable keys only, so that the callback can decide
// about a press while the keyboard is frozen: passed presses are replayed to the focused window,
// swallowed ones are consumed together with everything up to the key's release.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "orvix/platform/keyboard_tap.h"

namespace orvix::linuxbackend {

// The macOS virtual key code (or one of keys::kKeyCode*) of the key with X keycode `keycode`;
// -1 when the key has none. X keycodes are Linux evdev codes plus 8.
std::int64_t macKeyCodeForXKeycode(std::uint32_t keycode);
// The X keycode of the key with macOS key code `code`; 0 when no key has it.
std::uint8_t xKeycodeForMacKeyCode(std::int64_t code);

class X11EventTap final : public keys::EventTap {
 public:
  struct State;
  explicit X11EventTap(std::unique_ptr<State> state);
  ~X11EventTap() override;

  bool attachToCurrentThread() override;
  void setEnabled(bool enabled) override;
  void run() override;
  void stop() override;
  void setSwallowableKeys(std::span<const std::int64_t> keyCodes) override;

  // The key codes whose grabs are in place, and those whose grab the server refused (another
  // client holds it), as of the last time the tap thread applied a set. Any thread.
  std::vector<std::int64_t> grabbedKeyCodes() const;
  std::vector<std::int64_t> refusedKeyCodes() const;
  // How many presses have activated one of the grabs (and were answered) so far.
  std::uint64_t answeredGrabs() const;

 private:
  std::unique_ptr<State> state_;
};

class X11KeyboardEvents final : public keys::KeyboardEvents {
 public:
  // nullptr with `reason` when $DISPLAY is unset or cannot be opened, or the server lacks
  // XInput 2.2.
  std::unique_ptr<keys::EventTap> createTap(keys::TapCallback callback, void* context,
                                            std::string& reason) override;
};

}  // namespace orvix::linuxbackend
