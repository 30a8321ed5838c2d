// The media remote's commands over the now-playing service: reading the now-playing state with
// bounded waits, pausing what plays and resuming it later only when it is still the same
// application (and the same process, where the platform can tell).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "orvix/common/serial_queue.h"
#include "orvix/platform/now_playing.h"
#include "protocol.h"

namespace orvix::media {

// How long each platform query may take before the state counts as unknown.
inline constexpr std::chrono::milliseconds QUERY_TIMEOUT{400};
inline constexpr const char* QUEUE_LABEL = "com.orvix.desktop.media-remote";

struct OrvixNowPlaying {
  bool known = false;
  bool playing = false;
  std::optional<std::string> bundle;
  std::optional<std::string> parentBundle;
  // Which process the client is, when the platform tells (not part of the answers).
  std::optional<std::string> process;
};

// True when every function the media remote cannot do without is present.
bool hasRequiredFunctions(const np::NowPlayingFunctions& functions);

class MediaRemote {
 public:
  // `functions` must have the required functions.
  MediaRemote(np::NowPlayingFunctions functions, std::set<std::string> excluded,
              std::chrono::milliseconds timeout = QUERY_TIMEOUT);

  OrvixNowPlaying readNowPlaying();
  Result pause();
  Result resume();
  // The answer to one command line; `exit` is set for "exit".
  Result handle(const LineSplitter::Line& line, bool& exit);
  // The end of serving: resumes what this controller paused and has not resumed yet. The answer
  // is not for the host.
  void finish();

  bool hasPaused() const { return pausedBundle_.has_value(); }

 private:
  np::NowPlayingFunctions f_;
  std::shared_ptr<SerialQueue> queue_;
  std::set<std::string> excluded_;
  std::chrono::milliseconds timeout_;
  std::optional<std::string> pausedBundle_;
  std::optional<std::string> pausedProcess_;
};

}  // namespace orvix::media
