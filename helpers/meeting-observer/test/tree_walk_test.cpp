// The shared tree walk: visiting order and limits, one batched read per visited node, and node
// values converted exactly as the typed reads convert them.
#include <gtest/gtest.h>

#include <functional>

#include "ax_read.h"
#include "constants.h"
#include "google_meet_strategy.h"
#include "mic_state.h"
#include "sim_support.h"
#include "slack_strategy.h"
#include "target.h"
#include "teams_strategy.h"
#include "tree_walk.h"

namespace orvix::observer {
namespace {

using nlohmann::json;
using namespace orvix::observer::testing;

json group(std::vector<json> children = {}, json attributes = json::object()) {
  if (!attributes.contains("AXRole")) attributes["AXRole"] = "AXGroup";
  attributes["children"] = std::move(children);
  return attributes;
}

json text(const std::string& value) {
  return {{"AXRole", "AXStaticText"}, {"AXValue", value}};
}

json node(const std::string& id, std::vector<json> children = {}) {
  return {{"AXRole", "AXGroup"},
          {"AXDOMIdentifier", id},
          {"AXValue", "v-" + id},
          {"children", std::move(children)}};
}

// r > (a > (a1, a2 > a21), b > b1, c); r sits at depth 0.
json smallTree() {
  return node("r", {node("a", {node("a1"), node("a2", {node("a21")})}), node("b", {node("b1")}),
                    node("c")});
}

TEST(TreeWalk, PreOrderWithinLimitsOneReadPerVisitedNode) {
  const struct {
    const char* name;
    WalkLimits limits;
    std::string skipAt, stopAt;
    std::string want;
  } cases[] = {
      {"whole tree", {10, 100}, "", "", "r a a1 a2 a21 b b1 c"},
      {"depth 1 is the deepest level", {1, 100}, "", "", "r a b c"},
      {"the budget ends the walk", {10, 4}, "", "", "r a a1 a2"},
      {"skipping a node's children", {10, 100}, "a", "", "r a b b1 c"},
      {"stopping the walk", {10, 100}, "", "a2", "r a a1 a2"},
      // a1, a2 and b1 sit below the deepest level but use up the budget: c is never reached.
      {"nodes past the depth use the budget", {1, 6, true}, "", "", "r a b"},
  };
  for (const auto& c : cases) {
    OneWindow fixture(smallTree());
    const ax::Element root = axChildren(fixture.window).at(0);
    auto& accessibility = fixture.desktop.accessibility();
    accessibility.resetReadCount();
    std::vector<std::string> visited;
    int counter = 0;
    const bool completed = walkTree(
        root, 0, c.limits, counter,
        [](int) { return NodeField::DomId | NodeField::Role | NodeField::Value; },
        [&](const AXNode& n) {
          EXPECT_EQ(n.value(), "v-" + n.domId()) << c.name;
          EXPECT_EQ(n.role(), "AXGroup") << c.name;
          visited.push_back(n.domId());
          if (n.domId() == c.stopAt) return WalkStep::Stop;
          return n.domId() == c.skipAt ? WalkStep::SkipChildren : WalkStep::Descend;
        });
    std::string joined;
    for (const auto& id : visited)
      joined += (joined.empty() ? "" : " ") + id;
    EXPECT_EQ(joined, c.want) << c.name;
    EXPECT_EQ(completed, c.stopAt.empty()) << c.name;
    // Several attributes and the children of a node come in one read; nodes that are only
    // counted are not read at all.
    EXPECT_EQ(accessibility.readCount(), visited.size()) << c.name;
  }
}

TEST(TreeWalk, NodeValuesConvertAsTheTypedReads) {
  OneWindow fixture(group({
      group({text("a"), text("b")}, {{"AXSubrole", "AXTile"},
                                     {"AXTitle", "T"},
                                     {"AXDOMClassList", {"x", "y  z"}},
                                     {"AXDOMIdentifier", "t1"},
                                     {"AXDescription", "Ana"},
                                     {"AXValue", "Ana B"}}),
      group({text("a")}, {{"AXRole", 5},
                          {"AXSubrole", {{"error", -25204}}},
                          {"AXValue", true},
                          {"AXDescription", ""},
                          {"AXTitle", json::array({"T"})},
                          {"AXDOMClassList", json::array({"a", 1})},
                          {"AXDOMIdentifier", 7},
                          {"AXChildren", json::array({"a"})}}),
      group({text("a")}, {{"AXDOMClassList", {{"error", -25212}}},
                          {"AXDOMIdentifier", {{"error", -25205}}},
                          {"AXChildren", {{"error", -25204}}}}),
      group({}, {{"AXDOMClassList", "x y"}}),
      group({}, {{"AXDOMClassList", json::array()}}),
  }));
  std::vector<ax::Element> elements = axChildren(axChildren(fixture.window).at(0));
  ASSERT_EQ(elements.size(), 5u);
  elements.emplace_back();  // an empty handle: nothing is readable
  const NodeFields all = NodeField::Role | NodeField::Subrole | NodeField::Description |
                         NodeField::Value | NodeField::Title | NodeField::DomClassList |
                         NodeField::DomId | NodeField::Children;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const ax::Element& e = elements[i];
    const AXNode n = AXNode::read(e, all);
    EXPECT_EQ(n.role(), axString(e, "AXRole")) << i;
    EXPECT_EQ(n.subrole(), axString(e, "AXSubrole")) << i;
    EXPECT_EQ(n.description(), axString(e, "AXDescription")) << i;
    EXPECT_EQ(n.value(), axString(e, "AXValue")) << i;
    EXPECT_EQ(n.title(), axString(e, "AXTitle")) << i;
    EXPECT_EQ(n.domClassList(), axDomClassList(e)) << i;
    EXPECT_EQ(n.domId(), axDomId(e)) << i;
    EXPECT_EQ(n.children(), axChildren(e)) << i;
  }
  // The first node shows that the values are really there.
  EXPECT_EQ(AXNode::read(elements[0], all).domClassList(), "x y  z");
  EXPECT_EQ(AXNode::read(elements[0], all).children().size(), 2u);
}

// Each reader reads every node it visits once, whatever it needs of the node.
TEST(TreeWalk, ReadersReadEachVisitedNodeOnce) {
  const json teamsTile = {
      {"AXRole", "AXMenuItem"},
      {"children", json::array({group({}, {{"AXDOMClassList", json::array({"bkg_1"})}})})}};
  const struct {
    const char* name;
    json content;
    // Runs the reader from the window or from the window's content; answers the nodes it
    // visited.
    std::function<int(const ax::Element& window, const ax::Element& content)> visited;
  } cases[] = {
      {"web area", group({group(), group({}, {{"AXRole", "AXWebArea"}})}),
       [](const ax::Element& window, const ax::Element&) {
         int scanned = 0;
         EXPECT_TRUE(findWebArea(window, 0, scanned));
         return scanned;
       }},
      {"slack grid cells", group({slackCell("1", "Ana", false), slackCell("2", "Bo", true)}),
       [](const ax::Element& window, const ax::Element&) {
         std::vector<SlackHuddleStrategy::Cell> cells;
         int count = 0;
         SlackHuddleStrategy::findGridCells(window, 0, count, cells);
         EXPECT_EQ(cells.size(), 2u);
         return count;
       }},
      {"slack cell", slackCell("1", "Ana", true),
       [](const ax::Element&, const ax::Element& cell) {
         auto tile = SlackHuddleStrategy::inspectTile(cell);
         EXPECT_TRUE(tile && tile->speaking);
         return 3;
       }},
      {"meet tile anchors", group({meetTile("Ana", false), meetTile("Bo", true)}),
       [](const ax::Element& window, const ax::Element&) {
         std::vector<ax::Element> anchors;
         int counter = 0;
         GoogleMeetStrategy(std::nullopt, std::nullopt)
             .findTileAnchors(window, 0, counter, anchors);
         EXPECT_EQ(anchors.size(), 2u);
         return counter;
       }},
      {"meet tile", meetTile("Ana", true, {"Pin Ana to your main screen"}),
       [](const ax::Element&, const ax::Element& anchor) {
         auto read = GoogleMeetStrategy(std::nullopt, std::nullopt).inspectTile(anchor, true);
         EXPECT_TRUE(read && read->speaking && read->selfVerdict == false);
         return 4;
       }},
      {"teams tile marker", teamsTile,
       [](const ax::Element& window, const ax::Element&) {
         int count = 0;
         EXPECT_TRUE(TeamsStrategy::hasTileMarkerDescendant(window, 0, count));
         return count;
       }},
      {"mic button", group({group(), micButton("Mute microphone")}),
       [](const ax::Element& window, const ax::Element&) {
         EXPECT_EQ(findMicButtonState(window, SlackHuddleStrategy::micLabels()), false);
         return 4;
       }},
      {"meet snapshot", meetTile("Ana", false),
       [](const ax::Element&, const ax::Element& anchor) {
         EXPECT_EQ(snapshotNode(anchor).childCount, 2);
         return 1;
       }},
  };
  for (const auto& c : cases) {
    OneWindow fixture(c.content);
    const ax::Element content = axChildren(fixture.window).at(0);
    auto& accessibility = fixture.desktop.accessibility();
    accessibility.resetReadCount();
    const int visited = c.visited(fixture.window, content);
    EXPECT_EQ(accessibility.readCount(), static_cast<std::uint64_t>(visited)) << c.name;
  }
}

// The microphone search counts the elements just below its deepest level against its budget
// although it never reads them: enough of them hide a button that comes later.
TEST(TreeWalk, MicSearchBudgetCountsElementsBelowTheDeepestLevel) {
  // The window (depth 0) > a group > a chain down to depth MAX_DEPTH holding `leaves` children,
  // then the button as the group's second child.
  const int chainNodes = MAX_DEPTH - 1;
  const int beforeLeaves = 2 + chainNodes;
  for (int leaves : {MAX_NODES - beforeLeaves - 1, MAX_NODES - beforeLeaves}) {
    json chain = group(std::vector<json>(leaves, json{{"AXRole", "AXGroup"}}));
    for (int i = 1; i < chainNodes; ++i)
      chain = group({chain});
    OneWindow fixture(group({chain, micButton("Mute microphone")}));
    EXPECT_EQ(findMicButtonState(fixture.window, SlackHuddleStrategy::micLabels()).has_value(),
              leaves < MAX_NODES - beforeLeaves)
        << leaves << " leaves";
  }
}

}  // namespace
}  // namespace orvix::observer
