#include "linux/x11_keyboard_tap.h"

#include <linux/input-event-codes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <array>
#include <atomic>
#include <bitset>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "linux/x11_tagged_keys.h"

namespace orvix::linuxbackend {

namespace {

using keys::TapEvent;
using keys::TapEventType;

// X keycodes are evdev codes plus this.
constexpr std::uint32_t kEvdevOffset = 8;

struct KeyMapping {
  std::uint16_t evdev;
  std::int16_t mac;
};

// Every key the tap reports: its evdev code and the macOS virtual key code of the key in the same
// place on a Mac keyboard (or our own code for keys a Mac lacks).
constexpr KeyMapping kKeyMap[] = {
    {KEY_A, 0},
    {KEY_S, 1},
    {KEY_D, 2},
    {KEY_F, 3},
    {KEY_H, 4},
    {KEY_G, 5},
    {KEY_Z, 6},
    {KEY_X, 7},
    {KEY_C, 8},
    {KEY_V, 9},
    {KEY_102ND, 10},
    {KEY_B, 11},
    {KEY_Q, 12},
    {KEY_W, 13},
    {KEY_E, 14},
    {KEY_R, 15},
    {KEY_Y, 16},
    {KEY_T, 17},
    {KEY_1, 18},
    {KEY_2, 19},
    {KEY_3, 20},
    {KEY_4, 21},
    {KEY_6, 22},
    {KEY_5, 23},
    {KEY_EQUAL, 24},
    {KEY_9, 25},
    {KEY_7, 26},
    {KEY_MINUS, 27},
    {KEY_8, 28},
    {KEY_0, 29},
    {KEY_RIGHTBRACE, 30},
    {KEY_O, 31},
    {KEY_U, 32},
    {KEY_LEFTBRACE, 33},
    {KEY_I, 34},
    {KEY_P, 35},
    {KEY_ENTER, 36},
    {KEY_L, 37},
    {KEY_J, 38},
    {KEY_APOSTROPHE, 39},
    {KEY_K, 40},
    {KEY_SEMICOLON, 41},
    {KEY_BACKSLASH, 42},
    {KEY_COMMA, 43},
    {KEY_SLASH, 44},
    {KEY_N, 45},
    {KEY_M, 46},
    {KEY_DOT, 47},
    {KEY_TAB, 48},
    {KEY_SPACE, 49},
    {KEY_GRAVE, 50},
    {KEY_BACKSPACE, 51},
    {KEY_ESC, 53},
    {KEY_RIGHTMETA, 54},
    {KEY_LEFTMETA, 55},
    {KEY_LEFTSHIFT, 56},
    {KEY_CAPSLOCK, 57},
    {KEY_LEFTALT, 58},
    {KEY_LEFTCTRL, 59},
    {KEY_RIGHTSHIFT, 60},
    {KEY_RIGHTALT, 61},
    {KEY_RIGHTCTRL, 62},
    {KEY_F17, 64},
    {KEY_KPDOT, 65},
    {KEY_KPASTERISK, 67},
    {KEY_KPPLUS, 69},
    {KEY_KPSLASH, 75},
    {KEY_KPENTER, 76},
    {KEY_KPMINUS, 78},
    {KEY_F18, 79},
    {KEY_F19, 80},
    {KEY_KPEQUAL, 81},
    {KEY_KP0, 82},
    {KEY_KP1, 83},
    {KEY_KP2, 84},
    {KEY_KP3, 85},
    {KEY_KP4, 86},
    {KEY_KP5, 87},
    {KEY_KP6, 88},
    {KEY_KP7, 89},
    {KEY_F20, 90},
    {KEY_KP8, 91},
    {KEY_KP9, 92},
    {KEY_F5, 96},
    {KEY_F6, 97},
    {KEY_F7, 98},
    {KEY_F3, 99},
    {KEY_F8, 100},
    {KEY_F9, 101},
    {KEY_F11, 103},
    {KEY_F13, 105},
    {KEY_F16, 106},
    {KEY_F14, 107},
    {KEY_F10, 109},
    {KEY_F12, 111},
    {KEY_F15, 113},
    {KEY_INSERT, 114},
    {KEY_HOME, 115},
    {KEY_PAGEUP, 116},
    {KEY_DELETE, 117},
    {KEY_F4, 118},
    {KEY_END, 119},
    {KEY_F2, 120},
    {KEY_PAGEDOWN, 121},
    {KEY_F1, 122},
    {KEY_LEFT, 123},
    {KEY_RIGHT, 124},
    {KEY_DOWN, 125},
    {KEY_UP, 126},
    {KEY_F21, keys::kKeyCodeF21},
    {KEY_F22, keys::kKeyCodeF22},
    {KEY_F23, keys::kKeyCodeF23},
    {KEY_F24, keys::kKeyCodeF24},
    {KEY_NUMLOCK, keys::kKeyCodeNumLock},
    {KEY_SCROLLLOCK, keys::kKeyCodeScrollLock},
    {KEY_SYSRQ, keys::kKeyCodePrintScreen},
};

constexpr auto kMacByXKeycode = [] {
  std::array<std::int16_t, 256> table{};
  table.fill(-1);
  for (const KeyMapping& m : kKeyMap)
    table[m.evdev + kEvdevOffset] = m.mac;
  return table;
}();

constexpr auto kXKeycodeByMac = [] {
  std::array<std::uint8_t, keys::kKeyCodeLimit> table{};
  for (const KeyMapping& m : kKeyMap)
    table[m.mac] = static_cast<std::uint8_t>(m.evdev + kEvdevOffset);
  return table;
}();

// The modifier keys: their macOS code, device-dependent flag and device-independent flag.
struct Modifier {
  std::int64_t mac;
  std::uint64_t deviceFlag;
  std::uint64_t flag;
};
constexpr Modifier kModifiers[] = {
    {59, keys::kFlagLeftCtrl, keys::kFlagControl},  {62, keys::kFlagRightCtrl, keys::kFlagControl},
    {56, keys::kFlagLeftShift, keys::kFlagShift},   {60, keys::kFlagRightShift, keys::kFlagShift},
    {58, keys::kFlagLeftAlt, keys::kFlagAlternate}, {61, keys::kFlagRightAlt, keys::kFlagAlternate},
    {55, keys::kFlagLeftMeta, keys::kFlagCommand},  {54, keys::kFlagRightMeta, keys::kFlagCommand},
};
constexpr std::int64_t kCapsLock = 57;

const Modifier* modifierFor(std::int64_t mac) {
  for (const Modifier& m : kModifiers)
    if (m.mac == mac) return &m;
  return nullptr;
}

bool isModifierKey(std::int64_t mac) {
  return mac == kCapsLock || modifierFor(mac) != nullptr;
}

template <typename T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <typename T>
using XcbReply = std::unique_ptr<T, FreeDeleter<T>>;

// One XI2 event mask word for one device, laid out as XISelectEvents wants it.
struct OneMask {
  xcb_input_event_mask_t head;
  std::uint32_t bits;
};

bool queryXInput22(xcb_connection_t* c) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_input_id);
  if (!ext || !ext->present) return false;
  XcbReply<xcb_input_xi_query_version_reply_t> version(
      xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
  return version && (version->major_version > 2 ||
                     (version->major_version == 2 && version->minor_version >= 2));
}

xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
  XcbReply<xcb_intern_atom_reply_t> reply(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr));
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

}  // namespace

std::int64_t macKeyCodeForXKeycode(std::uint32_t keycode) {
  return keycode < kMacByXKeycode.size() ? kMacByXKeycode[keycode] : -1;
}

std::uint8_t xKeycodeForMacKeyCode(std::int64_t code) {
  return code >= 0 && code < keys::kKeyCodeLimit ? kXKeycodeByMac[static_cast<std::size_t>(code)]
                                                 : 0;
}

struct X11EventTap::State {
  keys::TapCallback callback = nullptr;
  void* context = nullptr;
  xcb_connection_t* observer = nullptr;  // raw events, hierarchy, the tag property
  xcb_connection_t* grabber = nullptr;   // passive grabs
  xcb_window_t root = XCB_WINDOW_NONE;
  std::uint8_t xiOpcode = 0;
  xcb_atom_t tagAtom = XCB_ATOM_NONE;
  int wakeFd = -1;

  std::atomic<bool> stopRequested{false};
  std::atomic<bool> enabled{true};

  // Shared with other threads.
  mutable std::mutex mutex;
  std::vector<std::int64_t> wantedKeys;
  bool wantedChanged = false;
  std::vector<std::int64_t> grabbedKeys;
  std::vector<std::int64_t> refusedKeys;
  std::atomic<std::uint64_t> answeredGrabs{0};

  // Tap thread only.
  std::bitset<65536> xtestDevices;
  std::vector<std::uint16_t> masterKeyboards;
  bool mastersChanged = false;
  struct Grab {
    std::uint8_t keycode;
    std::uint16_t device;
  };
  std::vector<Grab> grabs;
  std::vector<std::int64_t> applying;  // scratch copy of wantedKeys
  std::uint64_t flags = 0;
  std::bitset<256> modifierDown;  // by X keycode
  // Who posted the latest press of each X keycode, for the grabbed copy of the same press.
  struct Origin {
    std::int64_t pid = 0;
    std::int64_t userData = 0;
  };
  std::array<Origin, 256> lastPress{};
  // The callback's verdict on the latest raw press of each key, with the press's server time: a
  // grabbed press takes the verdict of its own raw press. (The raw events are not held back
  // while the grab freezes the keyboard, so the raw release may already have been delivered when
  // the grabbed press is answered; asking the callback again then would report a second press.)
  struct PressVerdict {
    std::uint32_t time = 0;
    bool known = false;
    keys::TapVerdict verdict = keys::TapVerdict::Pass;
  };
  std::array<PressVerdict, 256> rawPressVerdict{};
  std::bitset<256> rawDown;  // keys down according to the raw events
  std::int64_t pendingTag = 0;
  std::uint32_t pendingTagged = 0;    // XTest key events still to carry pendingTag
  std::uint8_t swallowedKeycode = 0;  // the key whose swallowed press keeps the grab active
  bool lost = false;

  ~State() {
    if (grabber) {
      if (!xcb_connection_has_error(grabber)) {
        const std::uint32_t anyModifier = XCB_INPUT_MODIFIER_MASK_ANY;
        for (const Grab& g : grabs)
          xcb_input_xi_passive_ungrab_device(grabber, root, g.keycode, g.device, 1,
                                             XCB_INPUT_GRAB_TYPE_KEYCODE, &anyModifier);
        xcb_flush(grabber);
      }
      xcb_disconnect(grabber);
    }
    if (observer) xcb_disconnect(observer);
    if (wakeFd >= 0) ::close(wakeFd);
  }

  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd, &one, sizeof one);
  }

  // Events are delivered while the tap is enabled and until stop().
  bool delivering() const {
    return enabled.load(std::memory_order_relaxed) &&
           !stopRequested.load(std::memory_order_relaxed);
  }

  keys::TapVerdict deliver(const TapEvent& event) {
    return delivering() ? callback(context, event) : keys::TapVerdict::Pass;
  }

  // Reads the device list: the XTest slave devices and the master keyboards.
  void readDevices() {
    XcbReply<xcb_input_xi_query_device_reply_t> reply(xcb_input_xi_query_device_reply(
        observer, xcb_input_xi_query_device(observer, XCB_INPUT_DEVICE_ALL), nullptr));
    if (!reply) return;
    xtestDevices.reset();
    std::vector<std::uint16_t> masters;
    for (auto it = xcb_input_xi_query_device_infos_iterator(reply.get()); it.rem;
         xcb_input_xi_device_info_next(&it)) {
      const xcb_input_xi_device_info_t* info = it.data;
      const std::string_view name(xcb_input_xi_device_info_name(info),
                                  xcb_input_xi_device_info_name_length(info));
      if (name.ends_with("XTEST keyboard")) xtestDevices.set(info->deviceid);
      if (info->type == XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD) masters.push_back(info->deviceid);
    }
    if (masters != masterKeyboards) {
      masterKeyboards = std::move(masters);
      mastersChanged = true;
    }
  }

  // The flags as they are when the tap starts: modifier keys held down and the Caps Lock state.
  void readModifierState() {
    XcbReply<xcb_query_keymap_reply_t> keymap(
        xcb_query_keymap_reply(observer, xcb_query_keymap(observer), nullptr));
    XcbReply<xcb_query_pointer_reply_t> pointer(
        xcb_query_pointer_reply(observer, xcb_query_pointer(observer, root), nullptr));
    if (keymap) {
      for (const Modifier& m : kModifiers) {
        const std::uint8_t keycode = kXKeycodeByMac[static_cast<std::size_t>(m.mac)];
        modifierDown.set(keycode, keymap->keys[keycode / 8] & (1u << (keycode % 8)));
      }
    }
    if (pointer && (pointer->mask & XCB_MOD_MASK_LOCK)) flags = keys::kFlagAlphaShift;
    flags = recomputeFlags();
  }

  // Replaces the passive grabs with those of the wanted keys (on every master keyboard).
  void applyGrabs() {
    {
      std::lock_guard lock(mutex);
      applying = wantedKeys;
      wantedChanged = false;
    }
    mastersChanged = false;
    const std::uint32_t anyModifier = XCB_INPUT_MODIFIER_MASK_ANY;
    for (const Grab& g : grabs)
      xcb_input_xi_passive_ungrab_device(grabber, root, g.keycode, g.device, 1,
                                         XCB_INPUT_GRAB_TYPE_KEYCODE, &anyModifier);
    grabs.clear();
    std::vector<std::int64_t> grabbed;
    std::vector<std::int64_t> refused;
    std::bitset<256> seen;
    const std::uint32_t mask =
        XCB_INPUT_XI_EVENT_MASK_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_KEY_RELEASE;
    for (const std::int64_t code : applying) {
      const std::uint8_t keycode = xKeycodeForMacKeyCode(code);
      if (keycode == 0 || seen.test(keycode)) continue;
      seen.set(keycode);
      bool ok = !masterKeyboards.empty();
      for (const std::uint16_t device : masterKeyboards) {
        XcbReply<xcb_input_xi_passive_grab_device_reply_t> reply(
            xcb_input_xi_passive_grab_device_reply(
                grabber,
                xcb_input_xi_passive_grab_device(
                    grabber, XCB_CURRENT_TIME, root, XCB_NONE, keycode, device, 1, 1,
                    XCB_INPUT_GRAB_TYPE_KEYCODE, XCB_INPUT_GRAB_MODE_22_SYNC,
                    XCB_INPUT_GRAB_MODE_22_ASYNC, 0, &mask, &anyModifier),
                nullptr));
        // The reply lists the modifier combinations that could not be grabbed.
        if (!reply || reply->num_modifiers != 0) {
          ok = false;
          continue;
        }
        grabs.push_back({keycode, device});
      }
      (ok ? grabbed : refused).push_back(code);
    }
    xcb_flush(grabber);
    std::lock_guard lock(mutex);
    grabbedKeys = std::move(grabbed);
    refusedKeys = std::move(refused);
  }

  // One raw key event from the observer connection.
  void handleRaw(const xcb_input_raw_key_press_event_t* raw, bool press) {
    // With every device selected, a key can arrive from its slave device and again from the
    // master it is attached to; the slave's copy (deviceid == sourceid) is the one to keep.
    if (raw->deviceid != raw->sourceid) return;
    const std::uint32_t keycode = raw->detail;
    const std::int64_t mac = macKeyCodeForXKeycode(keycode);
    Origin origin;
    if (xtestDevices.test(raw->sourceid)) {
      origin.pid = keys::kUnknownSourcePid;
      if (pendingTagged > 0) {
        --pendingTagged;
        origin.userData = pendingTag;
      }
    }
    if (mac < 0) return;
    if (press) lastPress[keycode] = origin;
    rawDown.set(keycode, press);
    TapEvent event;
    event.keyCode = mac;
    event.sourcePid = origin.pid;
    event.sourceUserData = origin.userData;
    if (mac == kCapsLock) {
      // The lock changes on each press; a release changes no flag and is not reported.
      if (!press) return;
      flags ^= keys::kFlagAlphaShift;
      event.type = TapEventType::FlagsChanged;
    } else if (modifierFor(mac)) {
      modifierDown.set(keycode, press);
      flags = recomputeFlags();
      event.type = TapEventType::FlagsChanged;
    } else {
      event.type = press ? TapEventType::KeyDown : TapEventType::KeyUp;
    }
    event.flags = flags;
    const keys::TapVerdict verdict = deliver(event);
    if (press) rawPressVerdict[keycode] = {raw->time, true, verdict};
  }

  std::uint64_t recomputeFlags() const {
    std::uint64_t result = flags & keys::kFlagAlphaShift;
    for (const Modifier& m : kModifiers) {
      if (modifierDown.test(kXKeycodeByMac[static_cast<std::size_t>(m.mac)]))
        result |= m.deviceFlag | m.flag;
    }
    return result;
  }

  void handleTagProperty() {
    XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        observer, xcb_get_property(observer, 0, root, tagAtom, XCB_ATOM_CARDINAL, 0, 3), nullptr));
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) != 12) return;
    std::uint32_t value[3];
    std::memcpy(value, xcb_get_property_value(reply.get()), sizeof value);
    pendingTag = static_cast<std::int64_t>(static_cast<std::uint64_t>(value[1]) << 32 | value[0]);
    pendingTagged = value[2];
  }

  // Handles one observer event; frees it.
  void handleObserverEvent(xcb_generic_event_t* event) {
    const std::uint8_t type = event->response_type & 0x7f;
    if (type == XCB_GE_GENERIC) {
      const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
      if (ge->extension == xiOpcode) {
        switch (ge->event_type) {
          case XCB_INPUT_RAW_KEY_PRESS:
          case XCB_INPUT_RAW_KEY_RELEASE:
            handleRaw(reinterpret_cast<const xcb_input_raw_key_press_event_t*>(event),
                      ge->event_type == XCB_INPUT_RAW_KEY_PRESS);
            break;
          case XCB_INPUT_HIERARCHY:
            readDevices();
            break;
          default:
            break;
        }
      }
    } else if (type == XCB_PROPERTY_NOTIFY) {
      const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
      if (notify->atom == tagAtom && notify->state == XCB_PROPERTY_NEW_VALUE) handleTagProperty();
    }
    std::free(event);
  }

  void allow(std::uint16_t device, std::uint8_t mode) {
    xcb_input_xi_allow_events(grabber, XCB_CURRENT_TIME, device, mode, 0, root);
    xcb_flush(grabber);
  }

  // Handles one grabber event; frees it.
  void handleGrabberEvent(xcb_generic_event_t* event) {
    const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
    if ((event->response_type & 0x7f) != XCB_GE_GENERIC || ge->extension != xiOpcode ||
        (ge->event_type != XCB_INPUT_KEY_PRESS && ge->event_type != XCB_INPUT_KEY_RELEASE)) {
      std::free(event);
      return;
    }
    const auto* key = reinterpret_cast<const xcb_input_key_press_event_t*>(event);
    const bool press = ge->event_type == XCB_INPUT_KEY_PRESS;
    const std::uint32_t keycode = key->detail;
    const std::uint16_t device = key->deviceid;
    const std::uint16_t source = key->sourceid;
    const std::uint32_t time = key->time;
    std::free(event);

    if (swallowedKeycode != 0) {
      // The grab of a swallowed press is still active: it takes every key until that key's
      // release. The observer reports them all; nothing to answer here.
      if (!press && keycode == swallowedKeycode) swallowedKeycode = 0;
      return;
    }
    if (!press) return;
    // A grab activated: the keyboard is frozen until the answer.
    if (!delivering()) {
      allow(device, XCB_INPUT_EVENT_MODE_REPLAY_DEVICE);
      return;
    }
    // Deliver what the observer received before this press, so that the flags are current: the
    // reply to a round trip comes after every event the server sent before it.
    XcbReply<xcb_get_input_focus_reply_t> sync(
        xcb_get_input_focus_reply(observer, xcb_get_input_focus(observer), nullptr));
    while (xcb_generic_event_t* pending = xcb_poll_for_queued_event(observer))
      handleObserverEvent(pending);

    const std::int64_t mac = macKeyCodeForXKeycode(keycode);
    keys::TapVerdict verdict = keys::TapVerdict::Pass;
    const PressVerdict& raw = rawPressVerdict[keycode];
    if (raw.known && raw.time == time) {
      verdict = raw.verdict;  // the raw copy of this very press was answered already
    } else if (mac >= 0 && rawDown.test(keycode)) {
      // A press with no raw copy of its own (an auto-repeat) while the key is down: the callback
      // answers it as a repeat of the held key.
      TapEvent tapEvent;
      tapEvent.type = isModifierKey(mac) ? TapEventType::FlagsChanged : TapEventType::KeyDown;
      tapEvent.keyCode = mac;
      tapEvent.flags = flags;
      if (xtestDevices.test(source)) {
        tapEvent.sourcePid = keys::kUnknownSourcePid;
        tapEvent.sourceUserData = lastPress[keycode].userData;
      }
      if (delivering()) verdict = callback(context, tapEvent);
    } else if (raw.known) {
      verdict = raw.verdict;  // already released again: the fate of its last press
    }
    answeredGrabs.fetch_add(1, std::memory_order_relaxed);
    if (verdict == keys::TapVerdict::Swallow) {
      swallowedKeycode = static_cast<std::uint8_t>(keycode);
      allow(device, XCB_INPUT_EVENT_MODE_ASYNC_DEVICE);
    } else {
      allow(device, XCB_INPUT_EVENT_MODE_REPLAY_DEVICE);
    }
  }

  // Handles every event already received on either connection. False once a connection failed.
  bool drain() {
    for (;;) {
      bool any = false;
      while (xcb_generic_event_t* event = xcb_poll_for_event(observer)) {
        handleObserverEvent(event);
        any = true;
      }
      if (mastersChanged) applyGrabs();
      while (xcb_generic_event_t* event = xcb_poll_for_event(grabber)) {
        handleGrabberEvent(event);
        any = true;
      }
      if (xcb_connection_has_error(observer) || xcb_connection_has_error(grabber)) return false;
      if (!any) return true;
    }
  }

  void run() {
    while (!stopRequested.load()) {
      if (!lost) {
        bool changed;
        {
          std::lock_guard lock(mutex);
          changed = wantedChanged;
        }
        if (changed) applyGrabs();
        if (!drain()) {
          // The server is gone: the tap is over, but run() waits for stop() like it would on
          // a Mac.
          lost = true;
          TapEvent event;
          event.type = TapEventType::TapDisabledByUserInput;
          if (!stopRequested.load()) callback(context, event);
          continue;
        }
      }
      pollfd fds[3] = {{wakeFd, POLLIN, 0},
                       {xcb_get_file_descriptor(observer), POLLIN, 0},
                       {xcb_get_file_descriptor(grabber), POLLIN, 0}};
      if (::poll(fds, lost ? 1 : 3, -1) < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) {
        std::uint64_t count;
        [[maybe_unused]] const ssize_t n = ::read(wakeFd, &count, sizeof count);
      }
    }
    releaseGrabs();
  }

  // Once run() ends nobody would answer a grabbed press, and the keyboard would stay frozen:
  // the grabs go, and presses that activated one before the server saw that are replayed.
  void releaseGrabs() {
    if (lost || xcb_connection_has_error(grabber)) return;
    const std::uint32_t anyModifier = XCB_INPUT_MODIFIER_MASK_ANY;
    for (const Grab& g : grabs)
      xcb_input_xi_passive_ungrab_device(grabber, root, g.keycode, g.device, 1,
                                         XCB_INPUT_GRAB_TYPE_KEYCODE, &anyModifier);
    grabs.clear();
    {
      std::lock_guard lock(mutex);
      grabbedKeys.clear();
    }
    XcbReply<xcb_get_input_focus_reply_t> sync(
        xcb_get_input_focus_reply(grabber, xcb_get_input_focus(grabber), nullptr));
    // stopRequested is set: handleGrabberEvent replays without asking.
    while (xcb_generic_event_t* event = xcb_poll_for_queued_event(grabber))
      handleGrabberEvent(event);
    xcb_flush(grabber);
  }
};

X11EventTap::X11EventTap(std::unique_ptr<State> state) : state_(std::move(state)) {}
X11EventTap::~X11EventTap() = default;

bool X11EventTap::attachToCurrentThread() {
  return true;
}

void X11EventTap::setEnabled(bool enabled) {
  state_->enabled.store(enabled);
}

void X11EventTap::run() {
  state_->run();
}

void X11EventTap::stop() {
  state_->stopRequested.store(true);
  state_->wake();
}

void X11EventTap::setSwallowableKeys(std::span<const std::int64_t> keyCodes) {
  {
    std::lock_guard lock(state_->mutex);
    state_->wantedKeys.assign(keyCodes.begin(), keyCodes.end());
    state_->wantedChanged = true;
  }
  state_->wake();
}

std::vector<std::int64_t> X11EventTap::grabbedKeyCodes() const {
  std::lock_guard lock(state_->mutex);
  return state_->grabbedKeys;
}

std::uint64_t X11EventTap::answeredGrabs() const {
  return state_->answeredGrabs.load();
}

std::vector<std::int64_t> X11EventTap::refusedKeyCodes() const {
  std::lock_guard lock(state_->mutex);
  return state_->refusedKeys;
}

std::unique_ptr<keys::EventTap> X11KeyboardEvents::createTap(keys::TapCallback callback,
                                                             void* context, std::string& reason) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    reason = "no X display: DISPLAY is not set";
    return nullptr;
  }
  auto state = std::make_unique<X11EventTap::State>();
  state->callback = callback;
  state->context = context;
  int screenNumber = 0;
  state->observer = xcb_connect(display, &screenNumber);
  state->grabber = xcb_connect(display, nullptr);
  if (xcb_connection_has_error(state->observer) || xcb_connection_has_error(state->grabber)) {
    reason = std::string("cannot open X display \"") + display + "\"";
    return nullptr;
  }
  if (!queryXInput22(state->observer) || !queryXInput22(state->grabber)) {
    reason = "the X server lacks XInput 2.2";
    return nullptr;
  }
  state->xiOpcode = xcb_get_extension_data(state->observer, &xcb_input_id)->major_opcode;
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(state->observer));
  for (int i = 0; i < screenNumber && screens.rem; ++i)
    xcb_screen_next(&screens);
  if (!screens.rem) {
    reason = std::string("X display \"") + display + "\" has no such screen";
    return nullptr;
  }
  state->root = screens.data->root;
  state->tagAtom = internAtom(state->observer, kSyntheticKeysProperty);

  xcb_connection_t* c = state->observer;
  const std::uint32_t propertyMask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  const auto attributes =
      xcb_change_window_attributes_checked(c, state->root, XCB_CW_EVENT_MASK, &propertyMask);
  OneMask mask{{XCB_INPUT_DEVICE_ALL, 1},
               XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE |
                   XCB_INPUT_XI_EVENT_MASK_HIERARCHY};
  const auto select = xcb_input_xi_select_events_checked(c, state->root, 1, &mask.head);
  XcbReply<xcb_generic_error_t> error(xcb_request_check(c, attributes));
  if (!error) error.reset(xcb_request_check(c, select));
  if (error || state->tagAtom == XCB_ATOM_NONE) {
    reason = std::string("cannot watch the keyboard on X display \"") + display + "\"";
    return nullptr;
  }
  state->readDevices();
  state->mastersChanged = false;
  state->readModifierState();

  state->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wakeFd < 0) {
    reason = std::string("cannot create an eventfd: ") + std::strerror(errno);
    return nullptr;
  }
  state->grabs.reserve(16);
  state->applying.reserve(16);
  return std::make_unique<X11EventTap>(std::move(state));
}

}  // namespace orvix::linuxbackend
