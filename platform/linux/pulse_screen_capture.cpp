#include "linux/pulse_screen_capture.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "linux/pulse_errors.h"
#include "orvix/common/clock.h"

namespace orvix::linuxbackend {

using screencap::AudioSampleBuffer;
using screencap::Completion;
using screencap::DisplayID;
using screencap::StreamOutput;
using screencap::StreamOutputType;

namespace {

constexpr DisplayID kMainDisplay = 1;
constexpr pa_usec_t kFragmentUs = 20 * PA_USEC_PER_MSEC;
// The longest silence put in for a time the tap heard nothing: the return time and the slowest
// connection attempt.
constexpr double kLongestBridgeMs = kRecordingReturnMs + 4000.0;

audio::StreamBasicDescription interleavedFloat(double rate, std::uint32_t channels) {
  audio::StreamBasicDescription d;
  d.sampleRate = rate;
  d.formatID = audio::kAudioFormatLinearPCM;
  d.formatFlags = audio::kAudioFormatFlagIsFloat | audio::kAudioFormatFlagIsPacked;
  d.bytesPerPacket = 4 * channels;
  d.framesPerPacket = 1;
  d.bytesPerFrame = 4 * channels;
  d.channelsPerFrame = channels;
  d.bitsPerChannel = 32;
  return d;
}

// The state of one capture stream, shared with the tasks it posts.
struct Capture : std::enable_shared_from_this<Capture> {
  std::shared_ptr<PulseConnection> connection;
  std::shared_ptr<SerialQueue> queue;
  DisplayID display = 0;
  screencap::StreamConfiguration configuration;
  screencap::StreamDelegate* delegate = nullptr;

  // Start, stop, release and following the default sink, one at a time.
  std::mutex control;
  bool released = false;
  bool capturing = false;
  // Under `control`, while capturing audio.
  int changeToken = 0;
  std::string sinkName;        // the sink whose monitor is recorded
  std::int64_t lostSince = 0;  // when the recording stopped following the default sink; 0: it does
  bool retryScheduled = false;
  bool ended = false;  // the delegate heard that the recording ended: nothing more is tried

  // A check of the default sink is queued and has not started yet.
  std::atomic<bool> checkQueued{false};

  // Under the main-loop lock.
  pa_stream* stream = nullptr;
  audio::StreamBasicDescription format;
  bool stopping = false;
  // Set once the stream is ready: from then on its failure makes the tap look for a sink again.
  bool live = false;
  // When the last audio came (monotonic ms; 0: none yet), and whether the next audio, the first
  // of a reopened recording, is to be preceded by silence for the time nothing was heard.
  std::int64_t lastReadMs = 0;
  bool bridgeGap = false;

  // Held while an output or the delegate is called; closed by stop so that none starts after.
  // Recursive so that those calls may stop the stream themselves.
  std::recursive_mutex gate;
  bool open = false;
  bool failureReported = false;

  struct Output {
    StreamOutput* output;
    SerialQueue* queue;
  };
  std::mutex outputsMutex;
  std::vector<Output> outputs;

  // Needs `control`.
  std::optional<std::string> startLocked() {
    if (released) return "The stream was released.";
    if (capturing) return "The stream is already capturing.";
    if (display != kMainDisplay) return "No such display.";
    std::optional<PulseDevice> sink;
    if (const int error = fetchDefaultSink(sink)) return describePulseError(error);
    if (!sink) return "There is no default output device to record.";

    if (configuration.capturesAudio) {
      // Watching first, so that no change after the opening goes unseen.
      changeToken = connection->addChangeHandler([this] { requestCheck(); });
      if (auto error = openLocked(*sink, false)) {
        connection->removeChangeHandler(changeToken);
        changeToken = 0;
        return error;
      }
      lostSince = 0;
      retryScheduled = false;
      ended = false;
    }
    {
      std::lock_guard g(gate);
      open = true;
      failureReported = false;
    }
    capturing = true;
    return std::nullopt;
  }

  // Needs `control`.
  void stopLocked() {
    if (changeToken) {
      connection->removeChangeHandler(changeToken);
      changeToken = 0;
    }
    {
      PulseConnection::Lock lock(*connection);
      closeStreamLocked();
      lastReadMs = 0;
    }
    {
      std::lock_guard g(gate);
      open = false;
    }
    capturing = false;
  }

  int fetchDefaultSink(std::optional<PulseDevice>& sink) {
    PulseServerInfo server;
    if (const int error = connection->fetchServerInfo(server)) return error;
    return connection->fetchSinkByName(server.defaultSinkName, sink);
  }

  // Needs `control`. Records `sink`'s monitor in place of whatever was recorded; `bridge`: the
  // first audio is preceded by silence for the time since the last audio.
  std::optional<std::string> openLocked(const PulseDevice& sink, bool bridge) {
    PulseConnection::Lock lock(*connection);
    closeStreamLocked();
    pa_context* context = connection->readyContextLocked();
    if (!context) return describePulseError(PA_ERR_CONNECTIONTERMINATED);
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, sink.rate,
                              static_cast<std::uint8_t>(sink.channels)};
    pa_channel_map map;
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    pa_stream* s = pa_stream_new(context, "Orvix system audio", &spec, &map);
    if (!s) return describePulseError(pa_context_errno(context));
    format = interleavedFloat(sink.rate, sink.channels);
    stream = s;
    stopping = false;
    bridgeGap = bridge;
    pa_stream_set_state_callback(s, stateCallback, this);
    pa_stream_set_read_callback(s, readCallback, this);
    const pa_buffer_attr attr = PulseConnection::recordAttributes(kFragmentUs, spec);
    // Not moved by the server: when the sink goes, the server would move the recording to the
    // default source (a microphone); the tap finds the new default sink itself.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    const int error =
        connection->connectRecordLocked(context, s, sink.monitorSourceName.c_str(), attr, flags);
    if (error) {
      closeStreamLocked();
      return describePulseError(error);
    }
    live = true;
    sinkName = sink.name;
    return std::nullopt;
  }

  // Any thread, the main-loop thread included: queues one look at the default sink.
  void requestCheck() {
    if (checkQueued.exchange(true)) return;
    queue->async([capture = shared_from_this()] {
      capture->checkQueued = false;
      capture->check();
    });
  }

  // The service's queue: makes the recording follow the default sink, and tells the delegate
  // when it cannot for too long.
  void check() {
    std::optional<std::string> ending;
    {
      std::lock_guard lock(control);
      if (!capturing || ended || !changeToken) return;
      ending = followLocked();
      if (ending) {
        ended = true;
        PulseConnection::Lock pulse(*connection);
        closeStreamLocked();
      }
    }
    if (!ending) return;
    std::lock_guard g(gate);
    if (!open || failureReported) return;
    failureReported = true;
    open = false;
    delegate->didStopWithError(*ending);
  }

  // Needs `control`. The description of the end when the recording has stopped following the
  // default sink for kRecordingReturnMs; otherwise nothing (recording, or a retry scheduled).
  std::optional<std::string> followLocked() {
    std::optional<PulseDevice> sink;
    int error = fetchDefaultSink(sink);
    bool recording = false;
    {
      PulseConnection::Lock lock(*connection);
      recording = stream && live && pa_stream_get_state(stream) == PA_STREAM_READY;
    }
    if (!error && sink && recording && sink->name == sinkName) {
      lostSince = 0;
      return std::nullopt;
    }
    if (error && recording) {
      // A failed look while the stream still records (a busy server): look again shortly.
      scheduleRetryLocked();
      return std::nullopt;
    }
    std::string why;
    if (!error && sink) {
      const auto failure = openLocked(*sink, true);
      if (!failure) {
        lostSince = 0;
        return std::nullopt;
      }
      why = *failure;
    } else if (error) {
      why = describePulseError(error);
      // The old recording is of no use any more.
      PulseConnection::Lock lock(*connection);
      closeStreamLocked();
    } else {
      why = "there is no default output device";
      PulseConnection::Lock lock(*connection);
      closeStreamLocked();
    }
    const std::int64_t now = monotonicMs();
    if (!lostSince) lostSince = now;
    if (now - lostSince >= kRecordingReturnMs) {
      return "System audio recording ended: " + why + " (for " +
             std::to_string(kRecordingReturnMs / 1000) + " s)";
    }
    scheduleRetryLocked();
    return std::nullopt;
  }

  // Needs `control`.
  void scheduleRetryLocked() {
    if (retryScheduled) return;
    retryScheduled = true;
    queue->asyncAfter(std::chrono::milliseconds(kRecordingRetryMs), [capture = shared_from_this()] {
      {
        std::lock_guard lock(capture->control);
        capture->retryScheduled = false;
      }
      capture->check();
    });
  }

  // Under the main-loop lock: no callback of the stream runs after this.
  void closeStreamLocked() {
    if (!stream) return;
    stopping = true;
    live = false;
    PulseConnection::releaseRecordStreamLocked(stream);
    stream = nullptr;
  }

  // Main-loop thread.
  static void stateCallback(pa_stream* s, void* self) {
    auto* c = static_cast<Capture*>(self);
    pa_threaded_mainloop_signal(c->connection->mainloop(), 0);
    const pa_stream_state_t state = pa_stream_get_state(s);
    if (PA_STREAM_IS_GOOD(state) || c->stopping || state == PA_STREAM_UNCONNECTED) return;
    // Before READY the opening is still waiting and sees the failure itself.
    if (!c->live) return;
    // The sink went away or the server did: find what to record now.
    c->requestCheck();
  }

  // Main-loop thread. Posts `frames` frames of `data` (null: silence) to every audio output.
  void post(const std::vector<Output>& targets, const void* data, std::size_t frames) {
    if (frames == 0 || targets.empty()) return;
    const std::size_t channels = format.channelsPerFrame;
    if (!data) {
      // Silence goes in pieces of at most 100 ms that share one zeroed buffer, so that a long
      // gap at a high rate and many channels never becomes one huge allocation.
      const std::size_t piece =
          std::max<std::size_t>(1, static_cast<std::size_t>(format.sampleRate / 10));
      const auto zeros =
          std::make_shared<const std::vector<float>>(std::min(frames, piece) * channels, 0.0f);
      for (std::size_t at = 0; at < frames; at += piece)
        postSamples(targets, zeros, std::min(piece, frames - at));
      return;
    }
    const auto* samples = static_cast<const float*>(data);
    postSamples(targets,
                std::make_shared<const std::vector<float>>(samples, samples + frames * channels),
                frames);
  }

  // Main-loop thread. Posts the first `frames` frames of `samples`.
  void postSamples(const std::vector<Output>& targets,
                   const std::shared_ptr<const std::vector<float>>& samples, std::size_t frames) {
    for (const auto& target : targets) {
      target.queue->async(
          [capture = shared_from_this(), output = target.output, samples, frames, format = format] {
            std::lock_guard g(capture->gate);
            if (!capture->open) return;
            AudioSampleBuffer buffer;
            buffer.format = format;
            buffer.numberFrames = static_cast<std::uint32_t>(frames);
            buffer.buffers.push_back(audio::AudioBuffer{
                format.channelsPerFrame,
                static_cast<std::uint32_t>(frames * format.channelsPerFrame * sizeof(float)),
                const_cast<float*>(samples->data())});
            output->didOutputSampleBuffer(buffer, StreamOutputType::Audio);
          });
    }
  }

  // Main-loop thread.
  static void readCallback(pa_stream* s, std::size_t, void* self) {
    auto* c = static_cast<Capture*>(self);
    std::vector<Output> targets;
    {
      std::lock_guard lock(c->outputsMutex);
      targets = c->outputs;
    }
    const std::size_t frameBytes = c->format.bytesPerFrame;
    const double rate = c->format.sampleRate;
    const std::int64_t now = monotonicMs();
    if (c->bridgeGap) {
      // Between two reads of one recording the time passed equals the audio that came; what
      // passed beyond it since the previous recording's last audio was not heard.
      c->bridgeGap = false;
      const std::size_t readable = pa_stream_readable_size(s);
      const double heardMs = readable == static_cast<std::size_t>(-1)
                                 ? 0
                                 : static_cast<double>(readable / frameBytes) * 1000 / rate;
      if (c->lastReadMs > 0) {
        const double gapMs =
            std::min(static_cast<double>(now - c->lastReadMs) - heardMs, kLongestBridgeMs);
        if (gapMs > 0) c->post(targets, nullptr, static_cast<std::size_t>(gapMs * rate / 1000));
      }
    }
    c->lastReadMs = now;
    for (;;) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
      // No data with a length: a hole in the recording, heard as silence.
      c->post(targets, data, bytes / frameBytes);
      pa_stream_drop(s);
    }
  }
};

class PulseCaptureStream : public screencap::CaptureStream {
 public:
  explicit PulseCaptureStream(std::shared_ptr<Capture> capture) : capture_(std::move(capture)) {}

  ~PulseCaptureStream() override {
    std::lock_guard lock(capture_->control);
    capture_->released = true;
    if (capture_->capturing) capture_->stopLocked();
  }

  std::optional<std::string> addStreamOutput(StreamOutput& output, StreamOutputType type,
                                             SerialQueue& sampleHandlerQueue) override {
    // Screen outputs are kept by the caller's reckoning only: there are no frames to send.
    if (type != StreamOutputType::Audio) return std::nullopt;
    std::lock_guard lock(capture_->outputsMutex);
    capture_->outputs.push_back(Capture::Output{&output, &sampleHandlerQueue});
    return std::nullopt;
  }

  void startCapture(Completion completion) override {
    capture_->queue->async([capture = capture_, completion = std::move(completion)] {
      std::optional<std::string> error;
      {
        std::lock_guard lock(capture->control);
        error = capture->startLocked();
      }
      if (completion) completion(error);
    });
  }

  void stopCapture(Completion completion) override {
    capture_->queue->async([capture = capture_, completion = std::move(completion)] {
      std::optional<std::string> error;
      {
        std::lock_guard lock(capture->control);
        if (capture->capturing) {
          capture->stopLocked();
        } else {
          error = "The stream is not capturing.";
        }
      }
      if (completion) completion(error);
    });
  }

 private:
  std::shared_ptr<Capture> capture_;
};

}  // namespace

PulseScreenCapture::PulseScreenCapture() : PulseScreenCapture(PulseConnection::shared()) {}

PulseScreenCapture::PulseScreenCapture(std::shared_ptr<PulseConnection> connection)
    : connection_(std::move(connection)), queue_(std::make_shared<SerialQueue>("pulse-capture")) {}

void PulseScreenCapture::getShareableContent(
    std::function<void(std::optional<screencap::ShareableContent>, std::optional<std::string>)>
        completion) {
  queue_->async([connection = connection_, completion = std::move(completion)] {
    if (!completion) return;
    PulseServerInfo server;
    if (const int error = connection->fetchServerInfo(server)) {
      completion(std::nullopt, describePulseError(error));
      return;
    }
    std::optional<PulseDevice> sink;
    if (const int error = connection->fetchSinkByName(server.defaultSinkName, sink)) {
      completion(std::nullopt, describePulseError(error));
      return;
    }
    screencap::ShareableContent content;
    if (sink) content.displays.push_back(kMainDisplay);
    completion(content, std::nullopt);
  });
}

std::unique_ptr<screencap::CaptureStream> PulseScreenCapture::makeStream(
    DisplayID display, const screencap::StreamConfiguration& configuration,
    screencap::StreamDelegate& delegate) {
  auto capture = std::make_shared<Capture>();
  capture->connection = connection_;
  capture->queue = queue_;
  capture->display = display;
  capture->configuration = configuration;
  capture->delegate = &delegate;
  return std::make_unique<PulseCaptureStream>(std::move(capture));
}

}  // namespace orvix::linuxbackend
