#include "speaking_edges.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace orvix::observer {
namespace {

// Builds a snapshot of tiles whose id equals the name; `speaking` lists the speaking names.
TileSnapshot tiles(const std::vector<std::string>& names,
                   const std::vector<std::string>& speaking) {
  TileSnapshot out;
  for (const auto& name : names) {
    bool on = std::find(speaking.begin(), speaking.end(), name) != speaking.end();
    out[name] = {name, on};
  }
  return out;
}

std::vector<std::string> texts(const std::vector<SpeakingEdge>& edges) {
  std::vector<std::string> out;
  for (const auto& e : edges)
    out.push_back(e.text());
  std::sort(out.begin(), out.end());
  return out;
}

struct Poll {
  std::vector<std::string> speaking;
  std::vector<std::string> expected;  // edges as text, sorted
};

struct Scenario {
  const char* name;
  std::vector<std::string> names;
  std::vector<Poll> polls;
};

const std::vector<std::string> kFour{"T1", "T2", "T3", "T4"};
const std::vector<std::string> kAll4{"T1", "T2", "T3", "T4"};
const std::vector<std::string> kEight{"P1", "P2", "P3", "P4", "P5", "P6", "P7", "P8"};
const std::vector<std::string> kSix{"C1", "C2", "C3", "C4", "C5", "C6"};

class SpeakingEdgeScenarios : public testing::TestWithParam<Scenario> {};

TEST_P(SpeakingEdgeScenarios, EdgesPerPoll) {
  const Scenario& s = GetParam();
  SpeakingEdgeState state;
  for (std::size_t i = 0; i < s.polls.size(); ++i) {
    auto edges = resolveSpeakingEdges(tiles(s.names, s.polls[i].speaking), state);
    EXPECT_EQ(texts(edges), s.polls[i].expected) << "poll " << i;
    // The mask never holds a tile that is not speaking now.
    for (const auto& id : state.maskedIds) {
      EXPECT_NE(std::find(s.polls[i].speaking.begin(), s.polls[i].speaking.end(), id),
                s.polls[i].speaking.end());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SpeakingEdgeScenarios,
    testing::Values(
        Scenario{"eight tiles flip all at once and back: nothing",
                 kEight,
                 {{{}, {}}, {kEight, {}}, {{}, {}}}},
        Scenario{"burst discarded, next real speaker reported",
                 kFour,
                 {{{}, {}}, {kAll4, {}}, {{}, {}}, {{"T1"}, {"T1=true"}}, {{}, {"T1=false"}}}},
        Scenario{"repeating multi-poll flip stays masked",
                 kFour,
                 {{{}, {}},
                  {kAll4, {}},
                  {kAll4, {}},
                  {{}, {}},
                  {kAll4, {}},
                  {{}, {}},
                  {kAll4, {}},
                  {kAll4, {}},
                  {{}, {}}}},
        Scenario{"flip narrowing to one speaker releases them at once",
                 kFour,
                 {{{}, {}}, {kAll4, {}}, {kAll4, {}}, {{"T4"}, {"T4=true"}}, {{}, {"T4=false"}}}},
        Scenario{"two-person cross-talk is not debounced",
                 kSix,
                 {{{}, {}}, {{"C1", "C2"}, {"C1=true", "C2=true"}}, {{"C2"}, {"C1=false"}}}},
        // Boundaries of the flip test: fewer than four ids, or below three quarters, is real.
        Scenario{
            "3 of 4 is no flip", kFour, {{{"T1", "T2", "T3"}, {"T1=true", "T2=true", "T3=true"}}}},
        Scenario{"4 of 6 is no flip",
                 kSix,
                 {{{"C1", "C2", "C3", "C4"}, {"C1=true", "C2=true", "C3=true", "C4=true"}}}},
        Scenario{"4 of 5 is a flip", {"A", "B", "C", "D", "E"}, {{{"A", "B", "C", "D"}, {}}}},
        Scenario{"6 of 8 is a flip (equality counts)",
                 kEight,
                 {{{"P1", "P2", "P3", "P4", "P5", "P6"}, {}}}},
        Scenario{"a reported speaker silent during a flip of the others stops in that poll",
                 {"A", "B", "C", "D", "E"},
                 {{{"A"}, {"A=true"}}, {{"B", "C", "D", "E"}, {"A=false"}}, {{}, {}}}},
        Scenario{"a reported speaker lit during a flip stays speaking until it is silent",
                 kFour,
                 {{{"T1"}, {"T1=true"}}, {kAll4, {}}, {{"T1"}, {}}, {{}, {"T1=false"}}}}),
    [](const testing::TestParamInfo<Scenario>& info) {
      return "case" + std::to_string(info.index);
    });

TEST(SpeakingEdges, EmptySnapshotClearsMaskAndKeepsReportedState) {
  SpeakingEdgeState state;
  resolveSpeakingEdges(tiles({"A"}, {"A"}), state);
  state.maskedIds.insert("stale");
  EXPECT_TRUE(resolveSpeakingEdges({}, state).empty());
  EXPECT_TRUE(state.maskedIds.empty());
  EXPECT_EQ(state.reportedSpeaking.at("A"), true);
}

TEST(SpeakingEdges, SameNameOnTwoTilesGivesTwoEdges) {
  SpeakingEdgeState state;
  TileSnapshot snapshot{{"id1", {"Sam", true}}, {"id2", {"Sam", true}}, {"id3", {"Kim", false}}};
  auto edges = resolveSpeakingEdges(snapshot, state);
  EXPECT_EQ(texts(edges), (std::vector<std::string>{"Sam=true", "Sam=true"}));
}

}  // namespace
}  // namespace orvix::observer
