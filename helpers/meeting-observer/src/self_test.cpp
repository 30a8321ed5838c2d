#include "self_test.h"

#include <algorithm>
#include <map>
#include <set>

#include "class_flips.h"
#include "google_meet_strategy.h"
#include "self_tile.h"
#include "slack_strategy.h"
#include "teams_strategy.h"

namespace orvix::observer {

namespace {

void verdictLine(std::ostream& out, bool ok, const std::string& what) {
  out << (ok ? "PASS " : "FAIL ") << what << "\n";
}

// A tile's verdict from all its control descriptions: own wins over other.
std::optional<bool> tileVerdict(const std::vector<std::string>& descriptions) {
  bool other = false;
  for (const auto& d : descriptions) {
    auto v = meetTileControlVerdict(d);
    if (v == true) return true;
    other = other || v == false;
  }
  return other ? std::optional<bool>(false) : std::nullopt;
}

TileSnapshot snapshot(const std::vector<std::string>& names,
                      const std::set<std::string>& speaking) {
  TileSnapshot out;
  for (const auto& n : names)
    out[n] = {n, speaking.count(n) > 0};
  return out;
}

std::string listText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i)
    out += (i ? ", " : "") + items[i];
  return out + "]";
}

std::vector<std::string> edgeTexts(const std::vector<SpeakingEdge>& edges) {
  std::vector<std::string> out;
  for (const auto& e : edges)
    out.push_back(e.text());
  return out;
}

}  // namespace

bool runSelfTileSelfTest(std::ostream& out) {
  bool passed = true;
  const std::string n = "Ana";
  struct VerdictCase {
    const char* name;
    std::vector<std::string> descriptions;
    std::optional<bool> want;
  };
  const VerdictCase verdicts[] = {
      {"own tile", {"Reframe", "Backgrounds and effects", "More options for " + n}, true},
      {"another participant, unmuted",
       {"Pin " + n + " to your main screen", "You can't remotely mute " + n + "'s microphone",
        "More options for " + n},
       false},
      {"another participant, muted",
       {"Pin " + n + " to your main screen", "You can't unmute someone else",
        "More options for " + n},
       false},
      {"only a shared control readable yet", {"More options for " + n}, std::nullopt},
  };
  for (const auto& c : verdicts) {
    bool ok = tileVerdict(c.descriptions) == c.want;
    verdictLine(out, ok, std::string("meet self tile: ") + c.name);
    passed = passed && ok;
  }

  struct ReportCase {
    const char* name;
    std::optional<std::string> last, current, want;
  };
  const ReportCase reports[] = {
      {"first name found is reported", std::nullopt, "A", "A"},
      {"the same name is not reported again", "A", "A", std::nullopt},
      {"a poll without the tile reports nothing", "A", std::nullopt, std::nullopt},
      {"a new name is reported", "A", "B", "B"},
  };
  for (const auto& c : reports) {
    bool ok = nextSelfTileReport(c.last, c.current) == c.want;
    verdictLine(out, ok, std::string("self name report: ") + c.name);
    passed = passed && ok;
  }

  // The box across three polls: found on the first, an unjudged tile retried, a rename followed.
  SelfTileBox box;
  std::vector<std::string> calls;
  auto recheckWith = [&](std::map<std::string, std::optional<bool>> answers) {
    return [&calls, answers](const std::string& name) -> std::optional<bool> {
      calls.push_back(name);
      auto it = answers.find(name);
      return it == answers.end() ? std::nullopt : it->second;
    };
  };
  updateSelfTile(box, true, {"A", "S"}, {{"A", true}, {"S", false}}, recheckWith({}));
  bool ok = box.name == "A" && box.checkedNames == std::set<std::string>{"A", "S"} && calls.empty();
  updateSelfTile(box, false, {"A", "S"}, {}, recheckWith({}));
  ok = ok && calls.empty();
  verdictLine(out, ok, "self tile: found on the first poll, known tiles not re-read");
  passed = passed && ok;

  updateSelfTile(box, false, {"G", "S", "R"}, {}, recheckWith({{"G", std::nullopt}, {"R", false}}));
  ok = calls == std::vector<std::string>{"G", "R"} && box.name == "A" &&
       box.checkedNames.count("R") && !box.checkedNames.count("G");
  verdictLine(out, ok, "self tile: an unreadable tile is read again, not ruled out");
  passed = passed && ok;

  calls.clear();
  updateSelfTile(box, false, {"G", "S", "R"}, {}, recheckWith({{"G", true}}));
  ok = calls == std::vector<std::string>{"G"} && box.name == "G";
  verdictLine(out, ok, "self tile: a renamed self tile is found, new names checked once");
  return passed && ok;
}

bool runClassFlipSelfTest(std::ostream& out, std::ostream& err) {
  using Record = std::map<std::string, std::set<std::string>>;
  TileClassFlipTracker tracker;
  const Record records[] = {
      {{"A", {"base"}}, {"B", {"base"}}},
      {{"A", {"base", "spk", "hov"}}, {"B", {"base"}}},
      {{"A", {"base", "hov"}}, {"B", {"base", "spk"}}},
      {{"A", {"base", "spk"}}, {"B", {"base"}}},
      {{"A", {"base", "spk"}}},
      {{"A", {"base", "spk"}}, {"B", {"base", "gone"}}},
  };
  for (const auto& r : records)
    tracker.record(r);
  const std::vector<ClassCandidate> want{{"spk", 5, 2, 1}, {"hov", 2, 1, 1}};
  auto got = tracker.candidates();
  bool ok = got == want;
  if (!ok)
    err << "  got " << describeCandidates(got) << " want " << describeCandidates(want) << "\n";

  // A stopped tracker records nothing more.
  tracker.stop();
  for (const char* token : {"x", "y", "x"})
    tracker.record({{"A", {token}}});
  if (!tracker.candidates().empty()) {
    if (ok) err << "  got " << describeCandidates(tracker.candidates()) << " want []\n";
    ok = false;
  }
  verdictLine(out, ok, "tile class flips rank what moves between people");
  return ok;
}

bool runMicLabelSelfTest(std::ostream& out) {
  const MicButtonLabels& meet = GoogleMeetStrategy::micLabels();
  const MicButtonLabels& slack = SlackHuddleStrategy::micLabels();
  const MicLabelSelfTestCase cases[] = {
      {meet, "Turn on microphone", true, "meet muted"},
      {meet, "Turn off microphone", false, "meet unmuted"},
      {meet, "Turn off microphone (\u2318 + d)", false, "meet shortcut suffix"},
      {meet, "Turn on camera", std::nullopt, "meet camera ignored"},
      {slack, "Unmute microphone", true, "slack muted"},
      {slack, "Mute microphone", false, "slack unmuted"},
      {slack, "Mute conversation", std::nullopt, "slack notification mute ignored"},
      {slack, "Turn on camera", std::nullopt, "slack camera ignored"},
  };
  bool passed = true;
  for (const auto& c : cases) {
    bool ok = classifyMicButtonLabel(c.description, c.labels) == c.want;
    verdictLine(out, ok, "mic label: " + c.name);
    passed = passed && ok;
  }
  return passed;
}

bool runTeamsTileMarkerSelfTest(std::ostream& out) {
  const std::pair<const char*, bool> cases[] = {
      {"bkg_NDc4MmUxZmM4bGl2ZWNpZA", true},
      {"vdi-occlusion", true},
      {"vdi-frame-occlusion", false},
      {"lpc-hover-target-container", false},
      {"fui-Flex", false},
  };
  bool passed = true;
  for (const auto& [token, want] : cases) {
    bool ok = TeamsStrategy::isTeamsTileMarkerClass(token) == want;
    verdictLine(out, ok, std::string("teams tile marker: ") + token);
    passed = passed && ok;
  }
  return passed;
}

std::vector<SelfTestScenario> speakingEdgeScenarios() {
  const std::vector<std::string> eight{"P1", "P2", "P3", "P4", "P5", "P6", "P7", "P8"};
  const std::vector<std::string> four{"T1", "T2", "T3", "T4"};
  const std::vector<std::string> six{"C1", "C2", "C3", "C4", "C5", "C6"};
  const std::set<std::string> all8(eight.begin(), eight.end());
  const std::set<std::string> all4(four.begin(), four.end());
  auto silent = [](const std::vector<std::string>& names) { return snapshot(names, {}); };
  using Edges = std::vector<SpeakingEdge>;

  return {
      {"mass-flip glitch lighting every tile at once is fully discarded",
       {silent(eight), snapshot(eight, all8), silent(eight)},
       {{}, {}, {}}},
      {"4-tile no-names regression: burst discarded, next real speaker still reported",
       {silent(four), snapshot(four, all4), silent(four), snapshot(four, {"T1"}), silent(four)},
       {{}, {}, {}, Edges{{"T1", true}}, Edges{{"T1", false}}}},
      {"repeating multi-poll mass flip stays fully masked regardless of duration or repeat count",
       {silent(four), snapshot(four, all4), snapshot(four, all4), silent(four),
        snapshot(four, all4), silent(four), snapshot(four, all4), snapshot(four, all4),
        silent(four)},
       {{}, {}, {}, {}, {}, {}, {}, {}, {}}},
      {"mass flip narrowing to one real speaker releases them immediately, no delay",
       {silent(four), snapshot(four, all4), snapshot(four, all4), snapshot(four, {"T4"}),
        silent(four)},
       {{}, {}, {}, Edges{{"T4", true}}, Edges{{"T4", false}}}},
      {"ordinary 2-person cross-talk is reported immediately, not debounced",
       {silent(six), snapshot(six, {"C1", "C2"}), snapshot(six, {"C2"})},
       {{}, Edges{{"C1", true}, {"C2", true}}, Edges{{"C1", false}}}},
  };
}

bool runSpeakingEdgeScenarios(const std::vector<SelfTestScenario>& scenarios, std::ostream& out,
                              std::ostream& err) {
  bool passed = true;
  for (const auto& scenario : scenarios) {
    SpeakingEdgeState state;
    bool ok = true;
    for (std::size_t i = 0; i < scenario.polls.size(); ++i) {
      auto got = edgeTexts(resolveSpeakingEdges(scenario.polls[i], state));
      auto want = i < scenario.expected.size() ? edgeTexts(scenario.expected[i])
                                               : std::vector<std::string>{};
      // Edges of one poll have no defined order: compare them as sets.
      auto gotSet = std::multiset<std::string>(got.begin(), got.end());
      auto wantSet = std::multiset<std::string>(want.begin(), want.end());
      if (gotSet != wantSet) {
        err << "  poll " << i << ": got " << listText(got) << " want " << listText(want) << "\n";
        ok = false;
      }
    }
    verdictLine(out, ok, scenario.name);
    passed = passed && ok;
  }
  return passed;
}

bool runSelfTest(std::ostream& out, std::ostream& err) {
  bool passed = runSelfTileSelfTest(out);
  passed = runClassFlipSelfTest(out, err) && passed;
  passed = runMicLabelSelfTest(out) && passed;
  passed = runTeamsTileMarkerSelfTest(out) && passed;
  passed = runSpeakingEdgeScenarios(speakingEdgeScenarios(), out, err) && passed;
  out.flush();
  err.flush();
  return passed;
}

}  // namespace orvix::observer
