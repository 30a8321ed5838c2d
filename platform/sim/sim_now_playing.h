// The stand-in desktop's now-playing service, from the "nowPlaying" section of the desktop file
// (format in README.md beside this file): players with a bundle identifier, an optional parent
// application and a playback state; queries that answer late or never; sends that fail; a missing
// optional parent function; the whole service missing. Sent commands change the player's state
// until the file changes again, and are recorded (in memory and, when the section names one, in a
// log file of JSON lines).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvix/platform/now_playing.h"

namespace orvix::sim {

class SimNowPlaying {
 public:
  enum class State { Playing, Paused, Stopped };
  struct Player {
    std::optional<std::string> bundle;
    std::optional<std::string> parent;
    std::optional<std::string> identity;
    State state = State::Stopped;
    bool sendFails = false;
  };
  // How a query answers: after `delayMs`, or never.
  struct Answer {
    int delayMs = 0;
    bool never = false;
  };
  struct Sent {
    np::Command command = np::Command::Play;
    std::optional<std::string> bundle;  // the player it went to; none when there was none
    bool ok = false;
  };

  // Takes the "nowPlaying" section of the latest desktop version (null or absent: an available
  // service with no players); `baseDir` resolves a relative log path. Returns the warnings.
  std::vector<std::string> load(const nlohmann::json& section, const std::string& baseDir);

  // The functions, or none when the section says the service is unavailable.
  std::optional<np::NowPlayingFunctions> open();

  std::vector<Sent> sent() const;

 private:
  struct SimClient;
  // The now-playing player: the first playing one, else the one last seen playing (since the file
  // last changed), else the first one; -1 when there is none.
  int nowPlayingIndex();
  bool send(np::Command command);

  mutable std::mutex mutex_;
  bool available_ = true;
  bool parentFunction_ = true;
  std::vector<Player> players_;
  Answer isPlayingAnswer_;
  Answer clientAnswer_;
  std::string logPath_;
  int recent_ = -1;
  std::vector<Sent> sent_;
};

}  // namespace orvix::sim
