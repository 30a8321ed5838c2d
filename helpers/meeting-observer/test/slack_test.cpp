#include <gtest/gtest.h>

#include "ax_read.h"
#include "mic_state.h"
#include "sim_support.h"
#include "slack_strategy.h"

namespace orvix::observer {
namespace {

using nlohmann::json;
using namespace orvix::observer::testing;

json group(std::vector<json> children, json extra = json::object()) {
  json g = {{"AXRole", "AXGroup"}, {"children", std::move(children)}};
  g.update(extra);
  return g;
}

json text(const std::string& value) {
  return {{"AXRole", "AXStaticText"}, {"AXValue", value}};
}
json classes(std::vector<std::string> names) {
  return {{"AXDOMClassList", names}};
}
json cell(const std::string& id, std::vector<json> children) {
  return group(std::move(children), {{"AXDOMIdentifier", "huddle-grid-gridcell-" + id}});
}

struct SlackCase {
  const char* name;
  json content;
  int tileCount;
  TileSnapshot tiles;
};

class SlackReadTiles : public ::testing::TestWithParam<SlackCase> {};

TEST_P(SlackReadTiles, Reads) {
  const auto& c = GetParam();
  OneWindow fixture(c.content);
  SlackHuddleStrategy slack;
  auto reading = slack.readTiles(fixture.window);
  EXPECT_EQ(reading.tileCount, c.tileCount);
  EXPECT_EQ(reading.tiles, c.tiles);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SlackReadTiles,
    ::testing::Values(
        SlackCase{"Audio and Video are never names",
                  group({cell("1", {text("Audio"), text("Video")})}),
                  1,
                  {}},
        SlackCase{"a value without letters is skipped, the walk goes on",
                  group({cell("1", {text("42"), text("--"), text("Zoë 2")})}),
                  1,
                  {{"huddle-grid-gridcell-1", {"Zoë 2", false}}}},
        SlackCase{
            "the overlay deeper than the name still marks speaking; value kept untrimmed",
            group({cell("1", {text(" Ana "),
                              group({group({classes({"a", "overlay--active_speaker-x"})})})})}),
            1,
            {{"huddle-grid-gridcell-1", {" Ana ", true}}}},
        SlackCase{"a class list without the marker, or unreadable, is not speaking",
                  group({cell("1", {text("Ana"), classes({"overlay--active", "speaker"})}),
                         cell("2", {text("Bo"), {{"AXDOMClassList", {{"error", -25204}}}}}),
                         cell("3", {text("Cy"), {{"AXDOMClassList", "overlay--active_speaker"}}})}),
                  3,
                  {{"huddle-grid-gridcell-1", {"Ana", false}},
                   {"huddle-grid-gridcell-2", {"Bo", false}},
                   {"huddle-grid-gridcell-3", {"Cy", false}}}},
        SlackCase{
            "a cell nested in a cell is part of it; a repeated id keeps the later cell",
            group({cell("1", {text("Ana"), cell("2", {text("Bo")})}), cell("1", {text("Ann")})}),
            2,
            {{"huddle-grid-gridcell-1", {"Ann", false}}}},
        SlackCase{"a window without a huddle", group({text("Channels")}), 0, {}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(SlackReadTiles, GridBeyondDepthIsNotFound) {
  for (int depth : {30, 31}) {
    json node = cell("1", {text("Ana")});
    // The window is depth 0 and its content depth 1, so `depth - 1` wrappers put the cell at
    // `depth`.
    for (int i = 1; i < depth; ++i)
      node = group({node});
    OneWindow fixture(node);
    SlackHuddleStrategy slack;
    EXPECT_EQ(slack.readTiles(fixture.window).tileCount, depth <= 30 ? 1 : 0) << depth;
  }
}

TEST(SlackReadTiles, CellWalkIsBounded) {
  // 299 empty elements come first inside the cell, so the name is element 301: out of budget.
  std::vector<json> filler(299, json{{"AXRole", "AXGroup"}});
  auto withName = filler;
  withName.push_back(text("Late"));
  OneWindow fixture(group({cell("1", withName)}));
  SlackHuddleStrategy slack;
  auto reading = slack.readTiles(fixture.window);
  EXPECT_EQ(reading.tileCount, 1);
  EXPECT_TRUE(reading.tiles.empty());
}

struct LabelCase {
  const char* labels;  // "meet" or "slack"
  std::string description;
  std::optional<bool> want;
};

TEST(MicButtonLabels, Classify) {
  const MicButtonLabels meet{{"Turn on microphone"}, {"Turn off microphone"}};
  const auto& slack = SlackHuddleStrategy::micLabels();
  const LabelCase cases[] = {
      {"meet", "Turn on microphone", true},
      {"meet", "Turn off microphone", false},
      {"meet", "Turn off microphone (\u2318 + d)", false},
      {"meet", "Turn on camera", std::nullopt},
      {"slack", "Unmute microphone", true},
      {"slack", "Mute microphone", false},
      {"slack", "Mute conversation", std::nullopt},
      {"slack", "Turn on camera", std::nullopt},
      {"slack", " \n Unmute microphone\t\n", true},
      {"slack", "unmute microphone", std::nullopt},
      {"slack", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto& labels = std::string_view(c.labels) == "meet" ? meet : slack;
    EXPECT_EQ(classifyMicButtonLabel(c.description, labels), c.want) << c.description;
  }
  // A label matching both lists counts as muted.
  EXPECT_EQ(classifyMicButtonLabel("Mute microphone", {{"Mute"}, {"Mute microphone"}}), true);
}

TEST(MicButtonState, FirstClassifyingButtonInTreeOrder) {
  OneWindow fixture(group({
      {{"AXRole", "AXStaticText"}, {"AXDescription", "Unmute microphone"}},  // not a button
      micButton("Share screen"),
      group({micButton("Mute microphone")}),
      micButton("Unmute microphone"),
  }));
  EXPECT_EQ(findMicButtonState(fixture.window, SlackHuddleStrategy::micLabels()), false);
}

TEST(MicButtonState, SelfMutedSearchesEveryWindowInOrder) {
  sim::SimDesktop desktop;
  json first = {{"AXRole", "AXWindow"}, {"children", json::array({micButton("Share")})}};
  json second = {{"AXRole", "AXWindow"},
                 {"children", json::array({micButton("Unmute microphone")})}};
  desktop.load({{"applications", json::array({{{"pid", 7}, {"windows", {first, second}}}})}});
  SlackHuddleStrategy slack;
  auto app = desktop.accessibility().createApplication(7);
  EXPECT_EQ(slack.readSelfMuted(app, ax::Element()), true);
}

}  // namespace
}  // namespace orvix::observer
