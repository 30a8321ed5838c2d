#include "tap_watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "json_config_value.h"
#include "orvix/common/synthetic_event_tag.h"

namespace orvix::input {
namespace {

using keys::TapEvent;
using keys::TapEventType;
using keys::TapVerdict;

struct Edge {
  KeyId key;
  bool down;
  bool operator==(const Edge&) const = default;
};

// A tap whose run() blocks until stop(); events are fed to the watcher's callback directly.
class FakeTap : public keys::EventTap {
 public:
  explicit FakeTap(bool attachOk) : attachOk_(attachOk) {}
  bool attachToCurrentThread() override { return attachOk_; }
  void setEnabled(bool enabled) override { enabled_ = enabled; }
  void run() override {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return stopped_; });
  }
  void stop() override {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    cv_.notify_all();
  }
  void setSwallowableKeys(std::span<const std::int64_t> codes) override {
    std::lock_guard lock(mutex_);
    swallowable_.assign(codes.begin(), codes.end());
  }
  std::vector<std::int64_t> swallowable() {
    std::lock_guard lock(mutex_);
    return swallowable_;
  }
  std::atomic<bool> enabled_{false};

 private:
  bool attachOk_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::vector<std::int64_t> swallowable_;
};

class FakeKeyboard : public keys::KeyboardEvents {
 public:
  enum class Outcome { Ok, Denied, Refused, NoSource };
  Outcome outcome = Outcome::Ok;
  std::chrono::milliseconds delay{0};
  std::atomic<FakeTap*> lastTap{nullptr};

  std::unique_ptr<keys::EventTap> createTap(keys::TapCallback, void*,
                                            std::string& reason) override {
    std::this_thread::sleep_for(delay);
    if (outcome == Outcome::Denied) return nullptr;
    if (outcome == Outcome::Refused) {
      reason = "cannot open X display \":99\"";
      return nullptr;
    }
    auto tap = std::make_unique<FakeTap>(outcome != Outcome::NoSource);
    lastTap = tap.get();
    return tap;
  }
};

class TapWatcherTest : public ::testing::Test {
 protected:
  static void Record(void* context, KeyId key, bool down, std::uint64_t) {
    auto* self = static_cast<TapWatcherTest*>(context);
    std::lock_guard lock(self->edgesMutex_);
    self->edges_.push_back({key, down});
  }

  std::vector<Edge> TakeEdges() {
    std::lock_guard lock(edgesMutex_);
    return std::exchange(edges_, {});
  }

  std::unique_ptr<TapWatcher> Watcher(const char* configJson = "{}") {
    auto watcher = std::make_unique<TapWatcher>(keyboard_, &Record, this);
    Configure(*watcher, configJson);
    return watcher;
  }
  static void Configure(TapWatcher& watcher, const char* configJson) {
    const auto config = ParseConfig(nlohmann::json::parse(configJson));
    watcher.UpdateConfig(&config);
  }

  FakeKeyboard keyboard_;
  std::mutex edgesMutex_;
  std::vector<Edge> edges_;
};

KeyId K(const char* name) {
  return KeyIdFromName(name);
}

TapEvent Down(std::int64_t code) {
  return {TapEventType::KeyDown, code, 0, 0, 0};
}
TapEvent Up(std::int64_t code) {
  return {TapEventType::KeyUp, code, 0, 0, 0};
}
TapEvent Flags(std::int64_t code, std::uint64_t flags) {
  return {TapEventType::FlagsChanged, code, flags, 0, 0};
}

constexpr std::int64_t kSpace = 49, kEscape = 53, kA = 0, kCapsLock = 57;
constexpr std::int64_t kCtrl = 59, kCtrlRight = 62, kAlt = 58, kShift = 56, kShiftRight = 60;

// The first press of a key: every way a configuration can decide it.
TEST_F(TapWatcherTest, DecisionTable) {
  const struct {
    const char* config;
    bool sessionActive;
    std::vector<TapEvent> heldFirst;  // modifiers pressed before the key
    std::int64_t code;
    TapVerdict expected;
  } rows[] = {
      // In alwaysSwallow: swallowed whatever else holds.
      {R"({"alwaysSwallow": ["Space"]})", false, {}, kSpace, TapVerdict::Swallow},
      {R"({"alwaysSwallow": ["Escape"], "conditionalEscape": true})",
       false,
       {},
       kEscape,
       TapVerdict::Swallow},
      // Escape with conditionalEscape follows the session flag, then the gated rules.
      {R"({"conditionalEscape": true})", true, {}, kEscape, TapVerdict::Swallow},
      {R"({"conditionalEscape": true, "gatedSwallow": [{"key": "Escape"}]})",
       false,
       {},
       kEscape,
       TapVerdict::Swallow},
      {R"({"conditionalEscape": true})", false, {}, kEscape, TapVerdict::Pass},
      {R"({"conditionalEscape": false})", true, {}, kEscape, TapVerdict::Pass},
      // Other keys: a gated rule whose modifiers are all held (or that has none).
      {R"({"gatedSwallow": [{"key": "Space", "modifiers": ["Ctrl", "Alt"]}]})",
       false,
       {Flags(kCtrl, 0x1), Flags(kAlt, 0x21)},
       kSpace,
       TapVerdict::Swallow},
      {R"({"gatedSwallow": [{"key": "Space", "modifiers": ["Ctrl", "Alt"]}]})",
       false,
       {},
       kSpace,
       TapVerdict::Pass},
      {R"({"gatedSwallow": [{"key": "Space", "modifiers": ["Ctrl", "Alt"]}]})",
       false,
       {Flags(kCtrlRight, 0x2000), Flags(kAlt, 0x2020)},
       kSpace,
       TapVerdict::Pass},
      {R"({"gatedSwallow": [{"key": "Space", "modifiers": ["Ctrl"]}, {"key": "Space"}]})",
       false,
       {},
       kSpace,
       TapVerdict::Swallow},
      {R"({"gatedSwallow": [{"key": "Space", "modifiers": ["Ctrl"]}]})",
       true,
       {},
       kA,
       TapVerdict::Pass},
      {R"({"alwaysSwallow": ["escape"]})", false, {}, kEscape, TapVerdict::Pass},
  };
  for (const auto& row : rows) {
    auto watcher = Watcher(row.config);
    watcher->SetSessionActive(row.sessionActive);
    for (const auto& event : row.heldFirst)
      EXPECT_EQ(watcher->OnTapEvent(event), TapVerdict::Pass);
    EXPECT_EQ(watcher->OnTapEvent(Down(row.code)), row.expected) << row.config;
    EXPECT_EQ(watcher->OnTapEvent(Up(row.code)), row.expected) << row.config;
    const auto edges = TakeEdges();
    ASSERT_EQ(edges.size(), row.heldFirst.size() + 2) << row.config;
    EXPECT_EQ(edges[edges.size() - 2], (Edge{KeyIdForKeyCode(row.code), true}));
    EXPECT_EQ(edges.back(), (Edge{KeyIdForKeyCode(row.code), false}));
  }
}

TEST_F(TapWatcherTest, AutoRepeatGivesOneEdgeAndFollowsTheFirstDecision) {
  auto watcher = Watcher(R"({"alwaysSwallow": ["Space"], "conditionalEscape": true})");
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(watcher->OnTapEvent(Down(kSpace)), TapVerdict::Swallow);
  EXPECT_EQ(watcher->OnTapEvent(Up(kSpace)), TapVerdict::Swallow);
  EXPECT_EQ(TakeEdges(), (std::vector<Edge>{{K("Space"), true}, {K("Space"), false}}));

  // Escape swallowed while the session is active stays swallowed through its release.
  watcher->SetSessionActive(true);
  EXPECT_EQ(watcher->OnTapEvent(Down(kEscape)), TapVerdict::Swallow);
  watcher->SetSessionActive(false);
  EXPECT_EQ(watcher->OnTapEvent(Down(kEscape)), TapVerdict::Swallow);
  EXPECT_EQ(watcher->OnTapEvent(Up(kEscape)), TapVerdict::Swallow);
  // A passed press stays passed even when the configuration changes under it.
  EXPECT_EQ(watcher->OnTapEvent(Down(kA)), TapVerdict::Pass);
  Configure(*watcher, R"({"alwaysSwallow": ["A"]})");
  EXPECT_EQ(watcher->OnTapEvent(Down(kA)), TapVerdict::Pass);
  EXPECT_EQ(watcher->OnTapEvent(Up(kA)), TapVerdict::Pass);
  EXPECT_EQ(watcher->OnTapEvent(Down(kA)), TapVerdict::Swallow);
}

TEST_F(TapWatcherTest, ModifiersAreTrackedPerSide) {
  auto watcher = Watcher();
  watcher->OnTapEvent(Flags(kShift, 0x20002));
  watcher->OnTapEvent(Flags(kShiftRight, 0x20006));
  watcher->OnTapEvent(Flags(kShift, 0x20004));  // left released, right still down
  watcher->OnTapEvent(Flags(kCapsLock, 0x10000));
  watcher->OnTapEvent(Flags(kShiftRight, 0x0));
  EXPECT_EQ(TakeEdges(), (std::vector<Edge>{{K("Shift"), true},
                                            {K("ShiftRight"), true},
                                            {K("Shift"), false},
                                            {K("ShiftRight"), false}}));
}

TEST_F(TapWatcherTest, ResetHeldKeysMakesTheNextRepeatAFreshPress) {
  auto watcher = Watcher();
  watcher->OnTapEvent(Down(kSpace));
  watcher->OnTapEvent(Down(kSpace));
  Configure(*watcher, R"({"alwaysSwallow": ["Space"]})");
  watcher->ResetHeldKeys();
  EXPECT_EQ(watcher->OnTapEvent(Down(kSpace)), TapVerdict::Swallow);  // decided again
  EXPECT_EQ(watcher->OnTapEvent(Up(kSpace)), TapVerdict::Swallow);
  EXPECT_EQ(TakeEdges(),
            (std::vector<Edge>{{K("Space"), true}, {K("Space"), true}, {K("Space"), false}}));
}

TEST_F(TapWatcherTest, SynthesizedEventsPassUntouched) {
  auto watcher = Watcher(R"({"alwaysSwallow": ["Space"]})");
  TapEvent tagged = Down(kSpace);
  tagged.sourceUserData = kSyntheticEventTag;
  TapEvent posted = Down(kSpace);
  posted.sourcePid = 4242;
  TapEvent otherTag = Down(kSpace);
  otherTag.sourceUserData = 7;
  EXPECT_EQ(watcher->OnTapEvent(tagged), TapVerdict::Pass);
  EXPECT_EQ(watcher->OnTapEvent(posted), TapVerdict::Pass);
  EXPECT_TRUE(TakeEdges().empty());
  EXPECT_EQ(watcher->OnTapEvent(otherTag), TapVerdict::Swallow);  // only our tag counts
  EXPECT_EQ(TakeEdges(), (std::vector<Edge>{{K("Space"), true}}));
}

TEST_F(TapWatcherTest, StartRunsTheTapAndReportsWhenTheSystemDisablesIt) {
  auto watcher = Watcher(R"({"alwaysSwallow": ["Space", "F24"], "conditionalEscape": true,
                             "gatedSwallow": [{"key": "A", "modifiers": ["Ctrl"]}]})");
  std::string error;
  ASSERT_TRUE(watcher->Start(error)) << error;
  FakeTap* tap = keyboard_.lastTap;
  EXPECT_TRUE(tap->enabled_);
  EXPECT_EQ(tap->swallowable(),
            (std::vector<std::int64_t>{kEscape, kSpace, kA, keys::kKeyCodeF24}));
  Configure(*watcher, R"({"alwaysSwallow": ["Tab"]})");
  EXPECT_EQ(tap->swallowable(), (std::vector<std::int64_t>{48}));

  // Timeout: the tap is enabled again and held keys are forgotten.
  watcher->OnTapEvent(Down(kSpace));
  tap->enabled_ = false;
  watcher->OnTapEvent({TapEventType::TapDisabledByTimeout});
  EXPECT_TRUE(tap->enabled_);
  watcher->OnTapEvent(Down(kSpace));
  EXPECT_EQ(TakeEdges(),
            (std::vector<Edge>{{K("Space"), true}, {kStatusHeldReset, false}, {K("Space"), true}}));
  // Permission withdrawn: one status event and the hook ends on its own.
  watcher->OnTapEvent({TapEventType::TapDisabledByUserInput});
  EXPECT_EQ(TakeEdges(), (std::vector<Edge>{{kStatusPermissionLost, false}}));
  watcher->Stop();
  watcher->Stop();
}

TEST_F(TapWatcherTest, StartFailures) {
  const struct {
    FakeKeyboard::Outcome outcome;
    int delayMs;
    const char* error;
  } cases[] = {
      {FakeKeyboard::Outcome::Denied, 0, TapWatcher::kPermissionError},
      {FakeKeyboard::Outcome::Refused, 0, "cannot open X display \":99\""},
      {FakeKeyboard::Outcome::NoSource, 0, TapWatcher::kRunLoopSourceError},
      {FakeKeyboard::Outcome::Ok, 2300, TapWatcher::kTimeoutError},
  };
  for (const auto& c : cases) {
    keyboard_.outcome = c.outcome;
    keyboard_.delay = std::chrono::milliseconds(c.delayMs);
    auto watcher = Watcher();
    std::string error;
    EXPECT_FALSE(watcher->Start(error));
    EXPECT_EQ(error, c.error);
  }
}

TEST_F(TapWatcherTest, StopWaitsForAStartInProgressAndStopFirstPreventsStart) {
  keyboard_.delay = std::chrono::milliseconds(100);
  auto watcher = Watcher();
  std::string error;
  bool started = false;
  std::thread starter([&] { started = watcher->Start(error); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  watcher->Stop();  // returns only once the hook that Start installed is gone again
  starter.join();
  EXPECT_TRUE(started) << error;

  auto late = Watcher();
  late->Stop();
  EXPECT_FALSE(late->Start(error));
  EXPECT_EQ(error, "keyboard watcher stopped before its hook was installed");
}

}  // namespace
}  // namespace orvix::input
