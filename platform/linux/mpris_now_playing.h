// The now-playing service on MPRIS: every media player on the session bus owns a name
// "org.mpris.MediaPlayer2.<application>[.<instance>]" and serves the MPRIS interfaces at
// /org/mpris/MediaPlayer2. Built as a module of its own (liborvix_now_playing_mpris.so) that the
// platform layer loads on demand, so that only processes asking for the service load GLib.
//
// The now-playing application is the player chosen by `choosePlayer` below; its bundle identifier
// is its DesktopEntry property, else the application part of its bus name. Commands go to the
// unique name (":1.42") of the player the latest query chose, so they never reach another process
// that took the same well-known name meanwhile. Mapping and reasons: platform/linux/README.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvix/platform/now_playing.h"

namespace orvix::linuxbackend {

inline constexpr std::string_view kMprisBusPrefix = "org.mpris.MediaPlayer2.";

// One player as a scan of the bus saw it, with what earlier scans remembered about it.
struct MprisPlayer {
  std::string busName;     // org.mpris.MediaPlayer2.mpv.instance42
  std::string uniqueName;  // :1.42
  std::string status;      // PlaybackStatus: "Playing", "Paused", "Stopped", or empty
  std::optional<std::string> desktopEntry;  // DesktopEntry of its root interface
  std::uint64_t playingSince = 0;  // scan number at which its current playing began; 0 if not
  std::uint64_t lastPlaying = 0;   // latest scan number that saw it playing; 0 if never
};

// The now-playing player among `players`: Playing before Paused before anything else; among
// playing players the one that started last, among the others the one last seen playing; then
// the smaller bus name. -1 when `players` is empty.
int choosePlayer(const std::vector<MprisPlayer>& players);

// The application part of a player's bus name: the suffix after the prefix, without trailing
// components that name an instance ("chromium.instance1234" -> "chromium"). Empty when the name
// does not carry the prefix.
std::string mprisApplicationName(std::string_view busName);

// The parent application of a player whose DesktopEntry is `desktopEntry`: the application part
// of its bus name when that names another application (a browser serving a web app under its own
// desktop entry); none when they name the same application (equal ignoring ASCII case, or the
// desktop entry is a reverse-DNS name ending in ".<application>").
std::optional<std::string> mprisParentApplication(std::string_view application,
                                                  std::string_view desktopEntry);

}  // namespace orvix::linuxbackend

// Fills `functions` and answers true when the session bus can be reached.
extern "C" bool orvix_mpris_now_playing_open(orvix::np::NowPlayingFunctions* functions);
