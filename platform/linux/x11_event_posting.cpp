#include "linux/x11_event_posting.h"

#include <xcb/xtest.h>

#include <atomic>
#include <cstdlib>

#include "linux/x11_keyboard_tap.h"
#include "orvix/platform/keyboard_tap.h"

namespace orvix::linuxbackend {

namespace {

// One modifier key: its macOS key code and the flag bits it sets (as the keyboard tap sets them).
struct ModifierKey {
  std::int64_t mac;
  events::CGEventFlags deviceFlag;
  events::CGEventFlags flag;
};
constexpr ModifierKey kModifierKeys[] = {
    {59, keys::kFlagLeftCtrl, keys::kFlagControl},  {62, keys::kFlagRightCtrl, keys::kFlagControl},
    {56, keys::kFlagLeftShift, keys::kFlagShift},   {60, keys::kFlagRightShift, keys::kFlagShift},
    {58, keys::kFlagLeftAlt, keys::kFlagAlternate}, {61, keys::kFlagRightAlt, keys::kFlagAlternate},
    {55, keys::kFlagLeftMeta, keys::kFlagCommand},  {54, keys::kFlagRightMeta, keys::kFlagCommand},
};
constexpr std::int64_t kCapsLock = 57;

// The modifier keys as post() handles them: a group is wanted when the event's flags have one of
// its bits; the left-hand key is the one pressed. Command asks for Control; the Meta (Super) keys
// are never wanted, so a held one is released around a posted key.
struct ModifierGroup {
  std::int64_t left;
  std::int64_t right;
  events::CGEventFlags wantedBy;
};
constexpr ModifierGroup kGroups[] = {
    {56, 60, events::kCGEventFlagMaskShift},
    {59, 62, events::kCGEventFlagMaskControl | events::kCGEventFlagMaskCommand},
    {58, 61, events::kCGEventFlagMaskAlternate},
    {55, 54, 0},
};

bool isModifierKey(std::int64_t mac) {
  if (mac == kCapsLock) return true;
  for (const ModifierKey& m : kModifierKeys)
    if (m.mac == mac) return true;
  return false;
}

class X11EventSource final : public events::EventSource {
 public:
  explicit X11EventSource(events::EventSourceStateID state) : state_(state) {}
  events::EventSourceStateID stateID() const override { return state_; }
  std::int64_t userData() const override { return userData_.load(); }
  void setUserData(std::int64_t data) override { userData_.store(data); }

 private:
  events::EventSourceStateID state_;
  std::atomic<std::int64_t> userData_{0};
};

}  // namespace

events::CGEventFlags flagsForKeys(const XKeySet& down, bool capsLock) {
  events::CGEventFlags flags = capsLock ? keys::kFlagAlphaShift : 0;
  for (const ModifierKey& m : kModifierKeys) {
    if (down.test(xKeycodeForMacKeyCode(m.mac))) flags |= m.deviceFlag | m.flag;
  }
  return flags;
}

std::vector<TaggedKey> keySequenceFor(const events::KeyboardEvent& event, const XKeySet& down) {
  std::int64_t mac = event.keyCode;
  if (isModifierKey(mac)) {
    // A modifier key on its own: Command keys stand for Control keys, as in the chords.
    if (mac == 55) mac = 59;
    if (mac == 54) mac = 62;
    const std::uint8_t keycode = xKeycodeForMacKeyCode(mac);
    if (keycode == 0) return {};
    return {{keycode, event.keyDown}};
  }
  const std::uint8_t keycode = xKeycodeForMacKeyCode(mac);
  if (keycode == 0) return {};
  std::vector<TaggedKey> before, undo, restore;
  for (const ModifierGroup& g : kGroups) {
    const std::uint8_t left = xKeycodeForMacKeyCode(g.left);
    const std::uint8_t right = xKeycodeForMacKeyCode(g.right);
    if (event.flags & g.wantedBy) {
      if (down.test(left) || down.test(right)) continue;
      before.push_back({left, true});
      undo.push_back({left, false});
    } else {
      for (const std::uint8_t held : {left, right}) {
        if (!down.test(held)) continue;
        before.push_back({held, false});
        restore.push_back({held, true});
      }
    }
  }
  std::vector<TaggedKey> sequence = std::move(before);
  sequence.push_back({keycode, event.keyDown});
  sequence.insert(sequence.end(), undo.rbegin(), undo.rend());
  sequence.insert(sequence.end(), restore.begin(), restore.end());
  return sequence;
}

std::unique_ptr<X11EventPosting> X11EventPosting::open(const char* display) {
  if (!display) display = std::getenv("DISPLAY");
  if (!display || !*display) return nullptr;
  int screenNumber = 0;
  xcb_connection_t* connection = xcb_connect(display, &screenNumber);
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    return nullptr;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; i < screenNumber && screens.rem; ++i)
    xcb_screen_next(&screens);
  if (!screens.rem) {
    xcb_disconnect(connection);
    return nullptr;
  }
  // Asks for the XTest extension now, so that later calls find its answer cached.
  xcb_prefetch_extension_data(connection, &xcb_test_id);
  return std::unique_ptr<X11EventPosting>(new X11EventPosting(connection, screens.data->root));
}

X11EventPosting::X11EventPosting(xcb_connection_t* connection, xcb_window_t root)
    : connection_(connection), root_(root) {}

X11EventPosting::~X11EventPosting() {
  xcb_disconnect(connection_);
}

bool X11EventPosting::preflightPostEventAccess() {
  std::lock_guard lock(mutex_);
  if (xcb_connection_has_error(connection_)) return false;
  const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(connection_, &xcb_test_id);
  return xtest && xtest->present;
}

std::shared_ptr<events::EventSource> X11EventPosting::createSource(
    events::EventSourceStateID state) {
  std::lock_guard lock(mutex_);
  if (xcb_connection_has_error(connection_)) return nullptr;
  return std::make_shared<X11EventSource>(state);
}

bool X11EventPosting::readKeyboard(XKeySet& down, bool& capsLock) {
  xcb_query_keymap_reply_t* keymap =
      xcb_query_keymap_reply(connection_, xcb_query_keymap(connection_), nullptr);
  xcb_query_pointer_reply_t* pointer =
      xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr);
  const bool ok = keymap && pointer;
  if (ok) {
    for (unsigned keycode = 0; keycode < 256; ++keycode)
      down.set(keycode, keymap->keys[keycode / 8] & (1u << (keycode % 8)));
    capsLock = pointer->mask & XCB_MOD_MASK_LOCK;
  }
  std::free(keymap);
  std::free(pointer);
  return ok;
}

std::optional<events::KeyboardEvent> X11EventPosting::createKeyboardEvent(
    const events::EventSource* source, events::CGKeyCode keyCode, bool keyDown) {
  auto event = events::KeyboardEvent::from(source, keyCode, keyDown);
  if (!source || source->stateID() != events::EventSourceStateID::Private) {
    std::lock_guard lock(mutex_);
    XKeySet down;
    bool capsLock = false;
    if (!readKeyboard(down, capsLock)) return std::nullopt;
    event.flags = flagsForKeys(down, capsLock);
  }
  return event;
}

void X11EventPosting::post(events::EventTapLocation, const events::KeyboardEvent& event) {
  std::lock_guard lock(mutex_);
  XKeySet down;
  bool capsLock = false;
  if (!readKeyboard(down, capsLock)) return;
  const std::vector<TaggedKey> sequence = keySequenceFor(event, down);
  if (sequence.empty()) return;
  postTaggedKeyEvents(connection_, event.sourceUserData, sequence, root_);
}

}  // namespace orvix::linuxbackend
