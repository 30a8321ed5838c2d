#include "linux/pulse_screen_capture.h"

#include <pulse/pulseaudio.h>

#include <mutex>
#include <vector>

#include "linux/pulse_errors.h"

namespace orvix::linuxbackend {

using screencap::AudioSampleBuffer;
using screencap::Completion;
using screencap::DisplayID;
using screencap::StreamOutput;
using screencap::StreamOutputType;

namespace {

constexpr DisplayID kMainDisplay = 1;
constexpr pa_usec_t kFragmentUs = 20 * PA_USEC_PER_MSEC;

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

  // Start, stop and release, one at a time.
  std::mutex control;
  bool released = false;
  bool capturing = false;

  // Under the main-loop lock.
  pa_stream* stream = nullptr;
  audio::StreamBasicDescription format;
  bool stopping = false;
  // Set once the stream is ready: from then on its failure goes to the delegate.
  bool live = false;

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
    PulseServerInfo server;
    if (const int error = connection->fetchServerInfo(server)) return describePulseError(error);
    std::optional<PulseDevice> sink;
    if (const int error = connection->fetchSinkByName(server.defaultSinkName, sink)) {
      return describePulseError(error);
    }
    if (!sink) return "There is no default output device to record.";

    if (configuration.capturesAudio) {
      PulseConnection::Lock lock(*connection);
      pa_context* context = connection->readyContextLocked();
      if (!context) return describePulseError(PA_ERR_CONNECTIONTERMINATED);
      const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, sink->rate,
                                static_cast<std::uint8_t>(sink->channels)};
      pa_channel_map map;
      pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
      pa_stream* s = pa_stream_new(context, "Orvix system audio", &spec, &map);
      if (!s) return describePulseError(pa_context_errno(context));
      format = interleavedFloat(sink->rate, sink->channels);
      stream = s;
      stopping = false;
      pa_stream_set_state_callback(s, stateCallback, this);
      pa_stream_set_read_callback(s, readCallback, this);
      pa_buffer_attr attr;
      attr.maxlength = static_cast<std::uint32_t>(-1);
      attr.tlength = static_cast<std::uint32_t>(-1);
      attr.prebuf = static_cast<std::uint32_t>(-1);
      attr.minreq = static_cast<std::uint32_t>(-1);
      attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUs, &spec));
      const auto flags =
          static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
      const int error =
          connection->connectRecordLocked(context, s, sink->monitorSourceName.c_str(), attr, flags);
      if (error) {
        closeStreamLocked();
        return describePulseError(error);
      }
      live = true;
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
    {
      PulseConnection::Lock lock(*connection);
      closeStreamLocked();
    }
    {
      std::lock_guard g(gate);
      open = false;
    }
    capturing = false;
  }

  // Under the main-loop lock: no callback of the stream runs after this.
  void closeStreamLocked() {
    if (!stream) return;
    stopping = true;
    live = false;
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
  }

  // Main-loop thread.
  static void stateCallback(pa_stream* s, void* self) {
    auto* c = static_cast<Capture*>(self);
    pa_threaded_mainloop_signal(c->connection->mainloop(), 0);
    const pa_stream_state_t state = pa_stream_get_state(s);
    if (PA_STREAM_IS_GOOD(state) || c->stopping || state == PA_STREAM_UNCONNECTED) return;
    // Before READY the start is still waiting and reports the failure itself.
    if (!c->live) return;
    int error = pa_context_errno(pa_stream_get_context(s));
    if (error == PA_OK) error = PA_ERR_CONNECTIONTERMINATED;
    const std::string description = "System audio recording ended: " + describePulseError(error);
    c->queue->async([capture = c->shared_from_this(), description] {
      std::lock_guard g(capture->gate);
      if (!capture->open || capture->failureReported) return;
      capture->failureReported = true;
      capture->open = false;
      capture->delegate->didStopWithError(description);
    });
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
    for (;;) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
      const std::size_t frames = bytes / frameBytes;
      if (data && frames > 0 && !targets.empty()) {
        auto copy = std::make_shared<std::vector<float>>(
            static_cast<const float*>(data),
            static_cast<const float*>(data) + frames * c->format.channelsPerFrame);
        for (const auto& target : targets) {
          target.queue->async([capture = c->shared_from_this(), output = target.output, copy,
                               frames, format = c->format] {
            std::lock_guard g(capture->gate);
            if (!capture->open) return;
            AudioSampleBuffer buffer;
            buffer.format = format;
            buffer.numberFrames = static_cast<std::uint32_t>(frames);
            buffer.buffers.push_back(audio::AudioBuffer{
                format.channelsPerFrame, static_cast<std::uint32_t>(copy->size() * sizeof(float)),
                copy->data()});
            output->didOutputSampleBuffer(buffer, StreamOutputType::Audio);
          });
        }
      }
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
