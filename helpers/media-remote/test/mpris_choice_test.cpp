// The MPRIS backend's pure rules: which player is the now-playing one, and how bus names and
// desktop entries become bundle and parent identifiers.
#include <gtest/gtest.h>

#include "linux/mpris_now_playing.h"

namespace orvix::linuxbackend {
namespace {

MprisPlayer player(std::string name, std::string status, std::uint64_t since = 0,
                   std::uint64_t last = 0) {
  MprisPlayer p;
  p.busName = "org.mpris.MediaPlayer2." + name;
  p.uniqueName = ":1." + std::to_string(name.size());
  p.status = std::move(status);
  p.playingSince = since;
  p.lastPlaying = last;
  return p;
}

TEST(MprisChoice, PlayingBeforePausedBeforeOthersThenRecencyThenName) {
  struct Case {
    const char* name;
    std::vector<MprisPlayer> players;
    int expected;
  };
  const std::vector<Case> cases = {
      {"none", {}, -1},
      {"playing wins over paused and stopped",
       {player("a", "Paused", 0, 9), player("b", "Stopped"), player("c", "Playing", 1, 1)},
       2},
      {"the player that started last",
       {player("a", "Playing", 5, 9), player("b", "Playing", 7, 9)},
       1},
      {"the paused one last seen playing",
       {player("a", "Paused", 0, 3), player("b", "Paused", 0, 8), player("c", "Paused")},
       1},
      {"paused wins over a status the player did not tell",
       {player("a", ""), player("b", "Paused")},
       1},
      {"equals by bus name", {player("zz", "Playing", 2, 2), player("aa", "Playing", 2, 2)}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choosePlayer(c.players), c.expected);
  }
}

TEST(MprisChoice, ApplicationNameAndParent) {
  EXPECT_EQ(mprisApplicationName("org.mpris.MediaPlayer2.mpv"), "mpv");
  EXPECT_EQ(mprisApplicationName("org.mpris.MediaPlayer2.mpv.instance4242"), "mpv");
  EXPECT_EQ(mprisApplicationName("org.mpris.MediaPlayer2.firefox.instance_1_84"), "firefox");
  EXPECT_EQ(mprisApplicationName("org.mpris.MediaPlayer2.org.gnome.Lollypop"),
            "org.gnome.Lollypop");
  EXPECT_EQ(mprisApplicationName("org.mpris.MediaPlayer2.instance7"), "instance7");
  EXPECT_EQ(mprisApplicationName("org.example.Other"), "");

  EXPECT_EQ(mprisParentApplication("chromium", "chrome-app-music"), "chromium");
  EXPECT_EQ(mprisParentApplication("chromium", "Chromium"), std::nullopt);
  EXPECT_EQ(mprisParentApplication("Lollypop", "org.gnome.Lollypop"), std::nullopt);
  EXPECT_EQ(mprisParentApplication("", "mpv"), std::nullopt);
  EXPECT_EQ(mprisParentApplication("mpv", ""), std::nullopt);
}

}  // namespace
}  // namespace orvix::linuxbackend
