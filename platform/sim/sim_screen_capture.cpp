#include "sim/sim_screen_capture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

#include "orvix/common/serial_queue.h"
#include "orvix/platform/audio_convert.h"
#include "sim/sim_audio.h"
#include "sim/sim_ticker.h"
#include "sim/sim_tone.h"

namespace orvix::sim {

using audio::StreamBasicDescription;
using nlohmann::json;
using screencap::DisplayID;

namespace {

struct SystemOutputConfig {
  bool supported = true;
  std::optional<std::string> contentError;
  std::optional<std::string> addOutputError;
  std::optional<std::string> startError;
  std::optional<std::string> stopError;
  std::optional<std::string> streamError;
  std::vector<DisplayID> displays{1};
  audio::AudioFormat format{audio::CommonFormat::Float32, 48000, 2, false};
  std::uint32_t bufferFrames = 0;  // 0: a fiftieth of the rate (20 ms)
  ToneSignal signal;               // every channel, unless channelSignals is given
  std::optional<std::vector<ToneSignal>> channelSignals;
  bool deliver = true;

  std::uint32_t framesPerBuffer() const {
    if (bufferFrames > 0) return bufferFrames;
    return std::max<std::uint32_t>(1,
                                   static_cast<std::uint32_t>(std::lround(format.sampleRate / 50)));
  }
  ToneSignal toneFor(std::uint32_t channel) const {
    if (!channelSignals) return signal;
    return channel < channelSignals->size() ? (*channelSignals)[channel] : ToneSignal{};
  }
  // Linear PCM in native endianness, packed; the inverse of AudioFormat::fromStreamDescription.
  StreamBasicDescription description() const {
    StreamBasicDescription d;
    const bool isFloat = format.commonFormat == audio::CommonFormat::Float32;
    d.sampleRate = format.sampleRate;
    d.formatID = audio::kAudioFormatLinearPCM;
    d.formatFlags =
        (isFloat ? audio::kAudioFormatFlagIsFloat : audio::kAudioFormatFlagIsSignedInteger) |
        audio::kAudioFormatFlagIsPacked |
        (format.interleaved ? 0 : audio::kAudioFormatFlagIsNonInterleaved);
    d.bytesPerFrame = format.bytesPerSample() * (format.interleaved ? format.channelCount : 1);
    d.bytesPerPacket = d.bytesPerFrame;
    d.framesPerPacket = 1;
    d.channelsPerFrame = format.channelCount;
    d.bitsPerChannel = format.bytesPerSample() * 8;
    return d;
  }
};

SystemOutputConfig parseSystemOutput(const json& section, std::vector<std::string>& warnings) {
  SystemOutputConfig config;
  if (section.is_null()) return config;
  if (!section.is_object()) {
    warnings.push_back("systemOutput: expected an object; defaults used");
    return config;
  }
  const auto warn = [&](const std::string& key, const std::string& what) {
    warnings.push_back("systemOutput." + key + ": " + what);
  };
  const auto flag = [&](const std::string& key, const json& value, bool& target) {
    if (value.is_boolean()) {
      target = value.get<bool>();
    } else {
      warn(key, "must be true or false; ignored");
    }
  };
  const auto text = [&](const std::string& key, const json& value,
                        std::optional<std::string>& target) {
    if (value.is_string()) {
      target = value.get<std::string>();
    } else if (!value.is_null()) {
      warn(key, "must be a text or null; ignored");
    }
  };
  for (const auto& [key, value] : section.items()) {
    if (key == "supported") {
      flag(key, value, config.supported);
    } else if (key == "deliver") {
      flag(key, value, config.deliver);
    } else if (key == "interleaved") {
      flag(key, value, config.format.interleaved);
    } else if (key == "contentError") {
      text(key, value, config.contentError);
    } else if (key == "addOutputError") {
      text(key, value, config.addOutputError);
    } else if (key == "startError") {
      text(key, value, config.startError);
    } else if (key == "stopError") {
      text(key, value, config.stopError);
    } else if (key == "streamError") {
      text(key, value, config.streamError);
    } else if (key == "displays") {
      std::vector<DisplayID> displays;
      bool ok = value.is_array();
      for (std::size_t i = 0; ok && i < value.size(); ++i) {
        const auto id = u32FromJson(value[i]);
        ok = id.has_value();
        if (ok) displays.push_back(*id);
      }
      if (ok) {
        config.displays = std::move(displays);
      } else {
        warn(key, "must be a list of display ids; ignored");
      }
    } else if (key == "rate") {
      if (value.is_number() && value.get<double>() > 0 && value.get<double>() <= 1e6) {
        config.format.sampleRate = value.get<double>();
      } else {
        warn(key, "must be a positive number of frames per second; ignored");
      }
    } else if (key == "channels") {
      if (const auto channels = u32FromJson(value); channels && *channels >= 1 && *channels <= 64) {
        config.format.channelCount = *channels;
      } else {
        warn(key, "must be an integer from 1 to 64; ignored");
      }
    } else if (key == "format") {
      if (value == "float32") {
        config.format.commonFormat = audio::CommonFormat::Float32;
      } else if (value == "int16") {
        config.format.commonFormat = audio::CommonFormat::Int16;
      } else {
        warn(key, "must be \"float32\" or \"int16\"; ignored");
      }
    } else if (key == "bufferFrames") {
      if (const auto frames = u32FromJson(value); frames && *frames > 0 && *frames <= 1u << 20) {
        config.bufferFrames = *frames;
      } else {
        warn(key, "must be an integer from 1 to 1048576; ignored");
      }
    } else if (key == "signal") {
      std::string why;
      if (auto tone = toneFromJson(value, why)) {
        config.signal = *tone;
      } else {
        warn(key, why + "; ignored");
      }
    } else if (key == "channelSignals") {
      if (!value.is_array()) {
        warn(key, "must be a list of signals; ignored");
        continue;
      }
      config.channelSignals.emplace();
      for (std::size_t i = 0; i < value.size(); ++i) {
        std::string why;
        auto tone = toneFromJson(value[i], why);
        if (!tone) warn(key + "[" + std::to_string(i) + "]", why + "; silence used");
        config.channelSignals->push_back(tone.value_or(ToneSignal{}));
      }
    } else {
      warn(key, "unknown key ignored");
    }
  }
  if (section.contains("signal") && config.channelSignals) {
    warn("signal", "given with channelSignals, which wins");
  }
  return config;
}

std::chrono::nanoseconds durationOf(std::uint32_t frames, double rate) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(frames * 1e9 / rate));
}

}  // namespace

class SimCaptureStream;

struct SimScreenCapture::Shared {
  std::shared_ptr<const SystemOutputConfig> config() const {
    std::lock_guard lock(configMutex);
    return current;
  }
  void post(std::function<void()> task) { completions.async(std::move(task)); }

  mutable std::mutex configMutex;
  std::shared_ptr<const SystemOutputConfig> current = std::make_shared<SystemOutputConfig>();
  std::atomic<bool> manual{false};
  // Running streams. Taken before a stream's own lock, never after it.
  std::mutex streamsMutex;
  std::vector<SimCaptureStream*> running;
  SerialQueue completions{"sim-screen-capture"};
};

// ---- the stream ------------------------------------------------------------------------------

class SimCaptureStream : public screencap::CaptureStream {
 public:
  SimCaptureStream(std::shared_ptr<SimScreenCapture::Shared> shared, DisplayID display,
                   const screencap::StreamConfiguration& configuration,
                   screencap::StreamDelegate& delegate)
      : shared_(std::move(shared)), display_(display), configuration_(configuration) {
    link_->delegate = &delegate;
  }

  ~SimCaptureStream() override {
    stopDelivery();
    std::lock_guard lock(link_->delegateMutex);
    link_->delegate = nullptr;
  }

  std::optional<std::string> addStreamOutput(screencap::StreamOutput& output,
                                             screencap::StreamOutputType type,
                                             SerialQueue& queue) override {
    if (auto error = shared_->config()->addOutputError) return error;
    std::lock_guard lock(mutex_);
    outputs_.push_back({&output, type, &queue});
    return std::nullopt;
  }

  void startCapture(screencap::Completion completion) override {
    const auto config = shared_->config();
    const auto finish = [&](std::optional<std::string> error) {
      shared_->post([completion = std::move(completion), error] { completion(error); });
    };
    if (!config->supported) return finish("screen capture is not supported on this system");
    if (config->startError) return finish(config->startError);
    if (std::find(config->displays.begin(), config->displays.end(), display_) ==
        config->displays.end()) {
      return finish("display " + std::to_string(display_) + " is not available");
    }
    // Registered in the same step as it starts running, so that a load or a stop never sees one
    // without the other.
    std::lock_guard streams(shared_->streamsMutex);
    {
      std::lock_guard lock(mutex_);
      if (running_) return finish("the stream is already running");
      running_ = true;
      link_->run = ++runs_;
      lastFormat_.reset();
      if (!shared_->manual) {
        ticker_ = std::make_unique<Ticker>(
            durationOf(config->framesPerBuffer(), config->format.sampleRate), [this] {
              std::lock_guard tickLock(mutex_);
              const auto now = shared_->config();
              const std::uint32_t frames = now->framesPerBuffer();
              deliverBuffer(frames);
              return durationOf(frames, now->format.sampleRate);
            });
      }
    }
    shared_->running.push_back(this);
    finish(std::nullopt);
    // A stream error already in the section ends the stream right after it started.
    if (auto error = shared_->config()->streamError) failLocked(*error);
  }

  void stopCapture(screencap::Completion completion) override {
    std::optional<std::string> error = shared_->config()->stopError;
    if (!error) stopDelivery();
    shared_->post([completion = std::move(completion), error] { completion(error); });
  }

  std::mutex& mutex() { return mutex_; }

  // Posts one buffer to every audio output; false when nothing was posted. Caller holds mutex_.
  bool deliverBuffer(std::uint32_t frames) {
    if (!running_) return false;
    const auto config = shared_->config();
    if (!config->deliver || !configuration_.capturesAudio) return false;
    if (frames == 0) frames = config->framesPerBuffer();
    const audio::AudioFormat& format = config->format;
    const StreamBasicDescription description = config->description();
    if (!lastFormat_ || *lastFormat_ != description) {
      phases_.assign(format.channelCount, 0.0);
      lastFormat_ = description;
    }

    const std::uint32_t channels = format.channelCount;
    const std::uint32_t bufferCount = format.interleaved ? 1 : channels;
    const std::uint32_t channelsPerBuffer = format.interleaved ? channels : 1;
    const std::size_t bytesPerBuffer =
        std::size_t{frames} * channelsPerBuffer * format.bytesPerSample();
    std::vector<std::vector<std::uint8_t>> data(bufferCount,
                                                std::vector<std::uint8_t>(bytesPerBuffer));
    std::vector<float> samples(frames);
    for (std::uint32_t ch = 0; ch < channels; ++ch) {
      renderTone(config->toneFor(ch), format.sampleRate, phases_[ch], samples.data(), frames);
      std::uint8_t* out = data[format.interleaved ? 0 : ch].data();
      for (std::uint32_t i = 0; i < frames; ++i) {
        const std::size_t index = format.interleaved ? std::size_t{i} * channels + ch : i;
        if (format.commonFormat == audio::CommonFormat::Float32) {
          std::memcpy(out + index * 4, &samples[i], 4);
        } else {
          const auto value = static_cast<std::int16_t>(
              std::clamp(std::lround(samples[i] * 32767.0), -32768L, 32767L));
          std::memcpy(out + index * 2, &value, 2);
        }
      }
    }

    const std::uint64_t run = link_->run.load();
    bool posted = false;
    for (const auto& output : outputs_) {
      if (output.type != screencap::StreamOutputType::Audio) continue;
      output.queue->async([link = link_, run, target = output.output, description, frames,
                           channelsPerBuffer, data]() mutable {
        if (link->run.load() != run) return;
        screencap::AudioSampleBuffer buffer;
        buffer.format = description;
        buffer.numberFrames = frames;
        for (auto& bytes : data) {
          buffer.buffers.push_back(
              {channelsPerBuffer, static_cast<std::uint32_t>(bytes.size()), bytes.data()});
        }
        target->didOutputSampleBuffer(buffer, screencap::StreamOutputType::Audio);
      });
      posted = true;
    }
    return posted;
  }

  // Ends a running stream because of `description` and tells the delegate. Caller holds
  // shared_->streamsMutex and removes the stream from the running list.
  void failLocked(const std::string& description) {
    if (!halt()) return;
    shared_->post([link = link_, description] {
      std::lock_guard lock(link->delegateMutex);
      if (link->delegate) link->delegate->didStopWithError(description);
    });
    auto& running = shared_->running;
    running.erase(std::remove(running.begin(), running.end(), this), running.end());
  }

 private:
  struct Output {
    screencap::StreamOutput* output;
    screencap::StreamOutputType type;
    SerialQueue* queue;
  };
  // What calls queued for later look at, so that they can outlive the stream.
  struct Link {
    // The run whose buffers may be handed to outputs; 0 once stopped.
    std::atomic<std::uint64_t> run{0};
    // Recursive: the delegate may destroy the stream from inside its call.
    std::recursive_mutex delegateMutex;
    screencap::StreamDelegate* delegate = nullptr;
  };

  void stopDelivery() {
    std::lock_guard lock(shared_->streamsMutex);
    auto& running = shared_->running;
    running.erase(std::remove(running.begin(), running.end(), this), running.end());
    halt();
  }

  // Stops the current run, if any, and joins the delivery thread; true when one was running.
  bool halt() {
    std::unique_ptr<Ticker> ticker;
    {
      std::lock_guard lock(mutex_);
      if (!running_) return false;
      running_ = false;
      link_->run = 0;
      ticker = std::move(ticker_);
    }
    return true;  // `ticker` joins here, outside the lock its calls take
  }

  std::shared_ptr<SimScreenCapture::Shared> shared_;
  const DisplayID display_;
  const screencap::StreamConfiguration configuration_;
  const std::shared_ptr<Link> link_ = std::make_shared<Link>();

  std::mutex mutex_;
  std::vector<Output> outputs_;
  bool running_ = false;
  std::uint64_t runs_ = 0;
  std::vector<double> phases_;
  std::optional<StreamBasicDescription> lastFormat_;
  std::unique_ptr<Ticker> ticker_;
};

// ---- SimScreenCapture ------------------------------------------------------------------------

SimScreenCapture::SimScreenCapture() : shared_(std::make_shared<Shared>()) {}

SimScreenCapture::~SimScreenCapture() = default;

std::vector<std::string> SimScreenCapture::load(const json& systemOutputSection) {
  std::vector<std::string> warnings;
  auto next =
      std::make_shared<const SystemOutputConfig>(parseSystemOutput(systemOutputSection, warnings));
  std::lock_guard streams(shared_->streamsMutex);
  {
    std::lock_guard lock(shared_->configMutex);
    shared_->current = next;
  }
  if (next->streamError) {
    const std::vector<SimCaptureStream*> failing = shared_->running;
    for (SimCaptureStream* stream : failing)
      stream->failLocked(*next->streamError);
  }
  return warnings;
}

bool SimScreenCapture::isSupported() {
  return shared_->config()->supported;
}

void SimScreenCapture::getShareableContent(
    std::function<void(std::optional<screencap::ShareableContent>, std::optional<std::string>)>
        completion) {
  const auto config = shared_->config();
  std::optional<screencap::ShareableContent> content;
  std::optional<std::string> error;
  if (!config->supported) {
    error = "screen capture is not supported on this system";
  } else if (config->contentError) {
    error = config->contentError;
  } else {
    content = screencap::ShareableContent{config->displays};
  }
  shared_->post([completion = std::move(completion), content = std::move(content),
                 error = std::move(error)] { completion(content, error); });
}

std::unique_ptr<screencap::CaptureStream> SimScreenCapture::makeStream(
    DisplayID display, const screencap::StreamConfiguration& configuration,
    screencap::StreamDelegate& delegate) {
  return std::make_unique<SimCaptureStream>(shared_, display, configuration, delegate);
}

void SimScreenCapture::setManualDelivery(bool manual) {
  shared_->manual = manual;
}

std::size_t SimScreenCapture::deliver(std::uint32_t frames) {
  std::lock_guard streams(shared_->streamsMutex);
  std::size_t posted = 0;
  for (SimCaptureStream* stream : shared_->running) {
    std::lock_guard lock(stream->mutex());
    if (stream->deliverBuffer(frames)) ++posted;
  }
  return posted;
}

}  // namespace orvix::sim
