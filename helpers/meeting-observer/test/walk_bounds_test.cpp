// The depth limits and node budgets of the tree searches: each search is shown one node at the
// limit, which it must find, and the same node one step beyond, which it must not.
#include <gtest/gtest.h>

#include <functional>

#include "ax_read.h"
#include "constants.h"
#include "google_meet_strategy.h"
#include "mic_state.h"
#include "sim_support.h"
#include "slack_strategy.h"
#include "teams_strategy.h"

namespace orvix::observer {
namespace {

using nlohmann::json;
using namespace orvix::observer::testing;

json group(std::vector<json> children = {}) {
  return {{"AXRole", "AXGroup"}, {"children", std::move(children)}};
}

struct BoundCase {
  const char* name;
  int maxDepth, maxNodes;
  json target;                                    // the node the search looks for
  std::function<bool(const ax::Element&)> finds;  // runs the search from the window
};

std::vector<BoundCase> boundCases() {
  return {
      {"teams tile marker",
       8,
       80,
       {{"AXRole", "AXGroup"}, {"AXDOMClassList", json::array({"bkg_1"})}},
       [](const ax::Element& window) {
         int count = 0;
         return TeamsStrategy::hasTileMarkerDescendant(window, 0, count);
       }},
      {"slack grid cell",
       MAX_DEPTH,
       MAX_NODES,
       {{"AXRole", "AXGroup"}, {"AXDOMIdentifier", "huddle-grid-gridcell-1"}},
       [](const ax::Element& window) {
         std::vector<SlackHuddleStrategy::Cell> cells;
         int count = 0;
         SlackHuddleStrategy::findGridCells(window, 0, count, cells);
         return !cells.empty();
       }},
      {"meet tile anchor",
       MAX_DEPTH,
       MAX_NODES,
       {{"AXRole", "AXGroup"}, {"AXDOMClassList", json::array({"oZRSLe"})}},
       [](const ax::Element& window) {
         return !GoogleMeetStrategy(std::nullopt, std::nullopt).findAllTileAnchors(window).empty();
       }},
      {"mic button", MAX_DEPTH, MAX_NODES, micButton("Mute microphone"),
       [](const ax::Element& window) {
         return findMicButtonState(window, SlackHuddleStrategy::micLabels()).has_value();
       }},
  };
}

// The window is depth 0 and its content depth 1: `depth - 1` wrappers put the target at `depth`.
TEST(WalkBounds, TargetAtTheDepthLimitIsFoundOneDeeperIsNot) {
  for (const auto& c : boundCases()) {
    for (int depth : {c.maxDepth, c.maxDepth + 1}) {
      json node = c.target;
      for (int i = 1; i < depth; ++i)
        node = group({node});
      OneWindow fixture(node);
      EXPECT_EQ(c.finds(fixture.window), depth == c.maxDepth) << c.name << " at depth " << depth;
    }
  }
}

// The window and one group come first, then `fillers` empty elements, then the target: with
// budget - 3 fillers the target is the last element the budget allows.
TEST(WalkBounds, TargetAsTheLastElementOfTheBudgetIsFoundOneLaterIsNot) {
  for (const auto& c : boundCases()) {
    for (int fillers : {c.maxNodes - 3, c.maxNodes - 2}) {
      std::vector<json> children(fillers, json{{"AXRole", "AXGroup"}});
      children.push_back(c.target);
      OneWindow fixture(group(children));
      EXPECT_EQ(c.finds(fixture.window), fillers == c.maxNodes - 3)
          << c.name << " after " << fillers << " fillers";
    }
  }
}

}  // namespace
}  // namespace orvix::observer
