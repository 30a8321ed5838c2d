// The screen-capture service of the stand-in desktop, used for its system-audio tap. The
// "systemOutput" section of the stand-in desktop file (format in AUDIO_FORMAT.md beside this
// file) says whether the service exists, which displays there are, which calls fail, and what the
// system plays: a tone or silence in a given PCM format. A running stream hands its audio outputs
// one buffer every bufferFrames frames of real time, from a delivery thread of its own, or, for
// tests, one buffer per deliver() call.
//
// Every completion handler and every delegate call runs on one private serial queue of the
// service ("sim-screen-capture"), never on the calling thread: completions for one stream come in
// the order of the calls, and a stream error's delegate call comes after the completion of the
// start it ended.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvix/platform/screen_capture.h"

namespace orvix::sim {

class SimScreenCapture : public screencap::ScreenCapture {
 public:
  SimScreenCapture();
  // Streams must be destroyed first.
  ~SimScreenCapture() override;

  SimScreenCapture(const SimScreenCapture&) = delete;
  SimScreenCapture& operator=(const SimScreenCapture&) = delete;

  // Replaces the whole configuration with `systemOutputSection` (null or absent: the defaults).
  // Running streams deliver their next buffer in the new format; when the section now has a
  // "streamError", every running stream stops and its delegate hears the error once. Entries of
  // the wrong shape are skipped and described in the returned warnings.
  std::vector<std::string> load(const nlohmann::json& systemOutputSection);

  bool isSupported() override;
  void getShareableContent(std::function<void(std::optional<screencap::ShareableContent> content,
                                              std::optional<std::string> error)>
                               completion) override;
  // Starting fails when `display` is not among the section's displays at that moment. A stream
  // whose configuration does not capture audio delivers nothing; screen outputs never get
  // anything.
  std::unique_ptr<screencap::CaptureStream> makeStream(
      screencap::DisplayID display, const screencap::StreamConfiguration& configuration,
      screencap::StreamDelegate& delegate) override;

  // Manual delivery, for tests: streams started after setManualDelivery(true) get no delivery
  // thread. Each deliver() then posts one buffer of `frames` frames (0: the configured buffer
  // size) to the audio outputs of every running stream, and answers how many streams posted one
  // (not those told by "deliver": false to stay quiet).
  void setManualDelivery(bool manual);
  std::size_t deliver(std::uint32_t frames = 0);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace orvix::sim
