#include "target.h"

#include <gtest/gtest.h>

#include "ax_read.h"
#include "sim_support.h"

namespace orvix::observer {
namespace {

using nlohmann::json;

class FakeStrategy : public PlatformStrategy {
 public:
  const std::vector<std::string>& bundleIds() const override { return ids_; }
  const std::string& windowTitleContains() const override { return fragment_; }
  TileReading readTiles(const ax::Element&) override { return {}; }

 private:
  std::vector<std::string> ids_{"com.google.Chrome", "com.apple.Safari"};
  std::string fragment_{"meet"};
};

json window(const std::string& id, json title) {
  return {{"id", id}, {"AXRole", "AXWindow"}, {"AXTitle", std::move(title)}};
}

json app(int pid, const std::string& bundle, std::vector<json> windows,
         json extra = json::object()) {
  json a = {{"pid", pid}, {"bundleId", bundle}, {"windows", std::move(windows)}};
  a.update(extra);
  return a;
}

struct TargetCase {
  const char* name;
  json apps;
  std::optional<std::string> expectedWindow;  // the id of the window resolveTarget returns
};

class ResolveTargetTable : public ::testing::TestWithParam<TargetCase> {};

TEST_P(ResolveTargetTable, PicksTheExpectedWindow) {
  const auto& c = GetParam();
  sim::SimDesktop desktop;
  desktop.load({{"applications", c.apps}});
  FakeStrategy strategy;
  EnhancedUserInterfaceGuard guard(nullptr);
  auto target = resolveTarget(desktop.workspace(), desktop.accessibility(), strategy, guard);
  ASSERT_EQ(target.has_value(), c.expectedWindow.has_value());
  if (!target) return;
  EXPECT_EQ(target->window, desktop.accessibility().elementWithIdentity(*c.expectedWindow));
  pid_t pid = 0;
  ax::getPid(target->window, pid);
  EXPECT_EQ(target->app.pid, pid);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResolveTargetTable,
    ::testing::Values(
        TargetCase{"a later application's matching title beats an earlier fallback",
                   json::array({app(1, "com.google.Chrome", {window("c1", "Inbox")},
                                    {{"AXFocusedWindow", {{"element", "c1"}}}}),
                                app(2, "com.apple.Safari", {window("s1", "Meet - abc")})}),
                   "s1"},
        TargetCase{"without any match the first listed application's focused window wins",
                   json::array({app(2, "com.apple.Safari", {window("s1", "Docs")},
                                    {{"AXFocusedWindow", {{"element", "s1"}}}}),
                                app(1, "com.google.Chrome", {window("c1", "Inbox")},
                                    {{"AXFocusedWindow", {{"element", "c1"}}}})}),
                   "c1"},
        TargetCase{
            "main window when there is no focused one",
            json::array({app(1, "com.google.Chrome", {window("c1", "Inbox"), window("c2", "Mail")},
                             {{"AXMainWindow", {{"element", "c2"}}}})}),
            "c2"},
        TargetCase{"an unreadable title never matches",
                   json::array({app(1, "com.google.Chrome",
                                    {window("c1", {{"error", -25204}}), window("c2", "meet")})}),
                   "c2"},
        TargetCase{"only the first instance of an application is examined",
                   json::array({app(1, "com.google.Chrome", {window("c1", "Inbox")}),
                                app(2, "com.google.Chrome", {window("c2", "Meet - x")})}),
                   std::nullopt},
        TargetCase{"a focused window of the wrong kind is no fallback",
                   json::array({app(1, "com.google.Chrome", {window("c1", "Inbox")},
                                    {{"AXFocusedWindow", "c1"}})}),
                   std::nullopt},
        TargetCase{"nothing running", json::array(), std::nullopt}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// A chain of nested groups with a web area at `depth` below the window.
json chainWithWebAreaAt(int depth) {
  json node = {{"AXRole", "AXWebArea"}};
  for (int i = 0; i < depth; ++i)
    node = {{"AXRole", "AXGroup"}, {"children", json::array({node})}};
  return node;
}

TEST(FindWebArea, DepthBound) {
  for (int depth : {16, 17}) {
    sim::SimDesktop desktop;
    json w = chainWithWebAreaAt(depth);
    w["AXRole"] = depth == 0 ? "AXWebArea" : "AXWindow";
    desktop.load({{"applications", json::array({app(1, "x", {w})})}});
    auto windows = axWindows(desktop.accessibility().createApplication(1));
    int scanned = 0;
    EXPECT_EQ(findWebArea(windows.at(0), 0, scanned).has_value(), depth <= 16) << depth;
    EXPECT_EQ(scanned, depth <= 16 ? depth + 1 : 17);
  }
}

TEST(FindWebArea, NodeBudget) {
  // The web area comes after `before` plain siblings: it is the (before + 2)th element visited.
  for (int before : {1198, 1199}) {
    sim::SimDesktop desktop;
    json kids = json::array();
    for (int i = 0; i < before; ++i)
      kids.push_back({{"AXRole", "AXGroup"}});
    kids.push_back({{"AXRole", "AXWebArea"}});
    desktop.load({{"applications",
                   json::array({app(1, "x", {{{"AXRole", "AXWindow"}, {"children", kids}}})})}});
    auto windows = axWindows(desktop.accessibility().createApplication(1));
    int scanned = 0;
    EXPECT_EQ(findWebArea(windows.at(0), 0, scanned).has_value(), before == 1198) << before;
    EXPECT_LE(scanned, 1200);
  }
}

TEST(EnhancedUserInterfaceGuard, SetsOnceAndRestoresOnlyWhatItSet) {
  sim::SimDesktop desktop;
  desktop.load({{"applications",
                 json::array({app(1, "com.google.Chrome", {}),
                              app(2, "com.brave.Browser", {}, {{"AXEnhancedUserInterface", true}}),
                              app(3, "com.apple.Safari", {})})}});
  std::vector<std::string> logs;
  EnhancedUserInterfaceGuard guard([&](const std::string& line) { logs.push_back(line); });
  auto& ax = desktop.accessibility();
  auto apps = desktop.workspace().runningApplications();
  for (const auto& a : apps)
    guard.enableIfNeeded(a, ax.createApplication(a.pid));

  auto flag = [&](pid_t pid) {
    return axBool(ax.createApplication(pid), "AXEnhancedUserInterface");
  };
  EXPECT_EQ(flag(1), true);
  EXPECT_EQ(flag(2), true);
  EXPECT_EQ(flag(3), std::nullopt);  // Safari is not a Chromium browser
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0],
            "[orvix-meeting-observer] enabled AXEnhancedUserInterface on com.google.Chrome");

  // A process is handled once: switching it off behind the guard's back is not undone.
  ax::setAttributeValue(ax.createApplication(1), "AXEnhancedUserInterface", false);
  guard.enableIfNeeded(apps[0], ax.createApplication(1));
  EXPECT_EQ(flag(1), false);
  ax::setAttributeValue(ax.createApplication(1), "AXEnhancedUserInterface", true);

  guard.restoreAll();
  EXPECT_EQ(flag(1), false);
  EXPECT_EQ(flag(2), true);  // someone else's setting is left alone
  // Restoring again has nothing left to do.
  ax::setAttributeValue(ax.createApplication(1), "AXEnhancedUserInterface", true);
  guard.restoreAll();
  EXPECT_EQ(flag(1), true);
}

// A desktop without the switch (the write fails) has nothing switched on: the log says so.
TEST(EnhancedUserInterfaceGuard, AFailedSwitchIsReportedAsSuch) {
  sim::SimDesktop desktop;
  desktop.load({{"applications",
                 json::array({app(1, "com.google.Chrome", {},
                                  {{"setErrors", {{"AXEnhancedUserInterface", -25205}}}})})}});
  std::vector<std::string> logs;
  EnhancedUserInterfaceGuard guard([&](const std::string& line) { logs.push_back(line); });
  auto& ax = desktop.accessibility();
  const auto apps = desktop.workspace().runningApplications();
  guard.enableIfNeeded(apps.at(0), ax.createApplication(1));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0],
            "[orvix-meeting-observer] could not enable AXEnhancedUserInterface on "
            "com.google.Chrome (error -25205)");
}

// Shutdown restores while the poll goes on: a browser the poll meets for the first time after
// that must not be switched on, as nothing would ever switch it back off.
TEST(EnhancedUserInterfaceGuard, NothingSwitchedOnOnceRestoringHasBegun) {
  sim::SimDesktop desktop;
  desktop.load({{"applications",
                 json::array({app(1, "com.google.Chrome", {}), app(2, "com.brave.Browser", {})})}});
  std::vector<std::string> logs;
  EnhancedUserInterfaceGuard guard([&](const std::string& line) { logs.push_back(line); });
  auto& ax = desktop.accessibility();
  auto apps = desktop.workspace().runningApplications();
  auto flag = [&](pid_t pid) {
    return axBool(ax.createApplication(pid), "AXEnhancedUserInterface");
  };

  ASSERT_EQ(apps.at(1).pid, 2);
  guard.enableIfNeeded(apps[1], ax.createApplication(2));
  guard.restoreAll();
  EXPECT_EQ(flag(2), false);

  // The poll's next pass meets Chrome for the first time.
  FakeStrategy strategy;
  resolveTarget(desktop.workspace(), ax, strategy, guard);
  EXPECT_EQ(flag(1), std::nullopt);
  EXPECT_EQ(flag(2), false);
  EXPECT_EQ(logs.size(), 1u);  // only Brave's, from before the restore
}

}  // namespace
}  // namespace orvix::observer
