#include <gtest/gtest.h>

#include <numbers>
#include <random>
#include <regex>

#include "capture_fixture.h"
#include "protocol.h"

namespace orvix::mic::testing {
namespace {

using V = std::vector<std::string>;

const std::string kUsbName64 = base64Encode("USB Mic");

class Capture : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    world.mics = {{40, "usb", "USB Mic"}, {41, "headset", "Headset", "blue", 16000}};
    world.defaultInput = 40;
  }
};

TEST_F(Capture, ColdThenWarmDictation) {
  boot();
  start({"USB Mic"});
  EXPECT_EQ(events(), V{"opening non-bluetooth"});
  EXPECT_TRUE(capture->running());
  pump();
  const auto lines = take();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::regex_match(lines[0],
                               std::regex(R"(started \d+\.\d non-bluetooth 48000 )" + kUsbName64)))
      << lines[0];
  stop();
  EXPECT_EQ(events().back(), "flushed");
  EXPECT_TRUE(capture->running());  // warm

  // Same device, same rate: no "opening", and audio captured while warm is never sent.
  pump(4800);
  start({"USB Mic"});
  EXPECT_EQ(events(), V{});
  pump(480);
  stop();
  const auto second = take();
  std::size_t samples = 0;
  for (const auto& line : second)
    if (line.rfind("pcm ", 0) == 0) samples += pcmSamples(line).size();
  EXPECT_EQ(samples, 160u);  // 480 frames at 48 kHz, nothing of the 4800 before the start
  EXPECT_EQ(second.back(), "flushed");
  EXPECT_EQ(second.front().rfind("started ", 0), 0u);
}

TEST_F(Capture, ThousandSamplesInChunksOf480) {
  for (double rate : {16000.0, 48000.0}) {
    SCOPED_TRACE(rate);
    world.mics = {{40, "usb", "USB Mic", "usb ", rate}};
    boot(480);
    start({""});
    // 1000 output samples' worth, in slices of 10 ms.
    const auto frames = static_cast<std::uint32_t>(rate / 100);
    for (int i = 0; i < 6; ++i)
      pump(frames);
    pump(static_cast<std::uint32_t>(rate / 16000 * 40));
    stop();
    std::vector<std::size_t> pcm;
    int levels = 0;
    for (const auto& line : take()) {
      if (line.rfind("pcm ", 0) == 0) pcm.push_back(pcmSamples(line).size());
      if (line.rfind("level ", 0) == 0) ++levels;
    }
    EXPECT_EQ(pcm, (std::vector<std::size_t>{480, 480, 40}));
    EXPECT_EQ(levels, 1);
    capture.reset();
  }
}

TEST_F(Capture, ToneArrivesAt16kHzWithItsLevel) {
  world.mics = {{40, "usb", "USB Mic", "usb ", 44100, 440, 0.25}};
  boot();
  start({"USB Mic"});
  for (int i = 0; i < 100; ++i)
    pump(441);
  stop();
  std::vector<double> x;
  std::vector<double> levels;
  for (const auto& line : take()) {
    if (line.rfind("pcm ", 0) == 0)
      for (auto s : pcmSamples(line))
        x.push_back(s / 32768.0);
    if (line.rfind("level ", 0) == 0) levels.push_back(std::stod(line.substr(6)));
  }
  ASSERT_EQ(x.size(), 16000u);  // one second, exactly
  // Level of the tone once the resampler has settled: 0.25 / sqrt(2).
  for (std::size_t i = 2; i < levels.size(); ++i)
    EXPECT_NEAR(levels[i], 0.25 / std::sqrt(2.0), 0.002);
  // Goertzel at 440 Hz over the second half against the neighbouring 500 Hz.
  auto power = [&](double hz) {
    const double w = 2 * std::numbers::pi * hz / 16000;
    double s1 = 0, s2 = 0;
    for (std::size_t i = 8000; i < 16000; ++i) {
      const double s = x[i] + 2 * std::cos(w) * s1 - s2;
      s2 = s1;
      s1 = s;
    }
    return s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
  };
  EXPECT_GT(power(440), 1e6 * power(500));
}

// Every device rate, delivered in 10 ms or 1 ms slices drained one at a time, in bursts of 100 ms
// drained at once, or in random slices drained now and then: the dictation holds exactly the
// samples the length rule gives for what was delivered, and its tone never breaks phase.
TEST_F(Capture, EveryRateAndDrainPatternKeepsEverySample) {
  const double rates[] = {8000,  11025, 16000, 22050, 24000, 32000,
                          44100, 48000, 88200, 96000, 192000};
  struct Pattern {
    const char* name;
    double sliceSeconds;  // 0: random slices of up to 40 ms
    int slicesPerDrain;   // 0: a random number, 1 to 5
  };
  const Pattern patterns[] = {
      {"10ms", 0.010, 1}, {"1ms", 0.001, 1}, {"100ms bursts", 0.010, 10}, {"random", 0, 0}};
  for (double rate : rates) {
    for (const Pattern& pattern : patterns) {
      SCOPED_TRACE(::testing::Message() << rate << " Hz, " << pattern.name);
      world.mics = {
          {40, "usb-AppleUSBAudioEngine:0001", "USB Condenser Microphone", "usb ", rate, 440, 0.5}};
      world.defaultInput = 40;
      boot(480);
      start({""});
      std::mt19937 gen(static_cast<unsigned>(rate));
      std::uniform_int_distribution<std::uint32_t> sliceSize(
          1, static_cast<std::uint32_t>(rate * 0.04));
      std::uniform_int_distribution<int> burst(1, 5);
      std::uint64_t delivered = 0;
      while (delivered < static_cast<std::uint64_t>(rate * 0.6)) {
        const int slices = pattern.slicesPerDrain ? pattern.slicesPerDrain : burst(gen);
        for (int i = 0; i < slices; ++i) {
          const std::uint32_t frames = pattern.sliceSeconds > 0
                                           ? static_cast<std::uint32_t>(rate * pattern.sliceSeconds)
                                           : sliceSize(gen);
          ASSERT_EQ(desktop.audioComponents().deliver(frames), 1u);
          delivered += frames;
        }
        onWorker([&] { capture->drain(); });
      }
      stop();
      std::vector<std::int16_t> samples;
      for (const auto& line : take()) {
        if (line.rfind("pcm ", 0) != 0) continue;
        const auto chunk = pcmSamples(line);
        samples.insert(samples.end(), chunk.begin(), chunk.end());
      }
      EXPECT_EQ(samples.size(),
                static_cast<std::size_t>(std::floor(delivered * 16000.0 / rate + 0.5)));
      EXPECT_EQ(phaseBreaks(samples, 440, 16000, 0.5, 160), std::vector<std::size_t>{});
      capture.reset();
      lines.clear();
      taken = 0;
    }
  }
}

// The phase check itself: a block lost or given twice in a clean tone is a break.
TEST(PhaseBreaks, SeeALostAndARepeatedBlock) {
  std::vector<std::int16_t> tone(16000);
  for (std::size_t n = 0; n < tone.size(); ++n)
    tone[n] = static_cast<std::int16_t>(16384 * std::sin(2 * std::numbers::pi * 440 * n / 16000.0));
  EXPECT_TRUE(phaseBreaks(tone, 440, 16000, 0.5, 0).empty());
  auto lost = tone;
  lost.erase(lost.begin() + 8000, lost.begin() + 8160);
  EXPECT_EQ(phaseBreaks(lost, 440, 16000, 0.5, 0).size(), 1u);
  auto repeated = tone;
  repeated.insert(repeated.begin() + 8160, tone.begin() + 8000, tone.begin() + 8160);
  EXPECT_EQ(phaseBreaks(repeated, 440, 16000, 0.5, 0).size(), 1u);
}

TEST_F(Capture, QuantisationAndLevels) {
  boot(8);
  onWorker([&] {
    for (float x : {1.0f, -1.0f, 0.5f, -0.5f, std::nanf(""), 2.0f, -3.0f, 0.0f})
      capture->append(x);
  });
  auto lines = take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(pcmSamples(lines[0]),
            (std::vector<std::int16_t>{32767, -32768, 16383, -16384, 32767, 32767, -32768, 0}));

  // A level window of 512: 504 more zeros and nothing is reported ...
  onWorker([&] {
    for (int i = 0; i < 503; ++i)
      capture->append(0.0f);
  });
  for (const auto& line : take())
    EXPECT_EQ(line.rfind("pcm ", 0), 0u);
  // ... the 512th sample (a NaN counting as 1.0) completes it, and the level comes before the
  // chunk that is due on the same sample.
  onWorker([&] { capture->append(std::nanf("")); });
  lines = take();
  ASSERT_EQ(lines.size(), 2u);
  // 1, 1, .25, .25, 1, 1, 1 and the NaN: 6.5 / 512.
  char expected[32];
  std::snprintf(expected, sizeof expected, "level %.4f", std::sqrt(6.5 / 512));
  EXPECT_EQ(lines[0], expected);
  EXPECT_EQ(lines[1].rfind("pcm ", 0), 0u);
}

TEST_F(Capture, StartTwiceResetsTheDictation) {
  boot();
  start({"USB Mic"});
  pump(4800);
  start({"USB Mic"});
  pump(480);
  stop();
  const V seen = events();
  EXPECT_EQ(seen, (V{"opening non-bluetooth", "started non-bluetooth 48000 " + kUsbName64,
                     "started non-bluetooth 48000 " + kUsbName64, "flushed"}));
}

TEST_F(Capture, StopWithoutAudioAndReleaseTwice) {
  boot();
  stop();
  EXPECT_EQ(events(), V{"flushed"});
  start({"USB Mic"});
  stop();  // no audio delivered yet: no "started"
  EXPECT_EQ(events(), (V{"opening non-bluetooth", "flushed"}));
  release();
  release();
  EXPECT_EQ(events(), (V{"released", "released"}));
  EXPECT_FALSE(capture->running());
  start({"USB Mic"});
  EXPECT_EQ(events(), V{"opening non-bluetooth"});
}

TEST_F(Capture, ReleaseDuringDictationDropsThePartialChunk) {
  boot();
  start({"USB Mic"});
  pump(4800);  // 1600 output samples: three chunks and a partial one
  take();
  release();
  EXPECT_EQ(take(), V{"released"});
  EXPECT_FALSE(capture->recording());
  start({"USB Mic"});
  pump(480);
  stop();
  std::size_t samples = 0;
  for (const auto& line : take())
    if (line.rfind("pcm ", 0) == 0) samples += pcmSamples(line).size();
  EXPECT_EQ(samples, 160u);  // nothing left over from the released dictation
}

TEST_F(Capture, FailedStarts) {
  struct Row {
    const char* what;
    std::string authorization;
    std::vector<std::string> candidates;
    std::string line;
  };
  const std::vector<Row> rows = {
      {"not determined", "notDetermined", {"USB Mic"}, "error permission_undetermined"},
      {"denied", "denied", {"USB Mic"}, "error permission_denied"},
      {"restricted", "restricted", {"USB Mic"}, "error permission_denied"},
      {"named but absent", "authorized", {"Gone", "USB Mic"}, "error unresolved"},
      {"empty list", "authorized", {}, "error no_device"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    world.authorization = "authorized";
    boot();
    // While warm, a failed start lets the microphone go.
    start({"USB Mic"});
    stop();
    take();
    world.authorization = row.authorization;
    apply();
    start(row.candidates);
    EXPECT_EQ(events(), V{row.line});
    EXPECT_FALSE(capture->running());
    capture.reset();
  }
}

TEST_F(Capture, FailedStartDuringADictationLeavesItRunning) {
  boot();
  start({"USB Mic"});
  pump();
  start({"Nobody"});
  EXPECT_EQ(events(), (V{"opening non-bluetooth", "started non-bluetooth 48000 " + kUsbName64,
                         "error unresolved"}));
  EXPECT_TRUE(capture->running());
  EXPECT_TRUE(capture->recording());
  EXPECT_EQ(pump(), 1u);
}

TEST_F(Capture, UnitThatCannotOpen) {
  world.unitErrors = {{"40", {{"start", 3}}}};
  boot();
  start({"USB Mic"});
  EXPECT_EQ(events(), (V{"opening non-bluetooth", "error open_failed:3"}));
  EXPECT_FALSE(capture->recording());
  stop();
  EXPECT_EQ(events(), V{"flushed"});

  // A device whose format has no rate: the engine's own failure.
  capture.reset();
  world.unitErrors = json::object();
  world.find("usb")->rate = 0;
  boot();
  start({"USB Mic"});
  EXPECT_EQ(events(), (V{"opening non-bluetooth", "error open_failed:-1"}));
}

TEST_F(Capture, NoUnitComponent) {
  desktop.load({{"microphone", {{"unitAvailable", false}}}});
  MicCapture engine({desktop.audio(), desktop.audioComponents(), converters,
                     desktop.captureAuthorization(), desktop.powerRegistry()},
                    480, [](std::string_view) {});
  EXPECT_EQ(engine.createUnit(), -1);
  desktop.load({{"microphone", {{"instanceError", -50}}}});
  EXPECT_EQ(engine.createUnit(), -50);
}

TEST_F(Capture, RateChangeWhileWarmReopensAtTheNextStart) {
  boot();
  start({"USB Mic"});
  stop();
  take();
  world.find("usb")->rate = 44100;
  apply();
  EXPECT_EQ(take(), V{});
  EXPECT_EQ(capture->deviceRate(), 48000);
  start({"USB Mic"});
  pump(441);
  EXPECT_EQ(events(), (V{"opening non-bluetooth", "started non-bluetooth 44100 " + kUsbName64}));
}

TEST_F(Capture, RateChangeDuringADictationContinuesSilently) {
  // Names longer than a short-string buffer: a stored device that dangles shows as garbage here.
  const std::string uid = "AppleUSBAudioEngine:Rode:NT-USB:0001:1";
  const std::string name = "Studio USB Microphone (NT-USB Mini)";
  world.mics = {{40, uid, name}};
  boot();
  start({name});
  for (int i = 0; i < 10; ++i)
    pump(480);  // 1600 output samples
  world.find(uid)->rate = 44100;
  apply();
  EXPECT_EQ(capture->deviceRate(), 44100);
  onWorker([&] {
    ASSERT_TRUE(capture->configuredDevice());
    EXPECT_EQ(capture->configuredDevice()->uid, uid);
    EXPECT_EQ(capture->configuredDevice()->name, name);
  });
  for (int i = 0; i < 5; ++i)
    pump(441);
  // Another device arriving is no reason to leave the configured one.
  world.mics.push_back({41, "headset", "Headset", "blue", 16000});
  apply();
  for (int i = 0; i < 5; ++i)
    pump(441);  // 1600 more in all
  stop();
  const auto [samples, other] = dictationOf(take());
  EXPECT_EQ(other, (V{"opening non-bluetooth", "flushed"}));
  EXPECT_EQ(samples, 3200u);
}

}  // namespace
}  // namespace orvix::mic::testing
