#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "ax_read.h"
#include "google_meet_strategy.h"
#include "observer.h"
#include "orvix/common/base64.h"
#include "sim_support.h"
#include "teams_strategy.h"

namespace orvix::observer {
namespace {

using nlohmann::json;
using namespace orvix::observer::testing;

// Meet tests use a Meet-titled window unless they say otherwise.
struct Page : OneWindow {
  explicit Page(const json& content, const std::string& title = "Meet - x")
      : OneWindow(content, title) {}
};

json group(std::vector<json> children, std::vector<std::string> classes = {}) {
  json g = {{"AXRole", "AXGroup"}, {"children", std::move(children)}};
  if (!classes.empty()) g["AXDOMClassList"] = classes;
  return g;
}
json text(const std::string& v) {
  return {{"AXRole", "AXStaticText"}, {"AXValue", v}};
}

TEST(GoogleMeetStrategy, TokensAndTitles) {
  struct TokenCase {
    std::optional<std::string> given;
    std::string tile, speaker;
  };
  const TokenCase tokens[] = {{std::nullopt, "oZRSLe", "kssMZb"},
                              {" \tabc\t ", "abc", "abc"},
                              {"   ", "oZRSLe", "kssMZb"},
                              {"", "oZRSLe", "kssMZb"}};
  for (const auto& t : tokens) {
    GoogleMeetStrategy meet(t.given, t.given);
    EXPECT_EQ(meet.tileAnchorClass(), t.tile);
    EXPECT_EQ(meet.speakingClass(), t.speaker);
  }
  GoogleMeetStrategy meet(std::nullopt, std::nullopt);
  const std::pair<const char*, bool> titles[] = {
      {"Meet", true},           {"MEET - abc-defg-hij", true},
      {"meet - x", true},       {"Google Meet", false},
      {"Meeting notes", false}, {"meet- abc", false},
      {"meet -abc", false},     {"", false}};
  for (const auto& [title, want] : titles)
    EXPECT_EQ(meet.matchesWindowTitle(title), want) << title;
}

// Host-given class tokens lose tabs and space separators (category Zs) at both ends, nothing
// else: line breaks, other separators and format characters stay, as do inner spaces.
TEST(StrategyTokens, TrimTabsAndSpaceSeparatorsOnly) {
  struct TrimCase {
    std::string given, want;  // want empty: the default class is used
  };
  const TrimCase cases[] = {
      {" \tabc\t ", "abc"},
      {"\u00A0abc\u3000", "abc"},               // no-break space, ideographic space
      {"\u2003\u202F abc\u205F\u1680", "abc"},  // em space, narrow no-break, math, ogham
      {"a b", "a b"},
      {"\u3000 \t\u00A0", ""},
      {"\nabc\n", "\nabc\n"},
      {"\r\nabc", "\r\nabc"},
      {"\vabc\f", "\vabc\f"},
      {"\u2028abc\u2029", "\u2028abc\u2029"},  // line and paragraph separators (Zl, Zp)
      {"\u0085abc", "\u0085abc"},              // next line (a control character)
      {"\u200Babc\uFEFF", "\u200Babc\uFEFF"},  // zero-width space, BOM (Cf)
      {" \nabc\n ", "\nabc\n"},
      {"\xFF abc\xC3 ", "\xFF abc\xC3"},  // ill-formed bytes are kept and stop the trim
  };
  for (const auto& c : cases) {
    GoogleMeetStrategy meet(c.given, c.given);
    TeamsStrategy teams(c.given);
    EXPECT_EQ(meet.tileAnchorClass(), c.want.empty() ? "oZRSLe" : c.want) << c.given;
    EXPECT_EQ(meet.speakingClass(), c.want.empty() ? "kssMZb" : c.want) << c.given;
    EXPECT_EQ(teams.speakingClass(), c.want.empty() ? "vdi-frame-occlusion" : c.want) << c.given;
  }
}

struct MeetCase {
  const char* name;
  json content;
  int tileCount;
  TileSnapshot tiles;
};

class MeetReadTiles : public ::testing::TestWithParam<MeetCase> {};

TEST_P(MeetReadTiles, Reads) {
  const auto& c = GetParam();
  Page page(c.content);
  GoogleMeetStrategy meet(std::nullopt, std::nullopt);
  auto reading = meet.readTiles(page.window);
  EXPECT_EQ(reading.tileCount, c.tileCount);
  EXPECT_EQ(reading.tiles, c.tiles);
}

json deepMarker(int depth) {
  json node = {{"AXRole", "AXGroup"}, {"AXDOMClassList", json::array({"kssMZb"})}};
  for (int i = 1; i < depth; ++i)
    node = group({node});
  return node;
}

INSTANTIATE_TEST_SUITE_P(
    Table, MeetReadTiles,
    ::testing::Values(
        MeetCase{"an anchor inside an anchor is one tile",
                 group({group({text("Ana"), group({text("Bo")}, {"oZRSLe"})}, {"oZRSLe"})}),
                 1,
                 {{"Ana", {"Ana", false}}}},
        MeetCase{
            "You and values without letters are no names; A1 is",
            group({group({text("You")}, {"oZRSLe"}), group({text("42"), text("--")}, {"oZRSLe"}),
                   group({text("A1")}, {"oZRSLe"})}),
            3,
            {{"A1", {"A1", false}}}},
        MeetCase{"speaking marker at depth 10 counts, at 11 does not",
                 group({group({text("Near"), deepMarker(10)}, {"oZRSLe"}),
                        group({text("Far"), deepMarker(11)}, {"oZRSLe"})}),
                 2,
                 {{"Near", {"Near", true}}, {"Far", {"Far", false}}}},
        MeetCase{"the same name twice: the later tile decides",
                 group({meetTile("Sam", true), meetTile("Sam", false)}),
                 2,
                 {{"Sam", {"Sam", false}}}},
        MeetCase{"the speaking token must be a whole token",
                 group({meetTile("Ana", false, {}, {"kssMZbX"})}),
                 1,
                 {{"Ana", {"Ana", false}}}},
        MeetCase{"no tiles", group({text("Lobby")}), 0, {}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(GoogleMeetStrategy, MarkerBeyondTheWalkBudgetIsNotSpeaking) {
  std::vector<json> kids{text("Ana")};
  for (int i = 0; i < 298; ++i)
    kids.push_back({{"AXRole", "AXGroup"}});
  kids.push_back({{"AXDOMClassList", json::array({"kssMZb"})}});  // node 301
  Page page(group({group(kids, {"oZRSLe"})}));
  GoogleMeetStrategy meet(std::nullopt, std::nullopt);
  EXPECT_EQ(meet.readTiles(page.window).tiles.at("Ana").speaking, false);
}

TEST(GoogleMeetStrategy, SelfTileFoundOnceThenOnlyNewNamesRechecked) {
  Page page(group({meetTile("Ana", false, {"Reframe", "Pin Ana to your main screen"}),
                   meetTile("Bo", false, {"Pin Bo to your main screen"}),
                   meetTile("Cy", false, {"More options for Cy"})}));
  GoogleMeetStrategy meet(std::nullopt, std::nullopt);
  meet.readTiles(page.window);
  EXPECT_EQ(meet.selfTileName(), "Ana");  // own control wins over an other-tile control
  EXPECT_EQ(meet.selfTile->checkedNames, (std::set<std::string>{"Ana", "Bo"}));

  // Known names are not walked again: each later poll costs only the undecided tile's recheck.
  auto& ax = page.desktop.accessibility();
  ax.resetReadCount();
  meet.readTiles(page.window);
  const auto withRecheck = ax.readCount();
  page.desktop.load({{"applications",
                      json::array({meetApp(3, {meetTile("Ana", false), meetTile("Bo", false)})})}});
  Page known(group({meetTile("Ana", false), meetTile("Bo", false), meetTile("Cy", false)}));
  GoogleMeetStrategy fresh(std::nullopt, std::nullopt);
  fresh.selfTile->name = "Ana";
  fresh.selfTile->checkedNames = {"Ana", "Bo", "Cy"};
  known.desktop.accessibility().resetReadCount();
  fresh.readTiles(known.window);
  EXPECT_LT(known.desktop.accessibility().readCount(), withRecheck);
}

TEST(GoogleMeetStrategy, SelfMutedOnlyForMeetTitles) {
  for (const auto& [title, want] :
       std::vector<std::pair<std::string, std::optional<bool>>>{{"Meet - abc", true},
                                                                {"meet", true},
                                                                {"Meeting - x", std::nullopt},
                                                                {"Google Meet", std::nullopt}}) {
    Page page(group({micButton("Turn on microphone (\u2318 + d)")}), title);
    GoogleMeetStrategy meet(std::nullopt, std::nullopt);
    EXPECT_EQ(meet.readSelfMuted(ax::Element(), page.window), want) << title;
  }
}

TEST(TileClassFlipTracker, RankingLimitsAndStop) {
  TileClassFlipTracker tracker;
  // Ten tokens flip on tile A twice each; "wide" flips on two tiles once each (2 flips, 2 tiles).
  std::set<std::string> on{"wide"};
  for (int i = 0; i < 10; ++i)
    on.insert("t" + std::to_string(i));
  tracker.record({{"A", {}}, {"B", {}}});
  tracker.record({{"A", on}, {"B", {"wide"}}});
  tracker.record({{"A", {}}, {"B", {"wide"}}});
  auto got = tracker.candidates();
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got[0], (ClassCandidate{"wide", 3, 2, 2}));  // more tiles ranks first
  EXPECT_EQ(got[1].token, "t0");                         // ties by token text
  EXPECT_EQ(got[7].token, "t6");

  TileClassFlipTracker once;
  once.record({{"A", {}}});
  once.record({{"A", {"x"}}});
  EXPECT_TRUE(once.candidates().empty());  // one flip is not enough
}

TEST(TileClassFlipTracker, AdmitsAtMostMaxTrackedTokens) {
  TileClassFlipTracker tracker;
  std::set<std::string> many;
  for (int i = 0; i < 400; ++i)
    many.insert("k" + std::to_string(1000 + i));
  tracker.record({{"A", {}}});
  tracker.record({{"A", many}});
  tracker.record({{"A", {}}});
  // Only the admitted 300 could ever flip twice; the others never became tracked.
  tracker.record({{"A", many}});
  auto got = tracker.candidates();
  EXPECT_EQ(got.size(), 8u);
  EXPECT_EQ(got[0].flips, 3);
}

TEST(TeamsStrategy, TokensTitlesAndTiles) {
  EXPECT_EQ(TeamsStrategy(std::nullopt).speakingClass(), "vdi-frame-occlusion");
  EXPECT_EQ(TeamsStrategy("   ").speakingClass(), "vdi-frame-occlusion");
  EXPECT_EQ(TeamsStrategy("  spk  ").speakingClass(), "spk");
  TeamsStrategy teams(std::nullopt);
  for (const auto& [title, want] :
       std::vector<std::pair<std::string, bool>>{{"Meeting with Ana | Microsoft Teams", true},
                                                 {"MICROSOFT TEAMS - MEETING", true},
                                                 {"Chat | Microsoft Teams", false}}) {
    EXPECT_EQ(teams.matchesWindowTitle(title), want) << title;
  }

  auto tile = [](const std::string& name, std::vector<std::string> speakingClasses,
                 int markerDepth = 1) {
    json marker = {{"AXDOMClassList", json::array({"bkg_abc"})}};
    for (int i = 1; i < markerDepth; ++i)
      marker = group({marker});
    return json{
        {"AXRole", "AXMenuItem"},
        {"children", json::array({text(name), marker, {{"AXDOMClassList", speakingClasses}}})}};
  };
  Page page(group({tile("Ana", {"vdi-frame-occlusion"}), tile("Bo", {"vdi-frame-occlusion-x"}),
                   tile("Ana", {"other"}), tile("Deep", {}, 9)}));
  auto reading = teams.readTiles(page.window);
  // "Deep": marker 9 levels below the menu item, so it is not a tile; its inside has none either.
  EXPECT_EQ(reading.tileCount, 3);
  EXPECT_EQ(reading.tiles, (TileSnapshot{{"Ana", {"Ana", false}}, {"Bo", {"Bo", false}}}));
}

// Observer poll loop with the Meet reader: self name once, candidates on the 50th found-poll,
// the tracker stopping for good at the first speaker, and the diagnostics trigger.
class MeetObserverTest : public ::testing::Test {
 protected:
  class Capture : public ObserverOutput {
   public:
    void writeLine(std::string_view line) override { lines.push_back(*base64Decode(line)); }
    void flush() override {}
    void log(std::string_view line) override { logs.emplace_back(line); }
    std::vector<std::string> lines, logs;
  };

  void show(const std::vector<json>& tiles) {
    desktop.load({{"applications", json::array({meetApp(9, tiles, "Turn off microphone")})}});
  }
  std::vector<json> tilesWithHover(bool hoverOnAna) {
    return {meetTile("Ana", false, {"Reframe"},
                     hoverOnAna ? std::vector<std::string>{"hov"} : std::vector<std::string>{}),
            meetTile("Bo", false, {"Pin Bo to your main screen"},
                     hoverOnAna ? std::vector<std::string>{} : std::vector<std::string>{"hov"})};
  }

  std::string triggerPath =
      ::testing::TempDir() + "orvix-meet-trigger-" + std::to_string(::getpid());
  sim::SimDesktop desktop;
  GoogleMeetStrategy meet{std::nullopt, std::nullopt};
  EnhancedUserInterfaceGuard guard{nullptr};
  Capture out;
  MeetingObserver observer{meet, desktop.workspace(), desktop.accessibility(), guard, out,
                           true, triggerPath};
};

TEST_F(MeetObserverTest, SelfNameCandidatesAndStop) {
  for (int poll = 1; poll <= 50; ++poll) {
    show(tilesWithHover(poll % 2 == 0));
    observer.poll();
  }
  auto count = [&](std::string_view fragment) {
    return std::count_if(out.lines.begin(), out.lines.end(),
                         [&](const auto& l) { return l.find(fragment) != std::string::npos; });
  };
  EXPECT_EQ(count(R"({"selfName":"Ana"})"), 1);
  EXPECT_EQ(std::count(out.logs.begin(), out.logs.end(),
                       "[orvix-meeting-observer] self tile found (nameLength=3)"),
            1);
  ASSERT_EQ(count("classCandidates"), 1);
  EXPECT_EQ(out.lines.back(),
            R"({"classCandidates":[{"flips":98,"peak":1,"tiles":2,"token":"hov"}]})");

  // A speaker stops the tracker: no candidates on the 100th poll.
  show({meetTile("Ana", true), meetTile("Bo", false)});
  observer.poll();
  EXPECT_TRUE(meet.classFlips->isStopped());
  for (int poll = 52; poll <= 100; ++poll) {
    show(tilesWithHover(poll % 2 == 0));
    observer.poll();
  }
  EXPECT_EQ(count("classCandidates"), 1);
}

TEST_F(MeetObserverTest, DiagnosticsBlocksOnChangeAndOncePerTrigger) {
  auto blocks = [&](std::string_view reason) {
    return std::count_if(out.logs.begin(), out.logs.end(), [&](const auto& l) {
      return l.starts_with("[meet-layout] reason=" + std::string(reason));
    });
  };
  show({meetTile("Ana", false)});
  observer.poll();  // poll 1: not a fingerprint poll
  EXPECT_EQ(blocks("structure-changed"), 0);
  observer.poll();  // poll 2: first fingerprint
  observer.poll();
  observer.poll();  // poll 4: same shape
  EXPECT_EQ(blocks("structure-changed"), 1);

  { std::ofstream(triggerPath) << ""; }
  observer.poll();  // poll 5: odd, but the trigger is honoured
  observer.poll();
  EXPECT_EQ(blocks("manual-trigger"), 1);
  EXPECT_FALSE(snapshotTriggerPresent(triggerPath));

  // A link in place of the file is never acted on, nor followed.
  std::string target = triggerPath + ".target";
  { std::ofstream(target) << "keep"; }
  ASSERT_EQ(::symlink(target.c_str(), triggerPath.c_str()), 0);
  observer.poll();
  EXPECT_EQ(blocks("manual-trigger"), 1);
  ::unlink(triggerPath.c_str());
  ::unlink(target.c_str());
}

}  // namespace
}  // namespace orvix::observer
