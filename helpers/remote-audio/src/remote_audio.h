// Streams what the system plays (the other meeting participants) as 16 kHz mono 16-bit PCM, one
// base64 chunk of 4096 samples per line, through the screen-capture service's audio tap.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvix/common/serial_queue.h"
#include "orvix/platform/audio_convert.h"
#include "orvix/platform/screen_capture.h"

namespace orvix::remote {

inline constexpr const char* READY = "__ORVIX_REMOTE_AUDIO_READY__";
inline constexpr const char* ERR_PREFIX = "__ORVIX_REMOTE_AUDIO_ERR__";
inline constexpr std::int64_t CHUNK_SAMPLES = 4096;  // 256 ms at 16 kHz, 10924 base64 characters

// Where lines go and how the process ends. Every call writes one whole line.
class Output {
 public:
  virtual ~Output() = default;
  virtual void line(std::string_view text) = 0;
  // Writes ERR_PREFIX + reason as one line and ends the process with status 1 (a test double
  // records it and returns).
  virtual void fail(std::string_view reason) = 0;
  // Ends the process with status 0, writing nothing.
  virtual void finish() = 0;
};

// The stream's audio output and delegate: converts every delivered buffer and writes the chunks.
class RemoteAudioCapture : public screencap::StreamOutput, public screencap::StreamDelegate {
 public:
  RemoteAudioCapture(audio::FormatConverters& converters, Output& output);

  void didOutputSampleBuffer(const screencap::AudioSampleBuffer& buffer,
                             screencap::StreamOutputType type) override;
  void didStopWithError(const std::string& description) override;

  const audio::AudioFormat& targetFormat() const { return targetFormat_; }
  // Converted samples not yet written (fewer than a chunk).
  std::size_t pendingSamples() {
    std::lock_guard guard(lock_);
    return pending_.size();
  }

 private:
  // Adds converted samples to the pending ones and writes every full chunk (READY first, once).
  void appendAndEmit(const std::vector<std::int16_t>& converted);
  void emitChunk(const std::int16_t* samples);

  audio::FormatConverters& converters_;
  Output& output_;
  const audio::AudioFormat targetFormat_;
  std::unique_ptr<audio::FormatConverter> converter_;  // sample-handler queue only
  std::mutex lock_;                                    // guards pending_
  std::vector<std::int16_t> pending_;
  bool readySent_ = false;  // sample-handler queue only
};

// The process: finds the display, starts the audio-only stream and stops it on request.
class RemoteAudio {
 public:
  RemoteAudio(screencap::ScreenCapture& screen, audio::FormatConverters& converters,
              Output& output);
  ~RemoteAudio();

  // Whether the service exists at all; the caller fails with "not_supported" otherwise.
  bool supported() { return screen_.isSupported(); }
  // Sets the capture up and starts it, waiting for each step; a failure goes to Output::fail and
  // ends the sequence.
  void run();
  // Stops the capture (SIGTERM), then finishes with status 0, or fails with "stop_failed:...".
  void stop();

  SerialQueue& sampleHandlerQueue() { return queue_; }
  RemoteAudioCapture& capture() { return capture_; }

 private:
  screencap::ScreenCapture& screen_;
  Output& output_;
  SerialQueue queue_;
  RemoteAudioCapture capture_;
  std::mutex streamMutex_;
  std::unique_ptr<screencap::CaptureStream> stream_;
};

}  // namespace orvix::remote
