// The system-audio tap on Linux: what the system plays is what the default sink plays, which its
// monitor source records. There is no screen here: the one "display" (id 1) exists while there is
// a default sink, and screen outputs are accepted but never called.
//
// startCapture records the default sink's monitor at the sink's rate and channel count, as
// interleaved 32-bit float, in fragments of about 20 ms. Each fragment becomes one
// AudioSampleBuffer (a copy of the data) posted to every audio output's queue. Completion
// handlers run on a private queue of the capture service.
//
// The tap follows the default sink, as a tap of the system's whole output would: when the default
// sink changes, or the recorded sink goes away, or the sound server restarts, the recording is
// reopened on the monitor of the default sink of that moment, without a word to the delegate.
// The buffers then come in that sink's format, and the time the tap heard nothing (the switch, the
// server's absence) is bridged by one buffer of silence, so that the audio delivered keeps pace
// with the clock. Only when no default sink can be recorded for kRecordingReturnMs does the
// delegate hear that the recording ended, once.
#pragma once

#include <cstdint>
#include <memory>

#include "linux/pulse_connection.h"
#include "orvix/common/serial_queue.h"
#include "orvix/platform/screen_capture.h"

namespace orvix::linuxbackend {

// How long the tap goes on trying to record a default sink after its recording stopped (the
// server went away, or there is no sink to record) before it tells the delegate the recording
// ended. A sound server restarted by the session manager is back well within it.
inline constexpr std::int64_t kRecordingReturnMs = 5000;
// How often it tries during that time.
inline constexpr std::int64_t kRecordingRetryMs = 250;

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
