#include "remote_audio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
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
