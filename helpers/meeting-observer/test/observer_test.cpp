#include "observer.h"

#include <gtest/gtest.h>

#include "orvix/common/base64.h"
#include "sim_support.h"
#include "slack_strategy.h"

namespace orvix::observer {
namespace {

using nlohmann::json;
using namespace orvix::observer::testing;

// Collects what the observer writes: stdout lines decoded back to JSON text, and log lines.
class Capture : public ObserverOutput {
 public:
  void writeLine(std::string_view line) override {
    auto decoded = base64Decode(line);
    lines.push_back(decoded ? *decoded : "<not base64: " + std::string(line) + ">");
  }
  void flush() override {}
  void log(std::string_view line) override { logs.emplace_back(line); }
  std::vector<std::string> take() { return std::exchange(lines, {}); }
  std::vector<std::string> takeLogs() { return std::exchange(logs, {}); }
  std::vector<std::string> lines, logs;
};

class ObserverTest : public ::testing::Test {
 protected:
  void show(const std::vector<json>& apps) { desktop.load(desktopWith(apps)); }

  sim::SimDesktop desktop;
  SlackHuddleStrategy slack;
  EnhancedUserInterfaceGuard guard{nullptr};
  Capture out;
  MeetingObserver observer{slack, desktop.workspace(), desktop.accessibility(), guard, out};
};

TEST_F(ObserverTest, NoMeetingApplicationWritesOnlyWindowInvisibleOnce) {
  observer.poll();
  observer.poll();
  EXPECT_EQ(out.take(), std::vector<std::string>{R"({"callWindowVisible":false})"});
  EXPECT_EQ(out.takeLogs(),
            std::vector<std::string>{"[orvix-meeting-observer] callWindowVisible=false"});
}

TEST_F(ObserverTest, FoundThenLostThenFound) {
  show({slackApp(5, {slackCell("a", "Ana", false), slackCell("b", "Bo", false)},
                 "Mute microphone")});
  observer.poll();
  EXPECT_EQ(out.take(), (std::vector<std::string>{R"({"callWindowVisible":true})",
                                                  R"({"selfMuted":false})", R"({"count":2})"}));
  EXPECT_EQ(out.takeLogs(),
            (std::vector<std::string>{
                "[orvix-meeting-observer] callWindowVisible=true",
                "[orvix-meeting-observer] found com.tinyspeck.slackmacgap running (pid 5)",
                "[orvix-meeting-observer] resolved target window (contains='slack')",
                "[orvix-meeting-observer] webAreaReachable=true (nodesScanned=2)",
                "[orvix-meeting-observer] selfMuted=false"}));

  show({});
  observer.poll();
  observer.poll();
  EXPECT_EQ(out.take(),
            (std::vector<std::string>{R"({"selfMuted":null})", R"({"callWindowVisible":false})"}));
  EXPECT_EQ(out.takeLogs(),
            (std::vector<std::string>{"[orvix-meeting-observer] no candidate app/window found",
                                      "[orvix-meeting-observer] selfMuted=unknown",
                                      "[orvix-meeting-observer] callWindowVisible=false"}));

  // Same count after the target returns: no new count line; the found lines are logged again.
  show({slackApp(5, {slackCell("a", "Ana", false), slackCell("b", "Bo", false)},
                 "Mute microphone")});
  observer.poll();
  EXPECT_EQ(out.take(),
            (std::vector<std::string>{R"({"callWindowVisible":true})", R"({"selfMuted":false})"}));
  auto logs = out.takeLogs();
  EXPECT_EQ(logs.size(), 4u);  // visible, found, resolved, selfMuted; web area unchanged
}

TEST_F(ObserverTest, SpeakingEdgesAndVanishedSpeaker) {
  show({slackApp(5, {slackCell("a", "Ana", true), slackCell("b", "Bo", false)})});
  observer.poll();
  auto lines = out.take();
  EXPECT_EQ(lines.back(), R"({"name":"Ana","speaking":true})");
  auto logs = out.takeLogs();
  EXPECT_TRUE(logs.back().starts_with("[timing] edge name=\"Ana\" speaking=true emittedAtMs="))
      << logs.back();

  // Ana's tile disappears while she speaks (renamed in the same poll does not matter: the last
  // name seen is used); Bo's disappears silently and yields nothing.
  show({slackApp(5, {slackCell("c", "Cy", false)})});
  observer.poll();
  EXPECT_EQ(out.take(),
            (std::vector<std::string>{R"({"count":1})", R"({"name":"Ana","speaking":false})"}));
  for (const auto& log : out.takeLogs())
    EXPECT_FALSE(log.starts_with("[timing] edge")) << log;

  // She comes back under the same id: a fresh start edge.
  show({slackApp(5, {slackCell("a", "Ana", true), slackCell("c", "Cy", false)})});
  observer.poll();
  EXPECT_EQ(out.take(),
            (std::vector<std::string>{R"({"count":2})", R"({"name":"Ana","speaking":true})"}));
}

TEST_F(ObserverTest, MassFlipIsLoggedAndMasked) {
  std::vector<json> cells;
  for (const char* name : {"A", "B", "C", "D"})
    cells.push_back(slackCell(name, name, true));
  show({slackApp(5, cells)});
  observer.poll();
  EXPECT_EQ(out.take().back(), R"({"count":4})");
  EXPECT_EQ(out.takeLogs().back(),
            "[orvix-meeting-observer] mass-speaking batch masked (4 names): A, B, C, D");
}

TEST_F(ObserverTest, CellsLineEveryTenthFoundPoll) {
  show({slackApp(5, {slackCell("a", "Ana", true)})});
  auto cellsLines = [&] {
    int n = 0;
    for (const auto& log : out.takeLogs())
      n += log.find("cells=") != std::string::npos;
    return n;
  };
  for (int i = 0; i < 9; ++i)
    observer.poll();
  EXPECT_EQ(cellsLines(), 0);
  // Polls without a target do not count.
  show({});
  observer.poll();
  show({slackApp(5, {slackCell("a", "Ana", true)})});
  observer.poll();
  auto logs = out.takeLogs();
  EXPECT_EQ(logs.back(), "[orvix-meeting-observer] cells=1 named=1 speaking=1");
}

TEST_F(ObserverTest, FallbackWindowIsNotTheCallWindow) {
  json app = slackApp(5, {}, std::nullopt, "Preferences");
  app["windows"][0]["id"] = "prefs";
  app["AXFocusedWindow"] = {{"element", "prefs"}};
  show({app});
  observer.poll();
  EXPECT_EQ(out.take(),
            (std::vector<std::string>{R"({"callWindowVisible":false})", R"({"count":0})"}));
}

// Class candidates are written only when the list is non-empty and differs from the last one
// written; an empty list neither writes nor resets that memory.
TEST_F(ObserverTest, ClassCandidatesWrittenOncePerDistinctList) {
  const std::vector<ClassCandidate> a{{"hov", 3, 2, 1}, {"x", 1, 1, 1}};
  const std::vector<ClassCandidate> b{{"hov", 4, 2, 1}, {"x", 1, 1, 1}};
  const std::string aLine = R"({"classCandidates":[{"flips":3,"peak":1,"tiles":2,"token":"hov"},)"
                            R"({"flips":1,"peak":1,"tiles":1,"token":"x"}]})";
  const std::string bLine = R"({"classCandidates":[{"flips":4,"peak":1,"tiles":2,"token":"hov"},)"
                            R"({"flips":1,"peak":1,"tiles":1,"token":"x"}]})";
  struct Step {
    std::vector<ClassCandidate> list;
    std::vector<std::string> written;
  };
  const Step steps[] = {{{}, {}}, {a, {aLine}}, {a, {}},     {{}, {}},
                        {a, {}},  {b, {bLine}}, {a, {aLine}}};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    observer.reportClassCandidates(steps[i].list);
    EXPECT_EQ(out.take(), steps[i].written) << "step " << i;
  }
}

TEST(ArgVal, FirstOccurrenceAndMissingValue) {
  std::vector<std::string> args{"prog", "--platform", "teams", "--platform", "x"};
  EXPECT_EQ(argVal(args, "--platform"), "teams");
  EXPECT_EQ(argVal({"prog", "--platform"}, "--platform"), std::nullopt);
  EXPECT_EQ(argVal({"prog"}, "--platform"), std::nullopt);
  // The program path is scanned too.
  EXPECT_EQ(argVal({"--platform", "slack-huddle"}, "--platform"), "slack-huddle");
}

}  // namespace
}  // namespace orvix::observer
