// The X11 keyboard tap against private displays (scripts/x-displays.sh): keys typed into the
// Xephyr window arrive on the inner display from its virtual keyboard, like a real keyboard's;
// xdotool on the inner display posts through XTest.
#include "linux/x11_keyboard_tap.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <mutex>
#include <ostream>
#include <set>
#include <thread>

#include "linux/x11_tagged_keys.h"
#include "orvix/common/synthetic_event_tag.h"
#include "pulse_test_support.h"
#include "x11_displays.h"

namespace orvix::keys {

bool operator==(const TapEvent& a, const TapEvent& b) {
  return a.type == b.type && a.keyCode == b.keyCode && a.flags == b.flags &&
         a.sourcePid == b.sourcePid && a.sourceUserData == b.sourceUserData;
}

void PrintTo(const TapEvent& e, std::ostream* os) {
  *os << "{type " << static_cast<std::uint32_t>(e.type) << ", key " << e.keyCode << ", flags 0x"
      << std::hex << e.flags << std::dec << ", pid " << e.sourcePid << ", data " << e.sourceUserData
      << "}";
}

}  // namespace orvix::keys

namespace orvix::linuxbackend {
namespace {

using keys::TapEvent;
using keys::TapEventType;
using pulsetest::Child;
using pulsetest::runCommand;
using pulsetest::shellQuote;
using pulsetest::waitUntil;
using namespace std::chrono_literals;

constexpr auto kDown = TapEventType::KeyDown;
constexpr auto kUp = TapEventType::KeyUp;
constexpr auto kFlags = TapEventType::FlagsChanged;
constexpr std::int64_t kA = 0, kS = 1, kB = 11, kSpace = 49;
constexpr std::int64_t kLeftShift = 56, kLeftCtrl = 59, kRightShift = 60, kRightCtrl = 62;

TapEvent ev(TapEventType type, std::int64_t key, std::uint64_t flags = 0, std::int64_t pid = 0,
            std::int64_t data = 0) {
  return TapEvent{type, key, flags, pid, data};
}

using x11test::PrivateDisplays;
using x11test::TestWindow;

// Records every event; swallows the keys in `swallow`; stops the tap when it is taken away.
struct Recorder {
  std::set<std::int64_t> swallow;
  keys::EventTap* tap = nullptr;
  mutable std::mutex mutex;
  std::vector<TapEvent> events;

  static keys::TapVerdict callback(void* context, const TapEvent& event) {
    auto* self = static_cast<Recorder*>(context);
    std::lock_guard lock(self->mutex);
    self->events.push_back(event);
    if (event.type == TapEventType::TapDisabledByUserInput) self->tap->stop();
    return self->swallow.count(event.keyCode) ? keys::TapVerdict::Swallow : keys::TapVerdict::Pass;
  }
  std::vector<TapEvent> snapshot() const {
    std::lock_guard lock(mutex);
    return events;
  }
  // Waits until the last recorded event is `last`; returns everything recorded.
  std::vector<TapEvent> until(const TapEvent& last) const {
    waitUntil([&] {
      std::lock_guard lock(mutex);
      return !events.empty() && events.back() == last;
    });
    return snapshot();
  }
};

// A tap running on its own thread, stopped and joined on destruction.
class RunningTap {
 public:
  explicit RunningTap(Recorder& recorder) {
    std::string reason;
    auto tap = X11KeyboardEvents().createTap(&Recorder::callback, &recorder, reason);
    if (!tap) {
      ADD_FAILURE() << "createTap: " << reason;
      return;
    }
    tap_.reset(static_cast<X11EventTap*>(tap.release()));
    recorder.tap = tap_.get();
    EXPECT_TRUE(tap_->attachToCurrentThread());
    thread_ = std::thread([this] { tap_->run(); });
  }
  ~RunningTap() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    tap_->stop();
    thread_.join();
  }
  X11EventTap* operator->() const { return tap_.get(); }
  explicit operator bool() const { return tap_ != nullptr; }

  // Sets the swallowable keys and waits until the tap thread has applied them.
  void swallowable(std::vector<std::int64_t> codes, std::vector<std::int64_t> grabbed) {
    tap_->setSwallowableKeys(codes);
    std::sort(grabbed.begin(), grabbed.end());
    ASSERT_TRUE(waitUntil([&] {
      auto now = tap_->grabbedKeyCodes();
      std::sort(now.begin(), now.end());
      return now == grabbed;
    }));
  }

 private:
  std::unique_ptr<X11EventTap> tap_;
  std::thread thread_;
};

class X11KeyboardTapTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (runCommand("command -v Xvfb >/dev/null 2>&1")) displays_ = PrivateDisplays::start(error_);
  }
  static void TearDownTestSuite() { displays_.reset(); }
  void SetUp() override {
    if (!runCommand("command -v Xvfb >/dev/null 2>&1"))
      GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
    ASSERT_TRUE(displays_) << error_;
    displays_->useInner();
  }

  static inline std::unique_ptr<PrivateDisplays> displays_;
  static inline std::string error_;
};

TEST_F(X11KeyboardTapTest, KeyboardKeysArriveInOrderWithModifierFlags) {
  Recorder recorder;
  RunningTap tap(recorder);
  ASSERT_TRUE(tap);
  constexpr auto ctrl = keys::kFlagLeftCtrl | keys::kFlagControl;
  constexpr auto shift = keys::kFlagLeftShift | keys::kFlagShift;
  constexpr auto rctrl = keys::kFlagRightCtrl | keys::kFlagControl;
  constexpr auto rshift = keys::kFlagRightShift | keys::kFlagShift;
  // Right-hand modifiers by X keycode: 105 Right Ctrl, 62 Right Shift.
  displays_->hardware(
      "key a space keydown Control_L keydown Shift_L key a keyup Shift_L keyup Control_L "
      "keydown 105 keydown 62 key b keyup 105 keyup 62");
  const std::vector<TapEvent> expected = {
      ev(kDown, kA),
      ev(kUp, kA),
      ev(kDown, kSpace),
      ev(kUp, kSpace),
      ev(kFlags, kLeftCtrl, ctrl),
      ev(kFlags, kLeftShift, ctrl | shift),
      ev(kDown, kA, ctrl | shift),
      ev(kUp, kA, ctrl | shift),
      ev(kFlags, kLeftShift, ctrl),
      ev(kFlags, kLeftCtrl, 0),
      ev(kFlags, kRightCtrl, rctrl),
      ev(kFlags, kRightShift, rctrl | rshift),
      ev(kDown, kB, rctrl | rshift),
      ev(kUp, kB, rctrl | rshift),
      ev(kFlags, kRightCtrl, rshift),
      ev(kFlags, kRightShift, 0),
  };
  EXPECT_EQ(recorder.until(expected.back()), expected);
}

// Keys held and Caps Lock engaged before the tap starts are in its flags from the start.
TEST_F(X11KeyboardTapTest, FlagsStartFromTheKeyboardState) {
  displays_->hardware("key Caps_Lock keydown 105");
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const auto rightCtrlDown = [&] {
    auto* keymap = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr);
    const bool down = keymap && (keymap->keys[105 / 8] & (1u << (105 % 8)));
    std::free(keymap);
    return down;
  };
  ASSERT_TRUE(waitUntil(rightCtrlDown));
  xcb_disconnect(c);
  Recorder recorder;
  RunningTap tap(recorder);
  ASSERT_TRUE(tap);
  displays_->hardware("key a keyup 105 key Caps_Lock");
  constexpr auto held = keys::kFlagRightCtrl | keys::kFlagControl | keys::kFlagAlphaShift;
  const std::vector<TapEvent> expected = {
      ev(kDown, kA, held),
      ev(kUp, kA, held),
      ev(kFlags, kRightCtrl, keys::kFlagAlphaShift),
      ev(kFlags, 57, 0),
  };
  EXPECT_EQ(recorder.until(expected.back()), expected);
}

TEST_F(X11KeyboardTapTest, PostedKeysCarryAnUnknownSourceAndTheirTag) {
  Recorder recorder;
  RunningTap tap(recorder);
  ASSERT_TRUE(tap);
  displays_->synthetic("key a");
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  const TaggedKey chord[] = {{50, true}, {56, true}, {56, false}, {50, false}};  // Shift+B
  EXPECT_TRUE(postTaggedKeyEvents(c, kSyntheticEventTag, chord));
  xcb_disconnect(c);
  // Only the announced number of events carries the tag.
  displays_->synthetic("key s");
  constexpr auto xtest = keys::kUnknownSourcePid;
  constexpr auto tag = kSyntheticEventTag;
  constexpr auto shift = keys::kFlagLeftShift | keys::kFlagShift;
  const std::vector<TapEvent> expected = {
      ev(kDown, kA, 0, xtest),
      ev(kUp, kA, 0, xtest),
      ev(kFlags, kLeftShift, shift, xtest, tag),
      ev(kDown, kB, shift, xtest, tag),
      ev(kUp, kB, shift, xtest, tag),
      ev(kFlags, kLeftShift, 0, xtest, tag),
      ev(kDown, kS, 0, xtest),
      ev(kUp, kS, 0, xtest),
  };
  EXPECT_EQ(recorder.until(expected.back()), expected);
}

// Swallowable A is swallowed, swallowable S is passed (replayed), B is not offered for a verdict.
TEST_F(X11KeyboardTapTest, SwallowedKeysNeverReachTheFocusedWindow) {
  TestWindow window;
  Recorder recorder;
  recorder.swallow = {kA, kB};
  RunningTap tap(recorder);
  ASSERT_TRUE(tap);
  tap.swallowable({kA, kS}, {kA, kS});
  displays_->hardware("key a s b");
  EXPECT_EQ(window.until("release 56"),
            (std::vector<std::string>{"press 39", "release 39", "press 56", "release 56"}));
  // One callback per key event: a grabbed press is answered with the verdict of its raw event.
  std::vector<TapEvent> expected = {
      ev(kDown, kA), ev(kUp, kA), ev(kDown, kS), ev(kUp, kS), ev(kDown, kB), ev(kUp, kB),
  };
  EXPECT_EQ(recorder.until(expected.back()), expected);

  // XTest presses are offered the same way.
  displays_->synthetic("key a b");
  EXPECT_EQ(window.until("release 56"), (std::vector<std::string>{"press 56", "release 56"}));

  // Disabled: nothing is delivered, nothing swallowed.
  tap->setEnabled(false);
  displays_->hardware("key a");
  EXPECT_EQ(window.until("release 38"), (std::vector<std::string>{"press 38", "release 38"}));
  tap->setEnabled(true);
  displays_->hardware("key b");
  constexpr auto xtest = keys::kUnknownSourcePid;
  expected.insert(expected.end(),
                  {ev(kDown, kA, 0, xtest), ev(kUp, kA, 0, xtest), ev(kDown, kB, 0, xtest),
                   ev(kUp, kB, 0, xtest), ev(kDown, kB), ev(kUp, kB)});
  EXPECT_EQ(recorder.until(expected.back()), expected);
}

TEST_F(X11KeyboardTapTest, ANewSwallowableSetReplacesTheGrabs) {
  TestWindow window;
  Recorder recorder;
  recorder.swallow = {kA, kB};
  RunningTap tap(recorder);
  ASSERT_TRUE(tap);
  tap.swallowable({kA}, {kA});
  // AltGr has no key on X (no event, no grab).
  tap.swallowable({kB, keys::kKeyCodeAltGr}, {kB});
  EXPECT_TRUE(tap->refusedKeyCodes().empty());
  displays_->hardware("key b a");
  EXPECT_EQ(window.until("release 38"), (std::vector<std::string>{"press 38", "release 38"}));

  // A second tap cannot take a key the first one holds.
  Recorder other;
  RunningTap second(other);
  ASSERT_TRUE(second);
  second.swallowable({kB, kS}, {kS});
  EXPECT_EQ(second->refusedKeyCodes(), std::vector<std::int64_t>{kB});

  // A tap that no longer runs holds no key.
  tap.stop();
  displays_->hardware("key b");
  EXPECT_EQ(window.until("release 56"), (std::vector<std::string>{"press 56", "release 56"}));
}

TEST_F(X11KeyboardTapTest, StopBeforeRunReturnsAtOnce) {
  Recorder recorder;
  std::string reason;
  auto tap = X11KeyboardEvents().createTap(&Recorder::callback, &recorder, reason);
  ASSERT_TRUE(tap) << reason;
  tap->stop();
  tap->run();
}

TEST(X11KeyboardTapDisplayTest, NoDisplayGivesTheReason) {
  const char* saved = std::getenv("DISPLAY");
  const std::string restore = saved ? saved : "";
  const struct {
    const char* display;
    std::string reason;
  } cases[] = {
      {nullptr, "no X display: DISPLAY is not set"},
      {"", "no X display: DISPLAY is not set"},
      {":97", "cannot open X display \":97\""},
  };
  for (const auto& c : cases) {
    if (c.display) {
      ::setenv("DISPLAY", c.display, 1);
    } else {
      ::unsetenv("DISPLAY");
    }
    std::string reason;
    EXPECT_EQ(X11KeyboardEvents().createTap(&Recorder::callback, nullptr, reason), nullptr);
    EXPECT_EQ(reason, c.reason);
  }
  if (saved) ::setenv("DISPLAY", restore.c_str(), 1);
}

TEST(X11KeyboardTapLossTest, ALostServerDisablesTheTapOnce) {
  if (!runCommand("command -v Xvfb >/dev/null 2>&1"))
    GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
  std::string error;
  auto displays = PrivateDisplays::start(error);
  ASSERT_TRUE(displays) << error;
  displays->useInner();
  Recorder recorder;
  RunningTap tap(recorder);
  ASSERT_TRUE(tap);
  tap.swallowable({kA}, {kA});
  ::kill(displays->innerPid(), SIGKILL);
  // The callback stops the tap when it is taken away, so run() has returned once this holds.
  recorder.until(ev(TapEventType::TapDisabledByUserInput, 0));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(recorder.snapshot(),
            std::vector<TapEvent>{ev(TapEventType::TapDisabledByUserInput, 0)});
}

// The keyboard moves to a master keyboard created after the tap: its keys are grabbed there too.
TEST(X11KeyboardTapHierarchyTest, ANewMasterKeyboardIsGrabbedToo) {
  if (!runCommand("command -v Xvfb >/dev/null 2>&1"))
    GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
  std::string error;
  auto displays = PrivateDisplays::start(error);
  ASSERT_TRUE(displays) << error;
  displays->useInner();
  Recorder recorder;
  recorder.swallow = {kA};
  RunningTap tap(recorder);
  ASSERT_TRUE(tap);
  tap.swallowable({kA}, {kA});
  ASSERT_TRUE(
      runCommand("xinput create-master second && xinput reattach "
                 "'Xephyr virtual keyboard' 'second keyboard'"));
  // The tap learns of the new master from an event; until then a press may slip through. Once
  // it has grabbed there, a press of A activates the grab and is answered.
  const auto before = tap->answeredGrabs();
  bool grabbed = false;
  for (int attempt = 0; attempt < 50 && !grabbed; ++attempt) {
    displays->hardware("key a");
    grabbed = waitUntil([&] { return tap->answeredGrabs() > before; }, 100ms);
  }
  EXPECT_TRUE(grabbed);
}

}  // namespace
}  // namespace orvix::linuxbackend
