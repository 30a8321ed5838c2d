#include "protocol.h"

#include <gtest/gtest.h>

#include "orvix/common/base64.h"

namespace {

using namespace orvix::ocr;

const std::string kDone = std::string(DONE) + "\n";

TEST(HandleLine, AnswersEveryKindOfLine) {
  const auto echo = [](const std::string& path) { return "text of " + path + "\n"; };
  const std::string path = "/tmp/Résumé 日本.png";
  const struct {
    std::string line;
    bool exit;
    std::string answer;  // the decoded answer line
  } cases[] = {
      {"exit", true, ""},
      {"", false, ""},
      // Not exactly "exit": a request, and not base64 of a path.
      {"exit ", false, ""},
      {"EXIT", false, "text of \x11r\x13\n"},  // valid base64 of control bytes: a missing file
      {"Exit", false, ""},
      {"not base64!", false, ""},
      {"L3RtcA", false, ""},                           // unpadded
      {"L3RtcA==\r", false, ""},                       // a carriage return is part of the line
      {orvix::base64Encode("/a\xff.png"), false, ""},  // not UTF-8
      {orvix::base64Encode("/a\xed\xa0\x80.png"), false, ""},  // an encoded surrogate
      {orvix::base64Encode(path), false, "text of " + path + "\n"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = handleLine(c.line, echo);
    EXPECT_EQ(outcome.exit, c.exit) << c.line;
    if (c.exit) {
      EXPECT_EQ(outcome.output, "") << c.line;
      continue;
    }
    EXPECT_EQ(outcome.output, orvix::base64Encode(c.answer) + "\n" + kDone) << c.line;
  }
}

TEST(HandleLine, ProbeAndUndecodableLinesNeverReachTheRecogniser) {
  int calls = 0;
  const auto count = [&calls](const std::string&) {
    ++calls;
    return std::string("x");
  };
  // "////" is valid base64, of three bytes that are not UTF-8.
  for (const char* line : {"", "exit", "exit ", "!!!!", "////"})
    handleLine(line, count);
  EXPECT_EQ(calls, 0);
}

TEST(LineSplitter, SplitsAtLineFeedsOnlyAndKeepsAnUnfinishedLastLine) {
  LineSplitter splitter;
  std::vector<std::string> lines;
  splitter.feed("one\r\ntw", lines);
  splitter.feed("o\n\nthr", lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"one\r", "two", ""}));
  EXPECT_EQ(splitter.finish(), "thr");
  EXPECT_EQ(splitter.finish(), std::nullopt);

  LineSplitter ended;
  lines.clear();
  ended.feed("a\n", lines);
  EXPECT_EQ(ended.finish(), std::nullopt);
}

}  // namespace
