#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "ax_read.h"
#include "constants.h"
#include "google_meet_strategy.h"
#include "orvix/common/clock.h"
#include "sim_support.h"

namespace orvix::observer {
namespace {

using nlohmann::json;

const std::string kAnchor{GoogleMeetStrategy::defaultTileAnchorClass};
const std::string kSpeaking{GoogleMeetStrategy::defaultSpeakingClass};

json node(const std::string& role, std::vector<json> children = {}, json extra = json::object()) {
  json n = {{"AXRole", role}};
  if (!children.empty()) n["children"] = std::move(children);
  n.update(extra);
  return n;
}
json group(std::vector<json> children = {}, json extra = json::object()) {
  return node("AXGroup", std::move(children), std::move(extra));
}
json withClasses(std::vector<std::string> classes, std::vector<json> children = {},
                 json extra = json::object()) {
  extra["AXDOMClassList"] = std::move(classes);
  return group(std::move(children), std::move(extra));
}
json tile(const std::string& id, std::vector<json> children = {}) {
  return withClasses({kAnchor}, std::move(children), {{"AXDOMIdentifier", id}});
}
json text(const std::string& value) {
  return node("AXStaticText", {}, {{"AXValue", value}});
}
// `inner` wrapped in `levels` plain groups.
json wrapped(json inner, int levels) {
  for (int i = 0; i < levels; ++i)
    inner = group({std::move(inner)});
  return inner;
}

// One application with one window; `content` is the window's only child and the reading root.
struct Page {
  sim::SimDesktop desktop;
  GoogleMeetStrategy meet{std::nullopt, std::nullopt};
  ax::Element window, root;

  explicit Page(const json& content, json windowAttributes = json::object()) {
    json w = {{"AXRole", "AXWindow"}, {"children", json::array({content})}};
    w.update(windowAttributes);
    desktop.load({{"applications", json::array({{{"pid", 7}, {"windows", json::array({w})}}})}});
    window = axWindows(desktop.accessibility().createApplication(7)).at(0);
    root = axChildren(window).at(0);
  }
  // The element reached from the root by child indices.
  ax::Element at(std::initializer_list<int> path) const {
    ax::Element e = root;
    for (int i : path)
      e = axChildren(e).at(i);
    return e;
  }
  std::string block(std::string_view reason = "structure-changed") const {
    return meet.layoutSnapshotBlock(root, meet.findAllTileAnchors(root), window, reason);
  }
};

std::vector<std::string> splitLines(const std::string& block) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(block);
  while (std::getline(in, line))
    lines.push_back(line);
  if (!block.empty() && block.back() == '\n') lines.emplace_back();
  return lines;
}

// The block with its time stamp replaced by <T>, after checking that it is the wall clock.
std::string withoutTime(const std::string& block, std::int64_t before, std::int64_t after) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(block, m, std::regex("atMs=(-?[0-9]+)")));
  if (m.empty()) return block;
  const std::int64_t at = std::stoll(m[1]);
  EXPECT_GE(at, before);
  EXPECT_LE(at, after);
  return m.prefix().str() + "atMs=<T>" + m.suffix().str();
}

std::vector<std::string> linesStartingWith(const std::string& block, std::string_view prefix) {
  std::vector<std::string> out;
  for (auto& line : splitLines(block))
    if (line.starts_with(prefix)) out.push_back(line);
  return out;
}

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += piece;
  return out;
}

TEST(MeetSnapshotNode, ReadsFieldsAndTreatsUnreadableAsEmpty) {
  Page page(group({
      group({text("a"), text("b")}, {{"AXSubrole", "AXTile"},
                                     {"AXDOMClassList", {"x", "y  z"}},
                                     {"AXDOMIdentifier", "t1"},
                                     {"AXDescription", "Ana"},
                                     {"AXValue", "Ana B"}}),
      group({}, {{"AXRole", {{"error", -25204}}},
                 {"AXValue", 5},
                 {"AXDOMClassList", json::array({"a", 1})},
                 {"AXDOMIdentifier", {{"error", -25212}}},
                 {"AXChildren", {{"error", -25204}}}}),
  }));
  auto full = snapshotNode(page.at({0}));
  EXPECT_EQ(full.role, "AXGroup");
  EXPECT_EQ(full.subrole, "AXTile");
  EXPECT_EQ(full.description, "Ana");
  EXPECT_EQ(full.value, "Ana B");
  EXPECT_EQ(full.domClassList, "x y  z");
  EXPECT_EQ(full.domId, "t1");
  EXPECT_EQ(full.childCount, 2);

  auto broken = snapshotNode(page.at({1}));
  EXPECT_EQ(broken.role, "");
  EXPECT_EQ(broken.subrole, "");
  EXPECT_EQ(broken.value, "");
  EXPECT_EQ(broken.domClassList, "");
  EXPECT_EQ(broken.domId, "");
  EXPECT_EQ(broken.childCount, 0);
}

TEST(MeetSnapshotNode, ShortensDescriptionAndValue) {
  const std::string eAcute = "e\u0301";  // one character, two code points, three bytes
  const struct {
    std::string in, want;
  } cases[] = {
      {repeat("x", 80), repeat("x", 80)},
      {repeat("x", 81), repeat("x", 80) + "\u2026"},
      {"a\nb\n", "a\u23CEb\u23CE"},
      // The replaced line feed counts as one character.
      {repeat("x", 79) + "\nyz", repeat("x", 79) + "\u23CE\u2026"},
      {repeat("x", 79) + "\n", repeat("x", 79) + "\u23CE"},
      {repeat(eAcute, 80), repeat(eAcute, 80)},
      {repeat(eAcute, 81), repeat(eAcute, 80) + "\u2026"},
  };
  for (const auto& c : cases) {
    Page page(group({}, {{"AXDescription", c.in}, {"AXValue", c.in}}));
    auto snap = snapshotNode(page.root);
    EXPECT_EQ(snap.description, c.want) << c.in;
    EXPECT_EQ(snap.value, c.want) << c.in;
  }
}

TEST(MeetParentChain, NearestFirstUpToTheLimitOrAnUnreadableParent) {
  // root > g1 > g2 > ... > g7 > leaf; the window and the application sit above the root.
  json deep = group({}, {{"AXDOMIdentifier", "leaf"}});
  for (int i = 7; i >= 1; --i)
    deep = group({deep}, {{"AXDOMIdentifier", "g" + std::to_string(i)}});
  Page page(
      group({deep, group({}, {{"AXParent", {{"error", -25204}}}})}, {{"AXDOMIdentifier", "root"}}));
  const auto leaf = page.at({0, 0, 0, 0, 0, 0, 0, 0});

  auto chain = parentChainSnapshots(leaf, 6);
  std::vector<std::string> ids;
  for (const auto& s : chain)
    ids.push_back(s.domId);
  EXPECT_EQ(ids, (std::vector<std::string>{"g7", "g6", "g5", "g4", "g3", "g2"}));

  // From g2 the chain ends at the application, which has no parent.
  chain = parentChainSnapshots(page.at({0, 0}), 6);
  ASSERT_EQ(chain.size(), 4u);
  EXPECT_EQ(chain[1].domId, "root");
  EXPECT_EQ(chain[2].role, "AXWindow");
  EXPECT_EQ(chain[3].role, "AXApplication");

  EXPECT_TRUE(parentChainSnapshots(page.at({1}), 6).empty());
  EXPECT_TRUE(parentChainSnapshots(leaf, 0).empty());
}

TEST(MeetFirstAncestorCarryingClass, TestsWholeTokensOnLimitedAncestors) {
  // l1 (carries the token) > l2 (a longer token only) > l3 > start (carries it itself)
  Page page(withClasses(
      {"x", kAnchor},
      {withClasses({kAnchor + "x"}, {group({withClasses({kAnchor})}, {{"AXDOMIdentifier", "l3"}})},
                   {{"AXDOMIdentifier", "l2"}})},
      {{"AXDOMIdentifier", "l1"}}));
  const auto start = page.at({0, 0, 0});
  const struct {
    int maxDepth;
    std::optional<std::string> wantId;
  } cases[] = {{-1, std::nullopt}, {0, std::nullopt}, {2, std::nullopt}, {3, "l1"}, {20, "l1"}};
  for (const auto& c : cases) {
    auto found = firstAncestorCarryingClass(start, kAnchor, c.maxDepth);
    EXPECT_EQ(found ? std::optional(axDomId(*found)) : std::nullopt, c.wantId) << c.maxDepth;
  }
  EXPECT_FALSE(firstAncestorCarryingClass(start, "nothing", 20));
}

TEST(MeetShapeSignature, CountsNodesAndNestedAnchorsWithinLimits) {
  std::vector<json> hundred(100, group());
  std::vector<json> fiftyNineThenAnchor(59, group());
  fiftyNineThenAnchor.push_back(tile("late"));
  const struct {
    const char* name;
    json anchor;
    std::string want;
  } cases[] = {
      {"lone anchor", tile("t"), "n1a0"},
      {"two children", tile("t", {text("Ana"), group()}), "n3a0"},
      {"a nested anchor is counted and walked", tile("t", {tile("u", {text("Bo")})}), "n3a1"},
      {"depth 6 is the deepest level", tile("t", {wrapped(group(), 6)}), "n7a0"},
      {"a nested anchor at depth 7 is not seen", tile("t", {wrapped(tile("u"), 6)}), "n7a0"},
      {"a nested anchor at depth 6 is seen", tile("t", {wrapped(tile("u"), 5)}), "n7a1"},
      {"at most 60 nodes", tile("t", hundred), "n60a0"},
      {"the 61st node is not seen", tile("t", fiftyNineThenAnchor), "n60a0"},
  };
  for (const auto& c : cases) {
    Page page(c.anchor);
    EXPECT_EQ(page.meet.shallowShapeSignature(page.root), c.want) << c.name;
  }
}

TEST(MeetShapeFingerprint, SortedSignaturesIndependentOfTileOrder) {
  const json big = tile("big", std::vector<json>(11, group()));   // n12a0
  const json small = tile("small", {group(), group(), group()});  // n4a0
  Page forward(group({big, small}));
  Page backward(group({small, big}));
  EXPECT_EQ(forward.meet.layoutShapeFingerprint(forward.meet.findAllTileAnchors(forward.root)),
            "cells=2|n12a0;n4a0");
  EXPECT_EQ(backward.meet.layoutShapeFingerprint(backward.meet.findAllTileAnchors(backward.root)),
            "cells=2|n12a0;n4a0");

  Page same(group({tile("a", {text("Ana")}), tile("b", {text("Bo")})}));
  EXPECT_EQ(same.meet.layoutShapeFingerprint(same.meet.findAllTileAnchors(same.root)),
            "cells=2|n2a0;n2a0");
  EXPECT_EQ(same.meet.layoutShapeFingerprint({}), "cells=0|");
}

TEST(MeetMarkerVerdict, NamesWhereTheSpeakingClassSits) {
  const json marker = withClasses({"a", kSpeaking});
  const struct {
    const char* name;
    json content;
    int inspectedDepth;  // the inspected node: this many first-child steps below the root
    std::string want;
  } cases[] = {
      {"not speaking", tile("t1", {text("Ana")}), 0,
       "speakingMarkerNode: none (not currently speaking)"},
      {"inside its own anchor", tile("t1", {group({marker})}), 0,
       "speakingMarkerNode: depth=2 domClass=[a " + kSpeaking + "] insideOwnAnchor=true"},
      {"the first marker in walk order, not the shallowest",
       tile("t1", {group({withClasses({"first", kSpeaking})}), withClasses({"second", kSpeaking})}),
       0, "speakingMarkerNode: depth=2 domClass=[first " + kSpeaking + "] insideOwnAnchor=true"},
      {"under a nested anchor", tile("t1", {tile("t2", {marker})}), 0,
       "speakingMarkerNode: depth=2 domClass=[a " + kSpeaking +
           "] insideOwnAnchor=FALSE (cross-tile bleed) actualAnchorDomId=t2"},
      {"under a nested anchor without a DOM id", tile("t1", {withClasses({kAnchor}, {marker})}), 0,
       "speakingMarkerNode: depth=2 domClass=[a " + kSpeaking +
           "] insideOwnAnchor=FALSE (cross-tile bleed) actualAnchorDomId="},
      {"on the anchor itself, no anchor above", withClasses({kAnchor, kSpeaking}, {text("Ana")}), 0,
       "speakingMarkerNode: depth=0 domClass=[" + kAnchor + " " + kSpeaking +
           "] insideOwnAnchor=unknown (no anchor ancestor found)"},
      // The inspected node is the marker's parent; the outer anchor is the 14th ancestor.
      {"an anchor 14 levels up is found", tile("outer", {wrapped(group({marker}), 12)}), 13,
       "speakingMarkerNode: depth=1 domClass=[a " + kSpeaking +
           "] insideOwnAnchor=FALSE (cross-tile bleed) actualAnchorDomId=outer"},
      {"an anchor 15 levels up is not", tile("outer", {wrapped(group({marker}), 13)}), 14,
       "speakingMarkerNode: depth=1 domClass=[a " + kSpeaking +
           "] insideOwnAnchor=unknown (no anchor ancestor found)"},
      {"deeper than the tile walk", tile("t1", {wrapped(marker, 10)}), 0,
       "speakingMarkerNode: none (not currently speaking)"},
  };
  for (const auto& c : cases) {
    Page page(c.content);
    ax::Element inspected = page.root;
    for (int i = 0; i < c.inspectedDepth; ++i)
      inspected = axChildren(inspected).at(0);
    auto lines =
        linesStartingWith(page.meet.layoutSnapshotBlock(page.root, {inspected}, page.window, "r"),
                          "speakingMarkerNode:");
    EXPECT_EQ(lines, std::vector<std::string>{c.want}) << c.name;
  }
}

TEST(MeetDetailedInspection, NameNestedAnchorsAndWalkLimits) {
  std::vector<json> children = {text("You"), text("42"), text(""), group()};
  for (int i = 1; i <= 6; ++i)
    children.push_back(tile("n" + std::to_string(i)));
  children.push_back(text("Bo 2"));
  children.push_back(text("Cy"));
  for (int i = 0; i < 300; ++i)
    children.push_back(group());
  Page page(tile("t1", children));

  auto inspection = page.meet.detailedTileInspection(page.root);
  EXPECT_EQ(inspection.name, "Bo 2");
  EXPECT_EQ(inspection.nestedAnchors.size(), 6u);
  EXPECT_EQ(inspection.subtreeLines.size(), static_cast<std::size_t>(MAX_TILE_NODES));

  const std::string block = page.block();
  EXPECT_EQ(linesStartingWith(block, "nestedParticipantAnchors="),
            std::vector<std::string>{"nestedParticipantAnchors=6"});
  EXPECT_EQ(linesStartingWith(block, "  nestedAnchor:"),
            (std::vector<std::string>{"  nestedAnchor: domId=n1 domClass=[" + kAnchor + "]",
                                      "  nestedAnchor: domId=n2 domClass=[" + kAnchor + "]",
                                      "  nestedAnchor: domId=n3 domClass=[" + kAnchor + "]",
                                      "  nestedAnchor: domId=n4 domClass=[" + kAnchor + "]",
                                      "  nestedAnchor: domId=n5 domClass=[" + kAnchor + "]"}));

  // Depth 10 is the deepest level written.
  Page deep(tile("t1", {wrapped(text("Deep"), 11)}));
  auto lines = deep.meet.detailedTileInspection(deep.root).subtreeLines;
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines.back(), std::string(20, ' ') +
                              "role=AXGroup subrole= domClass=[] domId= "
                              "desc=\"\" value=\"\" children=1");
}

TEST(MeetSnapshotBlock, WindowLineAndSizeReadings) {
  const struct {
    json size;  // null: no AXSize
    std::string want;
  } cases[] = {
      {json{{"size", {1280.9, 720.5}}}, "1280x720"}, {json{{"size", {0.4, 99.99}}}, "0x99"},
      {json{{"error", -25204}}, "unknown"},          {"1280x720", "unknown"},
      {json{{"point", {10, 20}}}, "unknown"},        {nullptr, "unknown"},
  };
  for (const auto& c : cases) {
    json attributes = {{"AXTitle", "Meet - abc"}};
    if (!c.size.is_null()) attributes["AXSize"] = c.size;
    Page page(group({}, {{"AXDOMClassList", {"page", "dark"}}, {"AXDOMIdentifier", "web"}}),
              attributes);
    EXPECT_EQ(splitLines(page.block()).at(1), "windowTitle=\"Meet - abc\" windowSize=" + c.want +
                                                  " webAreaDomClass=[page dark] webAreaDomId=web")
        << c.size.dump();
  }
  Page untitled(group());
  EXPECT_EQ(splitLines(untitled.block()).at(1),
            "windowTitle=\"\" windowSize=unknown webAreaDomClass=[] webAreaDomId=");
}

TEST(MeetSnapshotBlock, NoTilesEndsAfterTheFingerprint) {
  Page page(group({text("Waiting for others to join")}), {{"AXTitle", "Meet"}});
  const auto before = epochMs();
  const std::string block = page.block("manual-trigger");
  const auto after = epochMs();
  EXPECT_EQ(withoutTime(block, before, after),
            "[meet-layout] reason=manual-trigger atMs=<T>\n"
            "windowTitle=\"Meet\" windowSize=unknown webAreaDomClass=[] webAreaDomId=\n"
            "cells=0 named=0 speaking=0\n"
            "layoutFingerprint=cells=0|\n");
}

TEST(MeetSnapshotBlock, TwoTilePage) {
  const json ana =
      tile("t1", {text("Ana"), withClasses({kSpeaking}, {}, {{"AXDescription", "Ana\nspeaking"}})});
  json you = withClasses({kAnchor, "self"},
                         {text("You"), node("AXButton", {}, {{"AXDescription", "Reframe"}})},
                         {{"AXDOMIdentifier", "t2"},
                          {"AXSubrole", "AXTile"},
                          {"AXValue", "42"},
                          // The self tile's parent cannot be read.
                          {"AXParent", {{"error", -25204}}}});
  Page page(
      group({group({ana, you}, {{"AXDOMIdentifier", "grid"}})},
            {{"AXRole", "AXWebArea"}, {"AXDOMClassList", {"page"}}, {"AXDOMIdentifier", "web"}}),
      {{"AXTitle", "Meet - abc-defg-hij"}, {"AXSize", {{"size", {1440.75, 900.2}}}}});

  const auto before = epochMs();
  const std::string block = page.block();
  const auto after = epochMs();
  const std::vector<std::string> want = {
      "[meet-layout] reason=structure-changed atMs=<T>",
      "windowTitle=\"Meet - abc-defg-hij\" windowSize=1440x900 webAreaDomClass=[page] "
      "webAreaDomId=web",
      "cells=2 named=1 speaking=1",
      "layoutFingerprint=cells=2|n3a0;n3a0",
      "",
      "participant=\"Ana\"",
      "tileAnchor: role=AXGroup subrole= desc=\"\" value=\"\" domClass=[" + kAnchor +
          "] domId=t1 children=2",
      "parentChain (nearest first):",
      "  [1] role=AXGroup domClass=[] domId=grid",
      "  [2] role=AXWebArea domClass=[page] domId=web",
      "  [3] role=AXWindow domClass=[] domId=",
      "  [4] role=AXApplication domClass=[] domId=",
      "speakingMarkerNode: depth=1 domClass=[" + kSpeaking + "] insideOwnAnchor=true",
      "nestedParticipantAnchors=0",
      "subtree (depth<=10, nodes<=300):",
      "  role=AXGroup subrole= domClass=[" + kAnchor + "] domId=t1 desc=\"\" value=\"\" children=2",
      "    role=AXStaticText subrole= domClass=[] domId= desc=\"\" value=\"Ana\" children=0",
      "    role=AXGroup subrole= domClass=[" + kSpeaking +
          "] domId= desc=\"Ana\u23CEspeaking\" value=\"\" children=0",
      "",
      "participant=\"<no-name-found>\"",
      "tileAnchor: role=AXGroup subrole=AXTile desc=\"\" value=\"42\" domClass=[" + kAnchor +
          " self] domId=t2 children=2",
      "parentChain: <none found within 6 levels>",
      "speakingMarkerNode: none (not currently speaking)",
      "nestedParticipantAnchors=0",
      "subtree (depth<=10, nodes<=300):",
      "  role=AXGroup subrole=AXTile domClass=[" + kAnchor +
          " self] domId=t2 desc=\"\" value=\"42\" children=2",
      "    role=AXStaticText subrole= domClass=[] domId= desc=\"\" value=\"You\" children=0",
      "    role=AXButton subrole= domClass=[] domId= desc=\"Reframe\" value=\"\" children=0",
      "",
  };
  const auto got = splitLines(withoutTime(block, before, after));
  for (std::size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
    EXPECT_EQ(i < got.size() ? got[i] : "<missing>", i < want.size() ? want[i] : "<extra>")
        << "line " << i + 1;
  }
}

}  // namespace
}  // namespace orvix::observer
