#include <gtest/gtest.h>

#include "handlers.h"
#include "sim_fixture.h"

namespace orvix::axhelper {
namespace {

using namespace testing;

constexpr int kSlack = 10;
constexpr int kOther = 20;
const std::string kSlackId(SLACK_HUDDLE_BUNDLE_ID);

json leaveButton(const std::string& description = "Leave huddle") {
  return {{"AXRole", "AXButton"}, {"AXDescription", description}};
}

json hangupButton() {
  return {{"AXRole", "AXButton"}, {"AXDOMIdentifier", "hangup-button"}};
}

json desktop(std::vector<json> apps, std::optional<int> frontmost) {
  json doc = {{"applications", std::move(apps)}};
  if (frontmost) doc["frontmost"] = *frontmost;
  return doc;
}

json slackWith(json children) {
  return app(kSlack, kSlackId, "Slack", {window("slack-main", std::move(children), "Huddle")});
}

struct SlackCase {
  const char* name;
  json doc;
  const char* frontmostCheck;
  const char* anyWindow;
};

TEST(SlackHuddle, FrontmostAndAnyWindow) {
  const json huddle = slackWith({leaveButton("Leave Huddle")});
  const std::vector<SlackCase> cases = {
      {"huddle bar, mixed case", desktop({huddle}, kSlack), "true", "true"},
      {"description containing the words",
       desktop({slackWith({atDepth(leaveButton("Mute or LEAVE HUDDLE now"), 3)})}, kSlack), "true",
       "true"},
      {"no huddle",
       desktop({slackWith({{{"AXRole", "AXButton"}, {"AXDescription", "Huddle"}}})}, kSlack),
       "false", "false"},
      {"another application in front",
       desktop({huddle, app(kOther, "com.example.notes", "Notes", {})}, kOther), "false", "true"},
      {"no frontmost application", desktop({huddle}, std::nullopt), "false", "true"},
      {"Slack not running", desktop({app(kOther, "com.example.notes", "Notes", {})}, kOther),
       "false", "false"},
      {"untrusted", desktop({untrusted(huddle)}, kSlack), "false", "false"},
  };
  for (const auto& c : cases) {
    Desk desk(c.doc);
    EXPECT_EQ(slackHuddleActive(desk.services), c.frontmostCheck) << c.name;
    EXPECT_EQ(slackHuddleInAnyWindow(desk.services), c.anyWindow) << c.name;
  }
}

TEST(SlackHuddle, WindowFallsBackToMainWindowAndNeedsOne) {
  json slack = slackWith({leaveButton()});
  slack.erase("AXFocusedWindow");
  slack["AXMainWindow"] = {{"element", "slack-main"}};
  EXPECT_EQ(slackHuddleActive(Desk(desktop({slack}, kSlack)).services), "true");
  slack.erase("AXMainWindow");
  EXPECT_EQ(slackHuddleActive(Desk(desktop({slack}, kSlack)).services), "false");
}

TEST(SlackHuddle, DepthAndNodeBoundsAtTheirLimits) {
  struct Case {
    const char* name;
    json children;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"depth 20", json::array({atDepth(leaveButton(), 20)}), "true"},
      {"depth 21", json::array({atDepth(leaveButton(), 21)}), "false"},
      {"element 4001", afterFillers(leaveButton(), 3999), "true"},
      {"element 4002", afterFillers(leaveButton(), 4000), "false"},
  };
  for (const auto& c : cases) {
    Desk desk(desktop({slackWith(c.children)}, kSlack));
    EXPECT_EQ(slackHuddleActive(desk.services), c.expected) << c.name;
    EXPECT_EQ(slackHuddleInAnyWindow(desk.services), c.expected) << c.name;
  }
}

TEST(SlackHuddle, EveryWindowHasItsOwnBudget) {
  json slack = app(kSlack, kSlackId, "Slack",
                   {window("big", afterFillers({{"AXRole", "AXGroup"}}, 4500)),
                    window("huddle", {atDepth(leaveButton(), 2)})});
  Desk desk(desktop({slack}, kOther));
  EXPECT_EQ(slackHuddleInAnyWindow(desk.services), "true");
}

constexpr int kTeams = 30;

json teamsWith(json children) {
  return app(kTeams, "com.microsoft.teams2", "Microsoft Teams",
             {window("teams-main", std::move(children), "Meeting")});
}

struct TeamsCase {
  const char* name;
  json children;
  const char* expected;
};

TEST(TeamsCall, SearchBoundsAndIncompleteReads) {
  const json brokenChildren = {{"AXRole", "AXGroup"}, {"AXChildren", {{"error", -25200}}}};
  const std::vector<TeamsCase> cases = {
      {"depth 35", json::array({atDepth(hangupButton(), 35)}), "true"},
      {"depth 40", json::array({atDepth(hangupButton(), 40)}), "true"},
      {"depth 41", json::array({atDepth(hangupButton(), 41)}), "false"},
      {"element 6001", afterFillers(hangupButton(), 5999), "true"},
      {"element 6002: bounds do not make the search incomplete", afterFillers(hangupButton(), 6000),
       "false"},
      {"children refused, nothing found", json::array({brokenChildren}), "unknown"},
      {"children refused, button found elsewhere", json::array({brokenChildren, hangupButton()}),
       "true"},
      {"children absent",
       json::array({{{"AXRole", "AXGroup"}, {"AXChildren", {{"error", -25212}}}}}), "false"},
      {"identifier read timed out",
       json::array({{{"AXRole", "AXGroup"}, {"AXDOMIdentifier", {{"error", -25204}}}}}), "unknown"},
      {"children that are not elements",
       json::array({{{"AXRole", "AXGroup"}, {"AXChildren", json::array({"x"})}}}), "false"},
      {"identifier of another kind", json::array({{{"AXDOMIdentifier", 3}}}), "false"},
  };
  for (const auto& c : cases) {
    Desk desk(desktop({teamsWith(c.children)}, kTeams));
    EXPECT_EQ(teamsCallActive(desk.services), c.expected) << c.name;
  }
}

TEST(TeamsCall, UnknownWithoutFrontmostApplicationOrWindow) {
  const json teams = teamsWith({hangupButton()});
  EXPECT_EQ(teamsCallActive(Desk(desktop({teams}, std::nullopt)).services), "unknown");
  EXPECT_EQ(teamsCallActive(Desk(desktop({untrusted(teams)}, kTeams)).services), "unknown");
  EXPECT_EQ(
      teamsCallActive(Desk(desktop({app(kTeams, "com.example.x", "X", {})}, kTeams)).services),
      "unknown");
}

TEST(TeamsCall, AnyFrontmostApplicationQualifiesAndIsMadeAccessible) {
  // A browser tab in a Teams call: the bundle identifier plays no part.
  Desk desk(desktop({app(kOther, "com.google.Chrome", "Chrome", {window("tab", {hangupButton()})})},
                    kOther));
  EXPECT_EQ(teamsCallActive(desk.services), "true");
  ax::Value manual;
  ASSERT_EQ(ax::copyAttributeValue(desk.application(kOther), "AXManualAccessibility", manual), 0);
  EXPECT_EQ(manual, ax::Value(true));
}

pid_t responsibleIsSlack(pid_t pid) {
  return pid == 99 ? kSlack : 0;
}

TEST(ResponsibleApplication, NeedsTheLookupAndAnApplicationWithABundle) {
  Desk desk(desktop({slackWith(json::array()), {{"pid", kOther}}}, std::nullopt));
  EXPECT_EQ(responsibleAppBundleId(desk.services, 99), std::nullopt);  // no lookup on this system
  desk.services.responsiblePid = responsibleIsSlack;
  EXPECT_EQ(responsibleAppBundleId(desk.services, 99), kSlackId);
  EXPECT_EQ(responsibleAppBundleId(desk.services, 98), std::nullopt);
  desk.services.responsiblePid = [](pid_t) -> pid_t { return kOther; };  // running, no bundle
  EXPECT_EQ(responsibleAppBundleId(desk.services, 99), std::nullopt);
}

}  // namespace
}  // namespace orvix::axhelper
