#include "remote_audio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "orvix/common/base64.h"
#include "sim/sim_desktop.h"
#include "sim/sim_screen_capture.h"
#include "src/soxr_converter.h"

namespace orvix::remote {
namespace {

using nlohmann::json;

class RecordingOutput : public Output {
 public:
  void line(std::string_view text) override {
    std::lock_guard lock(mutex);
    lines.emplace_back(text);
  }
  void fail(std::string_view reason) override {
    std::lock_guard lock(mutex);
    lines.push_back(std::string(ERR_PREFIX) + std::string(reason));
  }
  void finish() override {
    std::lock_guard lock(mutex);
    finished = true;
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return lines;
  }

  std::mutex mutex;
  std::vector<std::string> lines;
  std::atomic<bool> finished{false};
};

std::vector<std::int16_t> samplesOf(const std::string& line) {
  const auto bytes = base64Decode(line);
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; bytes && i + 1 < bytes->size(); i += 2) {
    out.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>((*bytes)[i]) |
                                            (static_cast<std::uint8_t>((*bytes)[i + 1]) << 8)));
  }
  return out;
}

class RemoteAudioTest : public ::testing::Test {
 protected:
  void SetUp() override { desktop.screenCapture().setManualDelivery(true); }

  void boot(json systemOutput) {
    desktop.load({{"systemOutput", systemOutput}});
    remote = std::make_unique<RemoteAudio>(desktop.screenCapture(), converters, output);
    remote->run();
  }
  // One buffer of `frames` into the running stream, handled when this returns.
  void deliver(std::uint32_t frames) {
    desktop.screenCapture().deliver(frames);
    remote->sampleHandlerQueue().sync([] {});
  }
  // The decoded samples of every data line, and the other lines.
  std::vector<std::int16_t> audio(std::vector<std::string>* other = nullptr) {
    std::vector<std::int16_t> all;
    for (const auto& line : output.snapshot()) {
      if (line.size() == 10924) {
        auto s = samplesOf(line);
        EXPECT_EQ(s.size(), 4096u);
        all.insert(all.end(), s.begin(), s.end());
      } else if (other) {
        other->push_back(line);
      }
    }
    return all;
  }

  sim::SimDesktop desktop;
  audio::SoxrConverters converters;
  RecordingOutput output;
  std::unique_ptr<RemoteAudio> remote;
};

double rms(const std::vector<std::int16_t>& x, std::size_t from) {
  double sum = 0;
  for (std::size_t i = from; i < x.size(); ++i)
    sum += (x[i] / 32768.0) * (x[i] / 32768.0);
  return std::sqrt(sum / static_cast<double>(x.size() - from));
}

TEST_F(RemoteAudioTest, StartupFailures) {
  struct Row {
    json section;
    std::string line;
  };
  const std::vector<Row> rows = {
      {{{"contentError", "The user declined"}}, "permission_denied"},
      {{{"displays", json::array()}}, "no_display"},
      {{{"addOutputError", "no audio output, sorry"}}, "stream_error:no audio output, sorry"},
      {{{"startError", "Failed to start: busy"}}, "stream_error:Failed to start: busy"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    output.lines.clear();
    boot(row.section);
    EXPECT_EQ(output.snapshot(), std::vector<std::string>{std::string(ERR_PREFIX) + row.line});
    remote.reset();
  }
  desktop.load({{"systemOutput", {{"supported", false}}}});
  RemoteAudio unsupported(desktop.screenCapture(), converters, output);
  EXPECT_FALSE(unsupported.supported());
}

TEST_F(RemoteAudioTest, ReadyAfterTheFirstConvertedAudioThenWholeChunks) {
  boot({{"rate", 48000}, {"channels", 2}, {"signal", {{"toneHz", 440}, {"amplitude", 0.5}}}});
  EXPECT_EQ(output.snapshot(), std::vector<std::string>{});  // nothing before any audio
  deliver(960);
  EXPECT_EQ(output.snapshot(), std::vector<std::string>{READY});
  // 20 ms buffers: 320 samples each; the first chunk needs about 13 of them.
  for (int i = 0; i < 12; ++i)
    deliver(960);
  EXPECT_EQ(output.snapshot().size(), 1u);
  for (int i = 0; i < 60; ++i)
    deliver(960);
  std::vector<std::string> other;
  const auto x = audio(&other);
  EXPECT_EQ(other, std::vector<std::string>{READY});
  EXPECT_EQ(x.size() % 4096, 0u);
  EXPECT_GE(x.size(), 4u * 4096);
  EXPECT_NEAR(rms(x, 4096), 0.5 / std::sqrt(2.0), 0.005);
}

TEST_F(RemoteAudioTest, ChannelsAreAveraged) {
  boot({{"rate", 48000},
        {"channels", 2},
        {"channelSignals",
         json::array({{{"toneHz", 1000}, {"amplitude", 0.5}}, {{"amplitude", 0}}})}});
  for (int i = 0; i < 100; ++i)
    deliver(960);
  const auto x = audio();
  ASSERT_GE(x.size(), 8192u);
  // A participant panned hard left is kept, at half the level.
  EXPECT_NEAR(rms(x, 4096), 0.25 / std::sqrt(2.0), 0.005);
}

TEST_F(RemoteAudioTest, FormatChangeKeepsPendingSamples) {
  boot({{"rate", 48000}, {"channels", 2}, {"signal", {{"toneHz", 500}, {"amplitude", 0.5}}}});
  for (int i = 0; i < 10; ++i)
    deliver(960);  // about 3000 samples pending, no chunk yet
  EXPECT_EQ(audio().size(), 0u);
  desktop.load({{"systemOutput",
                 {{"rate", 44100},
                  {"channels", 1},
                  {"format", "int16"},
                  {"signal", {{"toneHz", 500}, {"amplitude", 0.5}}}}}});
  for (int i = 0; i < 10; ++i)
    deliver(882);
  // The samples from before the change went out first: one chunk already.
  const auto x = audio();
  ASSERT_EQ(x.size(), 4096u);
  // A continuous 500 Hz tone: no silent gap where the formats meet.
  std::size_t longestQuiet = 0, quiet = 0;
  for (std::size_t i = 800; i < x.size(); ++i) {
    quiet = std::abs(x[i]) < 200 ? quiet + 1 : 0;
    longestQuiet = std::max(longestQuiet, quiet);
  }
  EXPECT_LT(longestQuiet, 20u);
}

// Places where a tone of `hz` at `amplitude` (peak, 0..1) in [from, to) stops following its own
// course: every sample of a sine is 2 cos(w) times the one before minus the one before that, so a
// lost or repeated stretch, or a glitch, leaves a residual; disturbed samples closer than 80
// samples count as one place.
int phaseBreaks(const std::vector<std::int16_t>& x, std::size_t from, std::size_t to, double hz,
                double amplitude) {
  const double c = 2 * std::cos(2 * M_PI * hz / 16000);
  const double limit = 0.02 * amplitude * 32768;
  int breaks = 0;
  std::optional<std::size_t> last;
  for (std::size_t n = std::max<std::size_t>(from, 1); n + 1 < std::min(to, x.size()); ++n) {
    if (std::abs(x[n + 1] - c * x[n] + x[n - 1]) <= limit) continue;
    if (!last || n - *last > 80) ++breaks;
    last = n;
  }
  return breaks;
}

// How the stream cuts the audio into buffers.
enum class Cut { Every10ms, Every1ms, Bursts100ms, Random };

struct Segment {
  double rate;
  std::uint32_t channels;
  double seconds;
  Cut cut;
  const char* format = "float32";
  bool interleaved = false;
};

// Output frames a flushed stream of `frames` input frames at `rate` gives.
std::size_t flushedLength(std::size_t frames, double rate) {
  return static_cast<std::size_t>(std::floor(static_cast<double>(frames) * 16000 / rate + 0.5));
}

// Output frames a running converter gives for `frames` input frames at `rate` handed over at once.
std::size_t runningLength(std::size_t frames, double rate) {
  const audio::AudioFormat in{audio::CommonFormat::Float32, rate, 1, true};
  const audio::AudioFormat out{audio::CommonFormat::Int16, 16000, 1, true};
  auto converter = audio::SoxrConverter::create(in, out);
  auto input = audio::PCMBuffer::make(in, static_cast<std::uint32_t>(frames));
  auto output = audio::PCMBuffer::make(out, 4096);
  input->setFrameLength(static_cast<std::uint32_t>(frames));
  std::size_t length = 0;
  audio::convertBlock(*converter, input.get(), false, *output,
                      [&](const audio::PCMBuffer& b) { length += b.frameLength(); });
  return length;
}

class ConverterPathTest : public RemoteAudioTest {
 protected:
  static constexpr double kToneHz = 437;  // no whole number of periods in 1, 10, 20 or 100 ms
  static constexpr double kAmplitude = 0.5;

  // Delivers one segment of a steady tone; answers the frames delivered.
  std::size_t play(const Segment& s, std::mt19937& random) {
    desktop.load({{"systemOutput",
                   {{"rate", s.rate},
                    {"channels", s.channels},
                    {"format", s.format},
                    {"interleaved", s.interleaved},
                    {"signal", {{"toneHz", kToneHz}, {"amplitude", kAmplitude}}}}}});
    const auto total = static_cast<std::size_t>(s.rate * s.seconds);
    const auto per = [&](double ms) {
      return std::max<std::uint32_t>(1,
                                     static_cast<std::uint32_t>(std::lround(s.rate * ms / 1000)));
    };
    std::uniform_int_distribution<std::uint32_t> randomSize(1, per(60));
    std::size_t sent = 0;
    while (sent < total) {
      std::uint32_t frames = s.cut == Cut::Every10ms  ? per(10)
                             : s.cut == Cut::Every1ms ? per(1)
                             : s.cut == Cut::Random   ? randomSize(random)
                                                      : per(100);
      frames = static_cast<std::uint32_t>(std::min<std::size_t>(frames, total - sent));
      if (s.cut == Cut::Bursts100ms) {
        // A burst: ten buffers handed over back to back, handled together.
        desktop.screenCapture().deliver(frames);
      } else {
        deliver(frames);
      }
      sent += frames;
    }
    remote->sampleHandlerQueue().sync([] {});
    return sent;
  }
  // Samples written plus those still pending.
  std::size_t produced() { return audio().size() + remote->capture().pendingSamples(); }
};

TEST_F(ConverterPathTest, EveryDeliveredFrameComesOutOnceWithItsPhase) {
  const std::vector<double> rates = {8000, 11025, 16000, 22050, 44100, 48000, 96000, 192000};
  const std::vector<std::uint32_t> channelCounts = {1, 2, 6};
  const std::vector<Cut> cuts = {Cut::Every10ms, Cut::Every1ms, Cut::Bursts100ms, Cut::Random};
  std::vector<std::vector<Segment>> rows;
  int k = 0;
  for (const double rate : rates) {
    for (const auto channels : channelCounts) {
      for (const Cut cut : cuts) {
        const bool int16 = k % 5 == 1;
        rows.push_back({{rate, channels, 0.6, cut, int16 ? "int16" : "float32", k % 2 == 0}});
        ++k;
      }
    }
  }
  // Format changes in mid-stream: each segment's converter is flushed into the output before the
  // next one starts.
  rows.push_back({{48000, 2, 0.7, Cut::Every10ms},
                  {44100, 1, 0.5, Cut::Random, "int16"},
                  {96000, 6, 0.4, Cut::Every1ms, "float32", true},
                  {8000, 2, 0.5, Cut::Bursts100ms}});
  rows.push_back({{192000, 6, 0.3, Cut::Random}, {16000, 1, 0.3, Cut::Every1ms}});

  std::mt19937 random(20240611);
  std::size_t worstDelay = 0;
  for (const auto& row : rows) {
    std::string name;
    for (const auto& s : row) {
      name += std::to_string(static_cast<int>(s.rate)) + "Hz/" + std::to_string(s.channels) +
              "ch/" + s.format + (s.interleaved ? "/interleaved" : "") + "/cut" +
              std::to_string(static_cast<int>(s.cut)) + " ";
    }
    SCOPED_TRACE(name);
    output.lines.clear();
    remote.reset();
    boot({{"rate", row[0].rate}, {"channels", row[0].channels}});

    std::size_t flushed = 0;  // output of the segments already flushed
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // each segment's output
    for (std::size_t i = 0; i < row.size(); ++i) {
      const std::size_t frames = play(row[i], random);
      const std::size_t length = flushedLength(frames, row[i].rate);
      // Still running: everything but the converter's delay is out, as much as a converter of
      // its own given the whole segment at once makes of it.
      const std::size_t now = produced();
      ASSERT_LE(now, flushed + length);
      worstDelay = std::max(worstDelay, flushed + length - now);
      EXPECT_EQ(now, flushed + runningLength(frames, row[i].rate));
      spans.emplace_back(flushed, flushed + length);
      flushed += length;
    }
    // Another format (16 kHz mono, which the converter copies) flushes the last segment.
    desktop.load({{"systemOutput", {{"rate", 16000}, {"channels", 1}}}});
    deliver(160);
    EXPECT_EQ(produced(), flushed + 160);

    const auto x = audio();
    std::vector<std::string> other;
    audio(&other);
    EXPECT_EQ(other, std::vector<std::string>{READY});
    for (const auto& [from, to] : spans) {
      if (to > x.size()) break;  // not written yet: the last chunk is pending
      // Each segment starts and ends abruptly: leave the filter's ringing out.
      EXPECT_EQ(phaseBreaks(x, from + 100, to - 100, kToneHz, kAmplitude), 0)
          << "output samples " << from << " to " << to;
    }
  }
  std::printf("largest converter delay seen: %zu output samples\n", worstDelay);
}

TEST_F(RemoteAudioTest, StreamErrorAndStop) {
  boot({{"rate", 48000}, {"channels", 2}});
  deliver(960);
  desktop.load(
      {{"systemOutput", {{"rate", 48000}, {"channels", 2}, {"streamError", "gone away"}}}});
  for (int i = 0; i < 2000 && output.snapshot().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(output.snapshot(),
            (std::vector<std::string>{READY, std::string(ERR_PREFIX) + "stream_error:gone away"}));
  remote.reset();

  output.lines.clear();
  boot({{"rate", 48000}, {"channels", 2}, {"stopError", "cannot stop now"}});
  remote->stop();
  for (int i = 0; i < 2000 && output.snapshot().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(output.snapshot(),
            std::vector<std::string>{std::string(ERR_PREFIX) + "stop_failed:cannot stop now"});
  remote.reset();

  output.lines.clear();
  boot({{"rate", 48000}, {"channels", 2}});
  remote->stop();
  for (int i = 0; i < 2000 && !output.finished; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(output.finished);
  EXPECT_EQ(output.snapshot(), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvix::remote
