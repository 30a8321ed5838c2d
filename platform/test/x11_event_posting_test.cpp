// Keyboard event posting through XTest: the key sequence a chord becomes, and chords posted on a
// private display (scripts/x-displays.sh) as the focused window and the keyboard tap see them.
#include "linux/x11_event_posting.h"

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <thread>

#include "linux/x11_clipboard.h"
#include "linux/x11_keyboard_tap.h"
#include "orvix/common/synthetic_event_tag.h"
#include "orvix/platform/keyboard_tap.h"
#include "pulse_test_support.h"
#include "x11_displays.h"

namespace orvix::linuxbackend {
namespace {

using events::KeyboardEvent;
using pulsetest::runCommand;
using pulsetest::waitUntil;

constexpr events::CGKeyCode kV = 9;
// X keycodes.
constexpr std::uint8_t kXCtrlL = 37, kXShiftL = 50, kXV = 55, kXAltL = 64, kXShiftR = 62,
                       kXCtrlR = 105, kXSuperL = 133;

std::string describe(const std::vector<TaggedKey>& keys) {
  std::ostringstream out;
  for (const TaggedKey& k : keys)
    out << (k.press ? "+" : "-") << int{k.keycode} << " ";
  return out.str();
}

KeyboardEvent key(std::int64_t code, bool down, events::CGEventFlags flags) {
  KeyboardEvent event;
  event.keyCode = static_cast<events::CGKeyCode>(code);
  event.keyDown = down;
  event.flags = flags;
  return event;
}

XKeySet keysDown(std::initializer_list<std::uint8_t> keycodes) {
  XKeySet down;
  for (const std::uint8_t k : keycodes)
    down.set(k);
  return down;
}

TEST(X11KeySequenceTest, ModifiersAskedForArePressedAndOthersReleasedAroundTheKey) {
  constexpr auto cmd = events::kCGEventFlagMaskCommand;
  constexpr auto ctrl = events::kCGEventFlagMaskControl;
  constexpr auto shift = events::kCGEventFlagMaskShift;
  constexpr auto alt = events::kCGEventFlagMaskAlternate;
  const struct {
    const char* what;
    KeyboardEvent event;
    XKeySet down;
    std::vector<TaggedKey> expected;
  } cases[] = {
      {"Command is posted as Control",
       key(kV, true, cmd),
       {},
       {{kXCtrlL, true}, {kXV, true}, {kXCtrlL, false}}},
      {"a held Shift is released and put back",
       key(kV, false, cmd),
       keysDown({kXShiftL}),
       {{kXShiftL, false}, {kXCtrlL, true}, {kXV, false}, {kXCtrlL, false}, {kXShiftL, true}}},
      {"a held right Control already gives Control",
       key(kV, true, ctrl),
       keysDown({kXCtrlR}),
       {{kXV, true}}},
      {"held Super never leaks in; two modifiers asked for",
       key(kV, true, shift | alt),
       keysDown({kXSuperL, kXShiftR}),
       {{kXAltL, true}, {kXSuperL, false}, {kXV, true}, {kXAltL, false}, {kXSuperL, true}}},
      {"a modifier key alone: Command key as Control key",
       key(55, true, cmd),
       {},
       {{kXCtrlL, true}}},
      {"a key without an X key posts nothing", key(keys::kKeyCodeAltGr, true, 0), {}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe(keySequenceFor(c.event, c.down)), describe(c.expected)) << c.what;

  EXPECT_EQ(flagsForKeys(keysDown({kXCtrlL, kXShiftR, kXSuperL}), true),
            keys::kFlagLeftCtrl | keys::kFlagControl | keys::kFlagRightShift | keys::kFlagShift |
                keys::kFlagLeftMeta | keys::kFlagCommand | keys::kFlagAlphaShift);
}

TEST(X11EventPostingDisplayTest, NoDisplayGivesNoBackend) {
  EXPECT_EQ(X11EventPosting::open(":97"), nullptr);
  EXPECT_EQ(X11EventPosting::open(""), nullptr);
  EXPECT_EQ(X11Clipboard::open(":97"), nullptr);
}

// Records what the keyboard tap reports, one line per event.
struct TapLog {
  std::mutex mutex;
  std::vector<std::string> lines;

  static keys::TapVerdict callback(void* context, const keys::TapEvent& e) {
    auto* self = static_cast<TapLog*>(context);
    std::ostringstream line;
    line << static_cast<std::uint32_t>(e.type) << " key " << e.keyCode << " flags 0x" << std::hex
         << e.flags << std::dec;
    if (e.sourcePid == keys::kUnknownSourcePid) line << " xtest";
    if (e.sourceUserData == kSyntheticEventTag) line << " tagged";
    std::lock_guard lock(self->mutex);
    self->lines.push_back(line.str());
    return keys::TapVerdict::Pass;
  }
  std::vector<std::string> until(const std::string& last) {
    waitUntil([&] {
      std::lock_guard lock(mutex);
      return !lines.empty() && lines.back() == last;
    });
    std::lock_guard lock(mutex);
    return lines;
  }
};

// Cmd+V posted while the user holds Shift: the focused window gets Control+V without Shift, the
// user's Shift comes back after, and the tap reports every posted key event with our tag.
TEST(X11EventPostingTest, ChordArrivesWithItsModifiersAndTheTag) {
  if (!runCommand("command -v Xvfb >/dev/null 2>&1"))
    GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
  std::string error;
  auto displays = x11test::PrivateDisplays::start(error);
  ASSERT_TRUE(displays) << error;
  displays->useInner();

  x11test::TestWindow window;
  TapLog log;
  std::string reason;
  auto tap = X11KeyboardEvents().createTap(&TapLog::callback, &log, reason);
  ASSERT_TRUE(tap) << reason;
  std::thread tapThread([&] { tap->run(); });
  struct Stop {
    keys::EventTap& tap;
    std::thread& thread;
    ~Stop() {
      tap.stop();
      thread.join();
    }
  } stop{*tap, tapThread};

  auto posting = X11EventPosting::open();
  ASSERT_TRUE(posting);
  EXPECT_TRUE(posting->preflightPostEventAccess());

  displays->hardware("keydown Shift_L");
  EXPECT_EQ(window.until("press 50"), std::vector<std::string>{"press 50"});
  constexpr auto shiftFlags = keys::kFlagLeftShift | keys::kFlagShift;
  constexpr auto ctrlFlags = keys::kFlagLeftCtrl | keys::kFlagControl;
  const std::string heldShift = "12 key 56 flags 0x20002";
  ASSERT_EQ(log.until(heldShift), std::vector<std::string>{heldShift});

  auto source = posting->createSource(events::EventSourceStateID::HIDSystemState);
  ASSERT_TRUE(source);
  source->setUserData(kSyntheticEventTag);
  for (const bool down : {true, false}) {
    auto event = posting->createKeyboardEvent(source.get(), kV, down);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->flags, shiftFlags);  // the Shift the user holds
    EXPECT_EQ(event->sourceUserData, kSyntheticEventTag);
    event->flags = events::kCGEventFlagMaskCommand;
    posting->post(events::EventTapLocation::HIDEventTap, *event);
  }
  // A private source starts without the held modifiers.
  auto privateSource = posting->createSource(events::EventSourceStateID::Private);
  EXPECT_EQ(posting->createKeyboardEvent(privateSource.get(), kV, true)->flags, 0u);
  displays->hardware("keyup Shift_L");

  EXPECT_EQ(window.next(11),
            (std::vector<std::string>{"release 50", "press 37", "press 55", "release 37",
                                      "press 50", "release 50", "press 37", "release 55",
                                      "release 37", "press 50", "release 50"}));
  std::ostringstream ctrl, shift;
  ctrl << std::hex << ctrlFlags;
  shift << std::hex << shiftFlags;
  const std::string tagged = " xtest tagged";
  const std::vector<std::string> expected = {
      heldShift,
      "12 key 56 flags 0x0" + tagged,
      "12 key 59 flags 0x" + ctrl.str() + tagged,
      "10 key 9 flags 0x" + ctrl.str() + tagged,
      "12 key 59 flags 0x0" + tagged,
      "12 key 56 flags 0x" + shift.str() + tagged,
      "12 key 56 flags 0x0" + tagged,
      "12 key 59 flags 0x" + ctrl.str() + tagged,
      "11 key 9 flags 0x" + ctrl.str() + tagged,
      "12 key 59 flags 0x0" + tagged,
      "12 key 56 flags 0x" + shift.str() + tagged,
      "12 key 56 flags 0x0",  // the user lets Shift go
  };
  EXPECT_EQ(log.until(expected.back()), expected);
}

}  // namespace
}  // namespace orvix::linuxbackend
