// The system-audio tap recording what a private server's default sink plays.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <mutex>

#include "linux/pulse_screen_capture.h"
#include "orvix/common/serial_queue.h"
#include "pulse_server_fixture.h"

namespace orvix::screencap {
namespace {

using linuxbackend::PulseConnection;
using linuxbackend::PulseScreenCapture;
using pulsetest::PulseServerTest;
using pulsetest::waitUntil;

class Collector : public StreamOutput, public StreamDelegate {
 public:
  void didOutputSampleBuffer(const AudioSampleBuffer& buffer, StreamOutputType type) override {
    std::lock_guard lock(mutex_);
    ++buffers_;
    if (stopped_) ++afterStop_;
    if (type != StreamOutputType::Audio || !buffer.format || buffer.buffers.size() != 1) {
      ++malformed_;
      return;
    }
    format_ = *buffer.format;
    const std::pair<double, std::uint32_t> layout{format_.sampleRate, format_.channelsPerFrame};
    if (layouts_.empty() || layouts_.back() != layout) layouts_.push_back(layout);
    const auto& b = buffer.buffers[0];
    const auto* data = static_cast<const float*>(b.data);
    const std::uint32_t channels = buffer.format->channelsPerFrame;
    if (b.dataByteSize != buffer.numberFrames * channels * 4) ++malformed_;
    for (std::uint32_t i = 0; i < buffer.numberFrames; ++i)
      left_.push_back(data[i * channels]);
  }
  void didStopWithError(const std::string& description) override {
    std::lock_guard lock(mutex_);
    errors_.push_back(description);
  }

  std::size_t frames() {
    std::lock_guard lock(mutex_);
    return left_.size();
  }
  std::vector<std::pair<double, std::uint32_t>> layouts() {
    std::lock_guard lock(mutex_);
    return layouts_;
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  void markStopped() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }

  std::mutex mutex_;
  std::vector<float> left_;
  audio::StreamBasicDescription format_;
  // The (rate, channels) of the buffers, each change once.
  std::vector<std::pair<double, std::uint32_t>> layouts_;
  int buffers_ = 0;
  int malformed_ = 0;
  int afterStop_ = 0;
  bool stopped_ = false;
  std::vector<std::string> errors_;
};

// Runs an operation that finishes through a completion and waits for its answer.
std::optional<std::string> await(const std::function<void(Completion)>& operation) {
  auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
  auto answer = promise->get_future();
  operation([promise](std::optional<std::string> error) { promise->set_value(error); });
  if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    return "no completion within 10 s";
  }
  return answer.get();
}

std::pair<std::optional<ShareableContent>, std::optional<std::string>> content(
    ScreenCapture& capture) {
  std::promise<std::pair<std::optional<ShareableContent>, std::optional<std::string>>> promise;
  auto answer = promise.get_future();
  capture.getShareableContent([&](std::optional<ShareableContent> c, std::optional<std::string> e) {
    promise.set_value({c, e});
  });
  return answer.get();
}

StreamConfiguration audioOnly() {
  StreamConfiguration configuration;
  configuration.capturesAudio = true;
  configuration.excludesCurrentProcessAudio = true;
  configuration.width = 2;
  configuration.height = 2;
  return configuration;
}

class PulseScreenCaptureTest : public PulseServerTest {};

TEST_F(PulseScreenCaptureTest, RecordsWhatTheDefaultSinkPlays) {
  PulseScreenCapture capture(connection_);
  EXPECT_TRUE(capture.isSupported());
  const auto [shareable, error] = content(capture);
  ASSERT_TRUE(shareable) << error.value_or("");
  ASSERT_EQ(shareable->displays, std::vector<DisplayID>{1});

  const double peak = std::pow(10.0, -12.0 / 20);
  auto tone = this->tone({{"toneHz", 1000}, {"amplitude", peak}, {"rate", 48000}, {"channels", 2}});
  ASSERT_TRUE(tone);

  Collector collector;
  SerialQueue samples("samples");
  auto stream = capture.makeStream(shareable->displays[0], audioOnly(), collector);
  ASSERT_EQ(stream->addStreamOutput(collector, StreamOutputType::Screen, samples), std::nullopt);
  ASSERT_EQ(stream->addStreamOutput(collector, StreamOutputType::Audio, samples), std::nullopt);
  ASSERT_EQ(await([&](Completion c) { stream->startCapture(std::move(c)); }), std::nullopt);
  EXPECT_NE(await([&](Completion c) { stream->startCapture(std::move(c)); }), std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return collector.frames() >= 48000 * 1.2; }));
  ASSERT_EQ(await([&](Completion c) { stream->stopCapture(std::move(c)); }), std::nullopt);
  collector.markStopped();
  samples.sync([] {});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  samples.sync([] {});

  std::lock_guard lock(collector.mutex_);
  EXPECT_EQ(collector.malformed_, 0);
  EXPECT_EQ(collector.afterStop_, 0);
  EXPECT_TRUE(collector.errors_.empty());
  const auto& f = collector.format_;
  EXPECT_EQ(f.channelsPerFrame, 2u);
  EXPECT_EQ(f.formatID, audio::kAudioFormatLinearPCM);
  EXPECT_EQ(f.formatFlags, audio::kAudioFormatFlagIsFloat | audio::kAudioFormatFlagIsPacked);
  EXPECT_EQ(f.bytesPerFrame, 8u);
  const double rate = f.sampleRate;
  const auto from = collector.left_.begin() + static_cast<std::ptrdiff_t>(rate / 5);
  const std::vector<float> second(from, from + static_cast<std::ptrdiff_t>(rate));
  const double frequency = pulsetest::toneFrequency(second, rate);
  const double level = pulsetest::rmsDbfs(second);
  std::printf("tap at %.0f Hz: %d buffers, %.2f Hz at %.2f dBFS RMS\n", rate, collector.buffers_,
              frequency, level);
  EXPECT_NEAR(frequency, 1000.0, 5.0);
  EXPECT_NEAR(level, -15.05, 0.3);
}

TEST_F(PulseScreenCaptureTest, FollowsTheDefaultSinkAndOutlivesTheRecordedSink) {
  const auto speakers = pulsetest::runCommand(
      "pactl load-module module-null-sink sink_name=orvix_tap_speakers_22k rate=22050 channels=1");
  const auto headset = pulsetest::runCommand(
      "pactl load-module module-null-sink sink_name=orvix_tap_headset_32k rate=32000 channels=6");
  ASSERT_TRUE(speakers && headset);
  ASSERT_TRUE(pactl("set-default-sink orvix_tap_speakers_22k"));
  PulseScreenCapture capture(connection_);
  Collector collector;
  SerialQueue samples("samples");
  auto stream = capture.makeStream(1, audioOnly(), collector);
  stream->addStreamOutput(collector, StreamOutputType::Audio, samples);
  ASSERT_EQ(await([&](Completion c) { stream->startCapture(std::move(c)); }), std::nullopt);
  const auto heard = [&](std::size_t n) {
    return waitUntil([&] { return collector.layouts().size() >= n; });
  };
  ASSERT_TRUE(heard(1));

  // The user picks another output: the recording follows it.
  ASSERT_TRUE(pactl("set-default-sink orvix_tap_headset_32k"));
  ASSERT_TRUE(heard(2));
  // The recorded output goes away: whichever sink the server makes the default is recorded.
  ASSERT_TRUE(pactl("unload-module " + *headset));
  ASSERT_TRUE(heard(3));
  const std::size_t before = collector.frames();
  ASSERT_TRUE(waitUntil([&] { return collector.frames() > before + 4000; }));
  linuxbackend::PulseServerInfo server;
  std::optional<linuxbackend::PulseDevice> fallback;
  ASSERT_EQ(connection_->fetchServerInfo(server), 0);
  ASSERT_EQ(connection_->fetchSinkByName(server.defaultSinkName, fallback), 0);
  ASSERT_TRUE(fallback);
  ASSERT_EQ(await([&](Completion c) { stream->stopCapture(std::move(c)); }), std::nullopt);
  ASSERT_TRUE(pactl("set-default-sink orvix_null"));
  ASSERT_TRUE(pactl("unload-module " + *speakers));

  EXPECT_EQ(collector.layouts(),
            (std::vector<std::pair<double, std::uint32_t>>{
                {22050, 1}, {32000, 6}, {fallback->rate, fallback->channels}}));
  EXPECT_EQ(collector.errors(), std::vector<std::string>{});
}

TEST_F(PulseScreenCaptureTest, UnreachableServerIsAnError) {
  PulseScreenCapture capture(std::make_shared<PulseConnection>("unix:/nonexistent/orvix/native"));
  const auto [shareable, error] = content(capture);
  EXPECT_FALSE(shareable);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "Connection refused");
  Collector collector;
  auto stream = capture.makeStream(1, audioOnly(), collector);
  EXPECT_EQ(await([&](Completion c) { stream->startCapture(std::move(c)); }), "Connection refused");
  EXPECT_NE(await([&](Completion c) { stream->stopCapture(std::move(c)); }), std::nullopt);
}

}  // namespace
}  // namespace orvix::screencap
