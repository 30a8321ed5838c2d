// One observer poll of a large Slack huddle window on the stand-in desktop: CPU time per poll and
// accessibility reads per poll.
#include <benchmark/benchmark.h>

#include "google_meet_strategy.h"
#include "observer.h"
#include "sim_support.h"
#include "slack_strategy.h"

namespace {

using nlohmann::json;
using namespace orvix;
using namespace orvix::observer;

class NullOutput : public ObserverOutput {
 public:
  void writeLine(std::string_view) override {}
  void flush() override {}
  void log(std::string_view) override {}
};

// A group holding `count` nodes in all (itself included), at most `fanout` children per node.
json filler(int count, int fanout = 12) {
  json node = {{"AXRole", "AXGroup"}, {"AXDOMClassList", json::array({"c"})}};
  int remaining = count - 1;
  json children = json::array();
  while (remaining > 0) {
    int share = std::min(remaining, std::max(1, (count - 1 + fanout - 1) / fanout));
    children.push_back(filler(share, fanout));
    remaining -= share;
  }
  if (!children.empty()) node["children"] = children;
  return node;
}

// A grid cell of exactly `nodes` elements: the name, a deep video subtree, the speaker overlay.
json bigCell(int i, bool speaking, int nodes) {
  json overlay = {{"AXRole", "AXGroup"},
                  {"AXDOMClassList",
                   speaking ? json::array({"overlay--active_speaker"}) : json::array({"overlay"})}};
  return {
      {"AXRole", "AXGroup"},
      {"AXDOMIdentifier", "huddle-grid-gridcell-" + std::to_string(i)},
      {"children",
       json::array({{{"AXRole", "AXStaticText"}, {"AXValue", "Participant " + std::to_string(i)}},
                    filler(nodes - 3),
                    overlay})}};
}

json bigSlackDesktop(int windowNodes, int cells, int cellNodes) {
  json grid = {{"AXRole", "AXGroup"}, {"children", json::array()}};
  for (int i = 0; i < cells; ++i)
    grid["children"].push_back(bigCell(i, i == 3, cellNodes));
  json bar = {{"AXRole", "AXGroup"},
              {"children", json::array({testing::micButton("Mute microphone")})}};
  // window + web area + grid + cells + bar + button = cells + 5 nodes outside the sidebar.
  json sidebar = filler(windowNodes - cells - 5);
  json page = {{"AXRole", "AXWebArea"}, {"children", json::array({grid, bar, sidebar})}};
  json window = {
      {"AXRole", "AXWindow"}, {"AXTitle", "Huddle - Slack"}, {"children", json::array({page})}};
  return {{"applications", json::array({{{"pid", 10},
                                         {"bundleId", "com.tinyspeck.slackmacgap"},
                                         {"windows", json::array({window})}}})}};
}

void BM_SlackPoll(benchmark::State& state) {
  sim::SimDesktop desktop;
  desktop.load(bigSlackDesktop(4000, 25, 300));
  SlackHuddleStrategy slack;
  EnhancedUserInterfaceGuard guard(nullptr);
  NullOutput out;
  MeetingObserver observer(slack, desktop.workspace(), desktop.accessibility(), guard, out);
  observer.poll();  // the first poll writes the initial state lines
  desktop.accessibility().resetReadCount();
  for (auto _ : state)
    observer.poll();
  state.counters["reads_per_poll"] =
      static_cast<double>(desktop.accessibility().readCount()) / state.iterations();
}
BENCHMARK(BM_SlackPoll)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// A Meet tile of exactly `nodes` elements: controls, the name, a video subtree, a hover layer whose
// class moves between tiles.
json meetTile(int i, int nodes) {
  json controls = json::array();
  if (i == 0) {
    controls.push_back({{"AXRole", "AXButton"}, {"AXDescription", "Reframe"}});
  } else if (i % 6 != 0) {
    controls.push_back({{"AXRole", "AXButton"},
                        {"AXDescription", "Pin P" + std::to_string(i) + " to your main screen"}});
  } else {
    // No verdict yet: these tiles are walked again on every poll.
    controls.push_back({{"AXRole", "AXButton"}, {"AXDescription", "More options"}});
  }
  json children = controls;
  children.push_back({{"AXRole", "AXStaticText"}, {"AXValue", "P" + std::to_string(i)}});
  children.push_back(filler(nodes - 3));
  return {{"AXRole", "AXGroup"},
          {"AXDOMClassList", json::array({"oZRSLe", "tile"})},
          {"children", children}};
}

json bigMeetDesktop(int tiles, int tileNodes) {
  json grid = {{"AXRole", "AXGroup"}, {"children", json::array()}};
  for (int i = 0; i < tiles; ++i)
    grid["children"].push_back(meetTile(i, tileNodes));
  json page = {{"AXRole", "AXWebArea"},
               {"children", json::array({grid, testing::micButton("Turn off microphone")})}};
  json window = {{"AXRole", "AXWindow"},
                 {"AXTitle", "Meet - abc-defg-hij"},
                 {"children", json::array({page})}};
  return {{"applications", json::array({{{"pid", 11},
                                         {"bundleId", "com.google.Chrome"},
                                         {"windows", json::array({window})}}})}};
}

void BM_MeetPoll(benchmark::State& state) {
  sim::SimDesktop desktop;
  desktop.load(bigMeetDesktop(49, 300));
  GoogleMeetStrategy meet(std::nullopt, std::nullopt);
  EnhancedUserInterfaceGuard guard(nullptr);
  NullOutput out;
  MeetingObserver observer(meet, desktop.workspace(), desktop.accessibility(), guard, out);
  observer.poll();  // finds the user's own tile; later polls recheck only undecided tiles
  desktop.accessibility().resetReadCount();
  for (auto _ : state)
    observer.poll();
  state.counters["reads_per_poll"] =
      static_cast<double>(desktop.accessibility().readCount()) / state.iterations();
  state.counters["tracker_running"] = meet.classFlips->isStopped() ? 0 : 1;
}
BENCHMARK(BM_MeetPoll)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
