#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "capture_fixture.h"
#include "protocol.h"

namespace orvix::mic::testing {
namespace {

using V = std::vector<std::string>;

std::string switched(const std::string& transport, const std::string& name) {
  return "switched " + transport + " " + base64Encode(name);
}

class Switching : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    world.mics = {{40, "usb", "USB Mic"},
                  {41, "headset", "Headset", "blue", 16000},
                  {42, "builtin", "MacBook Microphone", "bltn", 48000, 1000, 0.5, true}};
    world.defaultInput = 40;
  }

  // Waits (up to a generous limit) until `line` has been written.
  bool waitFor(const std::string& line) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mutex);
        for (std::size_t j = taken; j < lines.size(); ++j)
          if (lines[j] == line) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(Switching, UnplugSwitchesToTheNextCandidateOnce) {
  boot();
  start({"USB Mic", "Headset"});
  pump(4800);
  take();
  // One unplug that changes both the device list and the default input: two listener calls.
  world.unplug("usb");
  world.defaultInput = 41;
  apply();
  EXPECT_EQ(events(), V{switched("bluetooth", "Headset")});
  EXPECT_EQ(pump(160), 1u);
  stop();
  EXPECT_EQ(events(), V{"flushed"});
}

TEST_F(Switching, UnplugFlushesTheOldDeviceFirst) {
  boot(4096);
  start({"USB Mic", "Headset"});
  pump(3000);  // 1000 output samples, all still pending at chunk size 4096
  take();
  world.unplug("usb");
  apply();
  // No partial chunk is forced out at the switch: the next chunk continues where this one stops.
  EXPECT_EQ(events(), V{switched("bluetooth", "Headset")});
  pump(3096);  // 16 kHz: 3096 more samples complete the chunk exactly
  const auto lines = take();
  std::size_t chunks = 0;
  for (const auto& line : lines)
    if (line.rfind("pcm ", 0) == 0) {
      EXPECT_EQ(pcmSamples(line).size(), 4096u);
      ++chunks;
    }
  EXPECT_EQ(chunks, 1u);
}

TEST_F(Switching, RetryAfter200Milliseconds) {
  world.mics = {{40, "usb", "USB Mic"}};
  boot();
  start({"USB Mic", "Headset"});
  pump();
  take();
  world.unplug("usb");
  apply();
  EXPECT_EQ(events(), V{});  // nothing now; one retry later
  world.mics.push_back({41, "headset", "Headset", "blue", 16000});
  desktop.load(world.toJson());
  ASSERT_TRUE(waitFor(switched("bluetooth", "Headset")));
  EXPECT_TRUE(capture->running());
}

TEST_F(Switching, LostAfterTheRetry) {
  world.mics = {{40, "usb", "USB Mic"}};
  boot(4096);
  start({"USB Mic"});
  pump(3000);
  take();
  world.unplug("usb");
  apply();
  ASSERT_TRUE(waitFor("error lost"));
  const auto lines = take();
  ASSERT_GE(lines.size(), 2u);
  // The audio captured so far as a final partial chunk, then the error.
  EXPECT_EQ(pcmSamples(lines[lines.size() - 2]).size(), 1000u);
  EXPECT_EQ(lines.back(), "error lost");
  EXPECT_TRUE(capture->recording());
  EXPECT_FALSE(capture->running());
  // Later device changes do not restart a unit that is not running.
  world.mics.push_back({40, "usb", "USB Mic"});
  apply();
  EXPECT_EQ(take(), V{});
  stop();
  EXPECT_EQ(take(), V{"flushed"});
}

TEST_F(Switching, StopDuringAPendingRetry) {
  world.mics = {{40, "usb", "USB Mic"}};
  boot();
  start({"USB Mic"});
  pump();
  take();
  world.unplug("usb");
  apply();
  stop();
  EXPECT_EQ(events(), V{"flushed"});
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  onWorker([] {});
  EXPECT_EQ(take(), V{});
}

TEST_F(Switching, RetryAfterANewStartDoesNothing) {
  world.mics = {{40, "usb", "USB Mic"}};
  boot();
  start({"USB Mic", "Headset"});
  pump();
  world.unplug("usb");
  apply();
  // The host gives up on this dictation and starts another on a device that has appeared.
  world.mics.push_back({41, "headset", "Headset", "blue", 16000});
  apply();
  start({"Headset"});
  take();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  onWorker([] {});
  EXPECT_EQ(events(), V{});
  EXPECT_TRUE(capture->running());
}

TEST_F(Switching, AutomaticChoiceFollowsTheDefault) {
  boot();
  start({""});
  pump();
  take();
  world.defaultInput = 41;
  apply();
  EXPECT_EQ(events(), V{switched("bluetooth", "Headset")});
  EXPECT_EQ(capture->configuredDevice()->uid, "headset");

  // Chosen by name: a default change does not matter.
  stop();
  start({"Headset", ""});
  take();
  world.defaultInput = 40;
  apply();
  EXPECT_EQ(events(), V{});
}

TEST_F(Switching, AutomaticChoiceReopensOnAnOldDeviceNamedFirst) {
  boot();
  start({""});
  pump();
  onWorker([&] { capture->setCandidates({"USB Mic", ""}); });
  take();
  world.defaultInput = 41;
  apply();
  EXPECT_EQ(events(), V{switched("non-bluetooth", "USB Mic")});
  EXPECT_EQ(capture->configuredDevice()->uid, "usb");
  // Now held by name: the default moving again changes nothing.
  world.defaultInput = 42;
  apply();
  EXPECT_EQ(events(), V{});
}

TEST_F(Switching, NamedDeviceIgnoresUnrelatedChanges) {
  boot();
  start({"USB Mic"});
  pump();
  take();
  world.unplug("headset");
  world.mics.push_back({43, "dock", "Dock Mic"});
  world.defaultInput = 43;
  apply();
  EXPECT_EQ(take(), V{});
}

TEST_F(Switching, FailuresAfterTheLoss) {
  struct Row {
    const char* what;
    std::vector<std::string> initial;
    std::vector<std::string> later;  // via "candidates"
    std::vector<Mic> added;
    std::string line;
  };
  const std::vector<Row> rows = {
      {"empty list", {"USB Mic"}, {}, {}, "error unresolved"},
      {"ambiguous",
       {"USB Mic", "Twin"},
       {"USB Mic", "Twin"},
       {{50, "t1", "Twin"}, {51, "t2", "twin"}},
       "error unresolved"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    SetUp();
    for (const auto& m : row.added)
      world.mics.push_back(m);
    boot();
    start(row.initial);
    onWorker([&] { capture->setCandidates(row.later); });
    pump();
    take();
    world.unplug("usb");
    apply();
    EXPECT_EQ(events(), V{row.line});
    capture.reset();
  }
}

TEST_F(Switching, ClosedLidAndTheLidMicrophoneAsDefault) {
  boot();
  start({""});
  pump();
  take();
  // The lid closes and the default moves to the lid microphone: nothing to pick automatically.
  world.lidClosed = true;
  world.defaultInput = 42;
  apply();
  ASSERT_TRUE(waitFor("error lost"));

  // With another candidate, that one is taken.
  stop();
  world.lidClosed = false;
  world.defaultInput = 40;
  apply();
  start({"", "Headset"});
  take();
  world.lidClosed = true;
  world.defaultInput = 42;
  apply();
  EXPECT_EQ(events(), V{switched("bluetooth", "Headset")});
}

TEST_F(Switching, WarmDeviceRemovalIsSilentAndTheNextStartOpens) {
  boot();
  start({"USB Mic", ""});
  stop();
  take();
  world.unplug("usb");
  world.defaultInput = 41;
  apply();
  EXPECT_EQ(take(), V{});
  EXPECT_FALSE(capture->configuredDevice());
  start({"Headset"});
  EXPECT_EQ(events(), V{"opening bluetooth"});
}

TEST_F(Switching, ReplugUnderANewObjectReopens) {
  boot();
  start({"USB Mic"});
  pump();
  take();
  // Gone and back as another object before the worker heard of it.
  world.unplug("usb");
  world.mics.push_back({47, "usb", "USB Mic"});
  apply();
  EXPECT_EQ(events(), V{switched("non-bluetooth", "USB Mic")});
  EXPECT_EQ(capture->configuredDevice()->id, 47u);
  EXPECT_EQ(pump(), 1u);
}

// The sound server ends the unit's stream while its device stays listed (a server-side kill, a
// failed resume): the audio so far is flushed and the dictation goes on as if the device was
// lost; a dead unit is never reused, warm or not.
TEST_F(Switching, StreamEndedUnderTheUnitCountsAsItsDeviceLost) {
  world.mics = {{40, "usb-AppleUSBAudioEngine:0001", "USB Condenser Microphone"},
                {41, "bt-00:1B:66:AA:BB:CC", "Bluetooth Headset Microphone", "blue", 16000}};
  boot();
  start({"USB Condenser Microphone", "Bluetooth Headset Microphone"});
  pump(4800);  // 1600 output samples
  world.unitErrors["40"] = {{"running", 5}};
  apply();
  EXPECT_EQ(pump(), 0u);  // the unit stops at its next slice
  onWorker([] {});
  const auto [samples, other] = dictationOf(take());
  EXPECT_EQ(other,
            (V{"opening non-bluetooth", switched("bluetooth", "Bluetooth Headset Microphone")}));
  EXPECT_EQ(samples, 1440u);  // three full chunks; the rest stays pending for the next chunk
  EXPECT_EQ(pump(160), 1u);

  // The only device: one retry, then lost, and the next start opens the unit afresh.
  world.mics.pop_back();
  world.unitErrors = json::object();
  apply();
  stop();
  start({"USB Condenser Microphone"});
  pump();
  take();
  world.unitErrors["40"] = {{"running", 5}};
  apply();
  pump();
  ASSERT_TRUE(waitFor("error lost"));
  stop();
  world.unitErrors = json::object();
  apply();
  take();
  start({"USB Condenser Microphone"});
  pump();
  EXPECT_EQ(events(), (V{"opening non-bluetooth", "started non-bluetooth 48000 " +
                                                      base64Encode("USB Condenser Microphone")}));

  // Warm: nothing is said, and the next start opens the unit again.
  stop();
  world.unitErrors["40"] = {{"running", 5}};
  apply();
  pump();
  onWorker([] {});
  EXPECT_EQ(events(), V{"flushed"});
  world.unitErrors = json::object();
  apply();
  start({"USB Condenser Microphone"});
  pump();
  EXPECT_EQ(events(), (V{"opening non-bluetooth", "started non-bluetooth 48000 " +
                                                      base64Encode("USB Condenser Microphone")}));
}

// A sound-server restart: every device goes away and comes back as a new object under its old
// uid within the retry. The dictation goes back to the device it had, not to a worse one.
TEST_F(Switching, DeviceBackAfterAServerRestartIsTheSameDevice) {
  world.mics = {{40, "usb-AppleUSBAudioEngine:0001", "USB Condenser Microphone"},
                {41, "bt-00:1B:66:AA:BB:CC", "Bluetooth Headset Microphone", "blue", 16000}};
  boot();
  start({"USB Condenser Microphone", "Bluetooth Headset Microphone"});
  pump();
  take();
  const auto before = world.mics;
  world.mics.clear();
  apply();
  EXPECT_EQ(events(), V{});  // nothing yet: one retry later
  for (auto mic : before) {
    mic.id += 100;
    world.mics.push_back(mic);
  }
  desktop.load(world.toJson());
  ASSERT_TRUE(waitFor(switched("non-bluetooth", "USB Condenser Microphone")));
  onWorker([&] { EXPECT_EQ(capture->configuredDevice()->id, 140u); });
}

// A long dictation through 100 unplug/replug cycles and rate changes: every line well formed,
// one "switched" per switch, and not a sample lost or repeated around any of them.
TEST_F(Switching, Soak) {
  world.mics = {{40, "usb", "USB Mic"}, {41, "headset", "Headset", "blue", 16000}};
  boot();
  start({"USB Mic", "Headset"});

  std::uint64_t expected = 0;  // output samples the delivered audio must become
  std::uint64_t segment = 0;   // input frames since the converter was last flushed
  double rate = 48000;
  std::string active = "usb";
  auto endSegment = [&] {
    expected += static_cast<std::uint64_t>(std::floor(segment * 16000.0 / rate + 0.5));
    segment = 0;
  };
  auto feed = [&](std::uint32_t frames) {
    ASSERT_EQ(pump(frames), 1u);
    segment += frames;
  };
  int switches = 0;
  for (int i = 0; i < 100; ++i) {
    feed(static_cast<std::uint32_t>(rate / 100) + i);
    // Unplug the active device: the dictation moves to the other one.
    const std::string other = active == "usb" ? "headset" : "usb";
    Mic gone = *world.find(active);
    world.unplug(active);
    apply();
    endSegment();
    ++switches;
    active = other;
    rate = world.find(active)->rate;
    feed(static_cast<std::uint32_t>(rate / 50));
    // Plug it back in (no effect on the dictation), sometimes at another rate.
    if (i % 3 == 0) gone.rate = gone.rate == 48000 ? 44100 : 48000;
    world.mics.push_back(gone);
    apply();
    feed(static_cast<std::uint32_t>(rate / 100));
    // Every fifth round the active device changes its rate mid-dictation.
    if (i % 5 == 0) {
      world.find(active)->rate = rate == 16000 ? 32000 : 16000;
      apply();
      endSegment();
      rate = world.find(active)->rate;
      feed(static_cast<std::uint32_t>(rate / 100));
    }
  }
  stop();
  endSegment();

  const std::regex wellFormed(
      R"((pcm [A-Za-z0-9+/]+=*|level \d\.\d{4}|started \d+\.\d (bluetooth|non-bluetooth) \d+ [A-Za-z0-9+/]+=*|switched (bluetooth|non-bluetooth) [A-Za-z0-9+/]+=*|opening non-bluetooth|flushed))");
  std::uint64_t samples = 0;
  int switchedLines = 0;
  for (const auto& line : take()) {
    ASSERT_TRUE(std::regex_match(line, wellFormed)) << line;
    if (line.rfind("pcm ", 0) == 0) samples += pcmSamples(line).size();
    if (line.rfind("switched ", 0) == 0) ++switchedLines;
  }
  EXPECT_EQ(switchedLines, switches);
  EXPECT_EQ(samples, expected);
}

}  // namespace
}  // namespace orvix::mic::testing
