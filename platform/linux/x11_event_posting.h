// Keyboard event posting on X11 through XTest (XCB): see platform/linux/README.md.
//
// A Quartz keyboard event carries its modifiers as flags; an X key event gets them from the keys
// that are down. So post() presses the modifier keys the event's flags ask for around the key and
// releases those the user holds that the flags leave out, then puts them back. Command is posted
// as Control, the modifier of the Linux editing shortcuts (Control+C, Control+V). Every key event
// post() sends is announced with the event's source user data (x11_tagged_keys.h), so that the
// keyboard tap reports them as synthetic with that tag.
#pragma once

#include <xcb/xcb.h>

#include <bitset>
#include <memory>
#include <mutex>
#include <vector>

#include "linux/x11_tagged_keys.h"
#include "orvix/platform/event_posting.h"

namespace orvix::linuxbackend {

// X keycodes that are down, as XQueryKeymap reports them.
using XKeySet = std::bitset<256>;

// The Quartz flags (device-dependent bits included) of the modifier keys in `down`, plus
// AlphaShift when `capsLock`; the same bits the keyboard tap reports.
events::CGEventFlags flagsForKeys(const XKeySet& down, bool capsLock);

// The X key events that post() sends for `event` while the keys in `down` are down: the
// modifiers its flags ask for that no key holds yet are pressed (left-hand key) before the key
// and released after it; held modifier keys the flags leave out are released before and pressed
// again after. A modifier key event is sent alone (Command keys as Control keys). Empty when the
// key code has no X key.
std::vector<TaggedKey> keySequenceFor(const events::KeyboardEvent& event, const XKeySet& down);

class X11EventPosting final : public events::EventPosting {
 public:
  // Opens a connection to `display` (nullptr: $DISPLAY). nullptr when there is no display or it
  // cannot be opened.
  static std::unique_ptr<X11EventPosting> open(const char* display = nullptr);
  ~X11EventPosting() override;
  X11EventPosting(const X11EventPosting&) = delete;
  X11EventPosting& operator=(const X11EventPosting&) = delete;

  // True while the connection works and the server has XTest.
  bool preflightPostEventAccess() override;
  // Any state id; nullptr once the connection has failed.
  std::shared_ptr<events::EventSource> createSource(events::EventSourceStateID state) override;
  // Flags: the modifiers held now (XQueryKeymap, Caps Lock from the core state) for a source of
  // the HID-system or combined-session state and for no source; none for a private source.
  std::optional<events::KeyboardEvent> createKeyboardEvent(const events::EventSource* source,
                                                           events::CGKeyCode keyCode,
                                                           bool keyDown) override;
  // The tap location makes no difference on X: every event goes through XTest.
  void post(events::EventTapLocation tap, const events::KeyboardEvent& event) override;

 private:
  X11EventPosting(xcb_connection_t* connection, xcb_window_t root);
  // The keys down and the Caps Lock state; false when the server did not answer.
  bool readKeyboard(XKeySet& down, bool& capsLock);

  std::mutex mutex_;
  xcb_connection_t* connection_;
  xcb_window_t root_;
};

}  // namespace orvix::linuxbackend
