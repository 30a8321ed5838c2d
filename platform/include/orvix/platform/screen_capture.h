// Capturing what the system plays, modelled on a screen-capture service used only for its
// system-audio tap (ScreenCaptureKit): the shareable content lists the displays; a stream is made
// on one display with a configuration and a delegate; the caller adds an audio output that receives
// every audio sample buffer on a serial queue of its choosing, then starts the stream. Start and
// stop finish through completion handlers, which may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvix/platform/audio_unit.h"

namespace orvix {
class SerialQueue;
}

namespace orvix::screencap {

using DisplayID = std::uint32_t;

struct ShareableContent {
  std::vector<DisplayID> displays;
};

// SCStreamConfiguration, reduced to what the audio tap sets.
struct StreamConfiguration {
  bool capturesAudio = false;
  bool excludesCurrentProcessAudio = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double minimumFrameIntervalSeconds = 0;
  bool showsCursor = true;
};

enum class StreamOutputType : int { Screen = 0, Audio = 1 };

// One delivered sample buffer (a CMSampleBuffer reduced to its audio): the format description's
// stream description, the frame count and the audio buffer list (one buffer when interleaved, one
// per channel otherwise). The data is valid only during the output call.
struct AudioSampleBuffer {
  bool isValid = true;
  bool dataIsReady = true;
  std::optional<audio::StreamBasicDescription> format;
  std::uint32_t numberFrames = 0;
  std::vector<audio::AudioBuffer> buffers;
};

// SCStreamOutput
class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  virtual void didOutputSampleBuffer(const AudioSampleBuffer& buffer, StreamOutputType type) = 0;
};

// SCStreamDelegate: the stream stopped by itself because of an error (its description).
class StreamDelegate {
 public:
  virtual ~StreamDelegate() = default;
  virtual void didStopWithError(const std::string& description) = 0;
};

// Called once with no value on success, or with the error's description.
using Completion = std::function<void(std::optional<std::string> error)>;

class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // Adds an output of `type` whose calls run on `sampleHandlerQueue` (which must outlive the
  // stream). Returns the error's description on failure.
  virtual std::optional<std::string> addStreamOutput(StreamOutput& output, StreamOutputType type,
                                                     SerialQueue& sampleHandlerQueue) = 0;
  virtual void startCapture(Completion completion) = 0;
  // After a successful stop no further output or delegate call starts.
  virtual void stopCapture(Completion completion) = 0;
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // Whether this system has the service at all (on macOS: 13.0 or later).
  virtual bool isSupported() = 0;
  // The shareable content, or the error's description.
  virtual void getShareableContent(
      std::function<void(std::optional<ShareableContent> content, std::optional<std::string> error)>
          completion) = 0;
  // A stream on `display` (no windows excluded). The delegate must outlive the stream.
  virtual std::unique_ptr<CaptureStream> makeStream(DisplayID display,
                                                    const StreamConfiguration& configuration,
                                                    StreamDelegate& delegate) = 0;
};

}  // namespace orvix::screencap
