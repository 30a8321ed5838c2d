#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <mutex>
#include <numbers>
#include <thread>

#include <nlohmann/json.hpp>

#include "orvix/common/serial_queue.h"
#include "orvix/platform/audio_convert.h"
#include "orvix/platform/screen_capture.h"
#include "sim/sim_desktop.h"
#include "sim/sim_screen_capture.h"

namespace orvix::screencap {
namespace {

using audio::AudioFormat;
using audio::CommonFormat;
using nlohmann::json;

// Records every output and delegate call, copying the data while it is valid.
struct Recorder : StreamOutput, StreamDelegate {
  struct Received {
    StreamOutputType type;
    audio::StreamBasicDescription format;
    std::uint32_t frames;
    std::vector<std::uint32_t> channels;  // per buffer
    std::vector<std::vector<std::uint8_t>> bytes;
  };

  void didOutputSampleBuffer(const AudioSampleBuffer& buffer, StreamOutputType type) override {
    Received r{
        type, buffer.format.value_or(audio::StreamBasicDescription{}), buffer.numberFrames, {}, {}};
    for (const auto& b : buffer.buffers) {
      r.channels.push_back(b.numberChannels);
      const auto* data = static_cast<const std::uint8_t*>(b.data);
      r.bytes.emplace_back(data, data + b.dataByteSize);
    }
    std::lock_guard lock(mutex);
    received.push_back(std::move(r));
  }
  void didStopWithError(const std::string& description) override {
    std::lock_guard lock(mutex);
    errors.push_back(description);
  }

  std::size_t count() {
    std::lock_guard lock(mutex);
    return received.size();
  }

  std::mutex mutex;
  std::vector<Received> received;
  std::vector<std::string> errors;
};

std::vector<float> floats(const std::vector<std::uint8_t>& bytes) {
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

std::vector<std::int16_t> int16s(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

double tone(double hz, double amplitude, double rate, std::size_t n) {
  return amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(n) / rate);
}

class SimScreenCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override { capture().setManualDelivery(true); }

  sim::SimScreenCapture& capture() { return desktop.screenCapture(); }
  void load(const json& systemOutput) { desktop.load({{"systemOutput", systemOutput}}); }

  // Runs one call that finishes through a completion and waits for it.
  static std::optional<std::string> await(const std::function<void(Completion)>& call) {
    auto done = std::make_shared<std::promise<std::optional<std::string>>>();
    auto answer = done->get_future();
    call([done](std::optional<std::string> error) { done->set_value(error); });
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      return "no completion";
    return answer.get();
  }

  // Waits for every completion and delegate call posted so far (they share one queue).
  void flushCompletions() {
    std::promise<void> done;
    capture().getShareableContent([&](auto, auto) { done.set_value(); });
    done.get_future().wait();
  }

  std::unique_ptr<CaptureStream> makeStream(DisplayID display = 1) {
    StreamConfiguration configuration;
    configuration.capturesAudio = true;
    return capture().makeStream(display, configuration, recorder);
  }

  // A stream with an audio and a screen output, started.
  std::unique_ptr<CaptureStream> startedStream() {
    auto stream = makeStream();
    EXPECT_EQ(stream->addStreamOutput(recorder, StreamOutputType::Audio, samples), std::nullopt);
    EXPECT_EQ(stream->addStreamOutput(recorder, StreamOutputType::Screen, samples), std::nullopt);
    EXPECT_EQ(await([&](Completion c) { stream->startCapture(std::move(c)); }), std::nullopt);
    return stream;
  }

  std::vector<Recorder::Received> received() {
    samples.sync([] {});
    std::lock_guard lock(recorder.mutex);
    return recorder.received;
  }

  sim::SimDesktop desktop;
  SerialQueue samples{"samples"};
  Recorder recorder;
};

TEST_F(SimScreenCaptureTest, SupportAndShareableContent) {
  struct Case {
    json section;
    bool supported;
    std::optional<std::vector<DisplayID>> displays;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {nullptr, true, std::vector<DisplayID>{1}, std::nullopt},
      {{{"displays", {1, 2}}}, true, std::vector<DisplayID>{1, 2}, std::nullopt},
      {{{"displays", json::array()}}, true, std::vector<DisplayID>{}, std::nullopt},
      {{{"contentError", "The user declined TCCs"}}, true, std::nullopt, "The user declined TCCs"},
      {{{"supported", false}},
       false,
       std::nullopt,
       "screen capture is not supported on this system"},
  };
  for (const auto& c : cases) {
    load(c.section);
    EXPECT_EQ(capture().isSupported(), c.supported) << c.section.dump();
    std::promise<std::pair<std::optional<ShareableContent>, std::optional<std::string>>> answer;
    capture().getShareableContent([&](auto content, auto error) {
      answer.set_value({content, error});
    });
    const auto [content, error] = answer.get_future().get();
    EXPECT_EQ(error, c.error) << c.section.dump();
    ASSERT_EQ(content.has_value(), c.displays.has_value()) << c.section.dump();
    if (content) {
      EXPECT_EQ(content->displays, *c.displays);
    }
  }
}

TEST_F(SimScreenCaptureTest, CallErrors) {
  load({{"addOutputError", "no output"}});
  auto stream = makeStream();
  EXPECT_EQ(stream->addStreamOutput(recorder, StreamOutputType::Audio, samples), "no output");

  load({{"startError", "start failed"}});
  EXPECT_EQ(await([&](Completion c) { stream->startCapture(std::move(c)); }), "start failed");
  load(nullptr);
  auto elsewhere = makeStream(7);
  EXPECT_EQ(await([&](Completion c) { elsewhere->startCapture(std::move(c)); }),
            "display 7 is not available");

  // A failed stop leaves the stream running.
  stream = startedStream();
  EXPECT_EQ(await([&](Completion c) { stream->startCapture(std::move(c)); }),
            "the stream is already running");
  load({{"stopError", "stop failed"}});
  EXPECT_EQ(await([&](Completion c) { stream->stopCapture(std::move(c)); }), "stop failed");
  EXPECT_EQ(capture().deliver(), 1u);
  EXPECT_EQ(received().size(), 1u);
}

TEST_F(SimScreenCaptureTest, DeliversEachFormat) {
  struct Case {
    json section;
    AudioFormat format;
    std::uint32_t frames;
    std::vector<std::pair<double, double>> tones;  // per channel: Hz, amplitude
  };
  const Case cases[] = {
      {json::object(), {CommonFormat::Float32, 48000, 2, false}, 960, {{0, 0}, {0, 0}}},
      {{{"rate", 16000},
        {"channels", 1},
        {"format", "int16"},
        {"interleaved", true},
        {"bufferFrames", 160},
        {"signal", {{"toneHz", 1000}, {"amplitude", 0.5}}}},
       {CommonFormat::Int16, 16000, 1, true},
       160,
       {{1000, 0.5}}},
      {{{"interleaved", true},
        {"channelSignals", {{{"toneHz", 440}, {"amplitude", 0.25}}, {{"amplitude", 0}}}}},
       {CommonFormat::Float32, 48000, 2, true},
       960,
       {{440, 0.25}, {0, 0}}},
      {{{"channels", 3}, {"signal", {{"toneHz", 300}}}},
       {CommonFormat::Float32, 48000, 3, false},
       960,
       {{300, 0.5}, {300, 0.5}, {300, 0.5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section.dump());
    load(c.section);
    {
      std::lock_guard lock(recorder.mutex);
      recorder.received.clear();
    }
    auto stream = startedStream();
    EXPECT_EQ(capture().deliver(), 1u);
    EXPECT_EQ(capture().deliver(), 1u);
    const auto got = received();
    ASSERT_EQ(got.size(), 2u);  // the screen output gets nothing

    const std::uint32_t channels = c.format.channelCount;
    std::vector<std::vector<double>> heard(channels);  // both buffers, per channel
    for (const auto& r : got) {
      EXPECT_EQ(r.type, StreamOutputType::Audio);
      EXPECT_EQ(AudioFormat::fromStreamDescription(r.format), c.format);
      EXPECT_EQ(r.frames, c.frames);
      ASSERT_EQ(r.bytes.size(), c.format.interleaved ? 1u : channels);
      for (std::size_t b = 0; b < r.bytes.size(); ++b) {
        EXPECT_EQ(r.channels[b], c.format.interleaved ? channels : 1u);
        std::vector<double> values;
        if (c.format.commonFormat == CommonFormat::Float32) {
          for (float v : floats(r.bytes[b]))
            values.push_back(v);
        } else {
          for (std::int16_t v : int16s(r.bytes[b]))
            values.push_back(v / 32767.0);
        }
        ASSERT_EQ(values.size(), std::size_t{c.frames} * r.channels[b]);
        for (std::size_t i = 0; i < values.size(); ++i) {
          const std::size_t ch = c.format.interleaved ? i % channels : b;
          heard[ch].push_back(values[i]);
        }
      }
    }
    for (std::uint32_t ch = 0; ch < channels; ++ch) {
      const auto [hz, amplitude] = c.tones[ch];
      for (std::size_t n = 0; n < heard[ch].size(); ++n)
        ASSERT_NEAR(heard[ch][n], tone(hz, amplitude, c.format.sampleRate, n), 1e-4)
            << "channel " << ch << " frame " << n;
    }
    EXPECT_EQ(await([&](Completion done) { stream->stopCapture(std::move(done)); }), std::nullopt);
  }
}

TEST_F(SimScreenCaptureTest, FormatChangeWhileRunning) {
  load({{"signal", {{"toneHz", 440}}}});
  auto stream = startedStream();
  EXPECT_EQ(capture().deliver(), 1u);
  load({{"rate", 16000}, {"channels", 1}, {"format", "int16"}, {"signal", {{"toneHz", 440}}}});
  EXPECT_EQ(capture().deliver(), 1u);
  EXPECT_EQ(capture().deliver(80), 1u);
  const auto got = received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(AudioFormat::fromStreamDescription(got[0].format),
            (AudioFormat{CommonFormat::Float32, 48000, 2, false}));
  EXPECT_EQ(AudioFormat::fromStreamDescription(got[1].format),
            (AudioFormat{CommonFormat::Int16, 16000, 1, false}));
  EXPECT_EQ(got[1].frames, 320u);
  EXPECT_EQ(got[2].frames, 80u);
  EXPECT_EQ(got[2].bytes.at(0).size(), 160u);
}

TEST_F(SimScreenCaptureTest, StreamErrorStopsTheStreamOnce) {
  auto stream = startedStream();
  load({{"streamError", "The stream was interrupted"}});
  EXPECT_EQ(capture().deliver(), 0u);
  load({{"streamError", "The stream was interrupted"}});  // still there: no second call
  flushCompletions();
  EXPECT_EQ(recorder.errors, (std::vector<std::string>{"The stream was interrupted"}));

  // Starting while the error stands: the start succeeds, then the stream stops with it.
  EXPECT_EQ(await([&](Completion c) { stream->startCapture(std::move(c)); }), std::nullopt);
  flushCompletions();
  EXPECT_EQ(recorder.errors.size(), 2u);
  EXPECT_EQ(capture().deliver(), 0u);
  EXPECT_TRUE(received().empty());
}

TEST_F(SimScreenCaptureTest, StopDropsBuffersStillQueued) {
  auto stream = startedStream();
  std::promise<void> gate;
  samples.async([held = gate.get_future().share()] { held.wait(); });
  EXPECT_EQ(capture().deliver(), 1u);  // queued behind the gate
  EXPECT_EQ(await([&](Completion c) { stream->stopCapture(std::move(c)); }), std::nullopt);
  gate.set_value();
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(capture().deliver(), 0u);

  // A stream told not to deliver starts but stays quiet.
  load({{"deliver", false}});
  stream = startedStream();
  EXPECT_EQ(capture().deliver(), 0u);
  stream.reset();  // destroyed while running
  EXPECT_EQ(capture().deliver(), 0u);
  flushCompletions();
  EXPECT_TRUE(recorder.errors.empty());
}

// The default clock: a delivery thread per running stream, in real time.
TEST(SimScreenCaptureThreaded, DeliversUntilStopped) {
  sim::SimDesktop desktop;
  desktop.load({{"systemOutput", {{"bufferFrames", 480}}}});
  SerialQueue samples{"samples"};
  Recorder recorder;
  StreamConfiguration configuration;
  configuration.capturesAudio = true;
  auto stream = desktop.screenCapture().makeStream(1, configuration, recorder);
  ASSERT_EQ(stream->addStreamOutput(recorder, StreamOutputType::Audio, samples), std::nullopt);
  std::promise<std::optional<std::string>> started;
  stream->startCapture([&](auto error) { started.set_value(error); });
  ASSERT_EQ(started.get_future().get(), std::nullopt);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (recorder.count() < 5 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(recorder.count(), 5u);

  std::promise<std::optional<std::string>> stopped;
  stream->stopCapture([&](auto error) { stopped.set_value(error); });
  ASSERT_EQ(stopped.get_future().get(), std::nullopt);
  samples.sync([] {});
  const std::size_t count = recorder.count();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  samples.sync([] {});
  EXPECT_EQ(recorder.count(), count);
}

}  // namespace
}  // namespace orvix::screencap
