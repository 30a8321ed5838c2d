// The system-audio tap on Linux: what the system plays is what the default sink plays, which its
// monitor source records. There is no screen here: the one "display" (id 1) exists while there is
// a default sink, and screen outputs are accepted but never called.
//
// startCapture records the default sink's monitor at the sink's rate and channel count, as
// interleaved 32-bit float, in fragments of about 20 ms. Each fragment becomes one
// AudioSampleBuffer (a copy of the data) posted to every audio output's queue. If the recording
// ends by itself (the sink went away, the server died) the delegate hears it once. Completion
// handlers run on a private queue of the capture service.
#pragma once

#include <memory>

#include "linux/pulse_connection.h"
#include "orvix/common/serial_queue.h"
#include "orvix/platform/screen_capture.h"

namespace orvix::linuxbackend {

class PulseScreenCapture : public screencap::ScreenCapture {
 public:
  // On the process's shared connection.
  PulseScreenCapture();
  explicit PulseScreenCapture(std::shared_ptr<PulseConnection> connection);

  bool isSupported() override { return true; }
  // Displays [1] when there is a default sink, [] when not; the server's error text when it
  // cannot be reached.
  void getShareableContent(std::function<void(std::optional<screencap::ShareableContent> content,
                                              std::optional<std::string> error)>
                               completion) override;
  // The configuration's excludesCurrentProcessAudio is not honoured: the monitor carries the
  // mix of every application. Without capturesAudio the stream records nothing.
  std::unique_ptr<screencap::CaptureStream> makeStream(
      screencap::DisplayID display, const screencap::StreamConfiguration& configuration,
      screencap::StreamDelegate& delegate) override;

 private:
  const std::shared_ptr<PulseConnection> connection_;
  // Shared with the streams, which may outlive this object.
  const std::shared_ptr<SerialQueue> queue_;
};

}  // namespace orvix::linuxbackend
