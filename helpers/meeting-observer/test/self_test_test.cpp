#include "self_test.h"

#include <gtest/gtest.h>

#include <sstream>

namespace orvix::observer {
namespace {

TEST(SelfTest, AllChecksPassWithNothingOnStandardError) {
  std::ostringstream out, err;
  EXPECT_TRUE(runSelfTest(out, err));
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(out.str().find("FAIL"), std::string::npos);
}

TEST(SelfTest, AMismatchFailsItsScenarioWhileLaterOnesStillRun) {
  auto scenarios = speakingEdgeScenarios();
  // Expect a wrong edge in the second poll of the last-but-one scenario.
  scenarios[3].expected[1] = {{"T9", true}};
  std::ostringstream out, err;
  EXPECT_FALSE(runSpeakingEdgeScenarios(scenarios, out, err));
  EXPECT_EQ(err.str(), "  poll 1: got [] want [T9=true]\n");
  const std::string text = out.str();
  EXPECT_NE(text.find("FAIL mass flip narrowing to one real speaker releases them immediately, no "
                      "delay\n"),
            std::string::npos);
  EXPECT_NE(text.find("PASS ordinary 2-person cross-talk is reported immediately, not debounced\n"),
            std::string::npos);
}

}  // namespace
}  // namespace orvix::observer
