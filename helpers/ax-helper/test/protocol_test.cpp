#include "protocol.h"

#include <gtest/gtest.h>

#include "orvix/common/base64.h"

namespace orvix::axhelper {
namespace {

TEST(Protocol, CommandWordsMatchWholeLinesExactly) {
  const std::vector<std::pair<std::string_view, Command>> cases = {
      {"exit", Command::Exit},
      {"exit ", Command::Unknown},
      {"EXIT", Command::Unknown},
      {"context", Command::Context},
      {"context-clip", Command::ContextClip},
      {"context x", Command::Unknown},
      {" context", Command::Unknown},
      {"scribe-select-range 3 0", Command::ScribeSelectRange},
      {"scribe-select-range ", Command::ScribeSelectRange},
      {"scribe-select-range", Command::Unknown},
      {"scribe-snapshot", Command::ScribeSnapshot},
      {"slack-huddle-any-window", Command::SlackHuddleAnyWindow},
      {"teams-call-check", Command::TeamsCallCheck},
      {"mic-holders", Command::MicHolders},
      {"verify-poll", Command::VerifyPoll},
      {"", Command::Unknown},
      {std::string_view("caret\0", 6), Command::Unknown},
  };
  for (const auto& [line, expected] : cases)
    EXPECT_EQ(matchCommand(line), expected) << '"' << line << '"';
}

TEST(Protocol, RepliesAreOneBase64LineAndTheDoneLine) {
  EXPECT_EQ(frameReply(""), "\n__ORVIX_AX_DONE__\n");
  const std::string payload = "a\nb\r\n<<<ORVIX_SEL>>>\xC3\xA9";
  EXPECT_EQ(frameReply(payload), base64Encode(payload) + "\n__ORVIX_AX_DONE__\n");
  // The diagnostics line comes first, as plain text, only when debugging and non-empty.
  EXPECT_EQ(frameContextReply("p", "app=X", true), "__ORVIX_AX_DIAG__app=X\n" + frameReply("p"));
  EXPECT_EQ(frameContextReply("p", "", true), frameReply("p"));
  EXPECT_EQ(frameContextReply("p", "app=X", false), frameReply("p"));
}

}  // namespace
}  // namespace orvix::axhelper
