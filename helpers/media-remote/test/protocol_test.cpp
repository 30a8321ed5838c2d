#include "protocol.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "orvix/common/base64.h"

namespace orvix::media {
namespace {

TEST(Protocol, MatchCommand) {
  const std::vector<std::pair<std::string, Command>> cases = {
      {"pause", Command::Pause},
      {"resume", Command::Resume},
      {"exit", Command::Exit},
      {"pause\r", Command::Pause},
      {"resume\rtrailing", Command::Resume},
      {"Pause", Command::Unknown},
      {"pause ", Command::Unknown},
      {" pause", Command::Unknown},
      {"PAUSE", Command::Unknown},
      {"", Command::Unknown},
      {std::string("pause\0x", 7), Command::Unknown},
      {"pause" + std::string(58, ' '), Command::Unknown},
      {"pause\r" + std::string(57, 'x'), Command::Pause},    // 63 bytes: still one command line
      {"pause\r" + std::string(58, 'x'), Command::Unknown},  // 64 bytes: too long
  };
  for (const auto& [line, command] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(matchCommand(line), command);
  }
  EXPECT_EQ(matchCommand("pause", true), Command::Unknown);
}

TEST(Protocol, LongLinesAreOneLine) {
  LineSplitter splitter;
  // A 200-byte line that a 64-byte buffer would have cut into "pause"-looking pieces.
  const std::string longLine = std::string(64, 'x') + "pause" + std::string(131, 'y');
  splitter.feed(longLine.substr(0, 100));
  EXPECT_FALSE(splitter.next());
  splitter.feed(longLine.substr(100) + "\npau");
  auto first = splitter.next();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->overlong);
  EXPECT_EQ(first->text.size(), COMMAND_MAX + 1);
  EXPECT_EQ(matchCommand(first->text, first->overlong), Command::Unknown);
  EXPECT_FALSE(splitter.next());
  splitter.feed("se\n\nexit");
  auto second = splitter.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->text, "pause");
  EXPECT_FALSE(second->overlong);
  auto empty = splitter.next();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->text, "");
  EXPECT_FALSE(splitter.next());
  auto last = splitter.finish();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->text, "exit");
  EXPECT_FALSE(splitter.finish());
}

TEST(Protocol, ExcludedBundles) {
  EXPECT_TRUE(parseExcludedBundles("").empty());
  EXPECT_EQ(parseExcludedBundles("  Com.Spotify.Client \n\n\t\nORG.Mozilla.Firefox\r\nmpv"),
            (std::set<std::string>{"com.spotify.client", "org.mozilla.firefox", "mpv"}));
  // Blanks inside an entry stay; only line feeds separate entries.
  EXPECT_EQ(parseExcludedBundles("a b,c"), (std::set<std::string>{"a b,c"}));
}

TEST(Protocol, AnswerLines) {
  const auto decode = [](const std::string& answer) {
    const auto nl = answer.find('\n');
    EXPECT_EQ(answer.substr(nl + 1), std::string(DONE) + "\n");
    const auto payload = base64Decode(answer.substr(0, nl));
    return payload ? *payload : std::string("<not base64>");
  };
  EXPECT_EQ(decode(answerLines({PAUSED, "com.example.Music"})),
            R"({"bundleId":"com.example.Music","result":"paused"})");
  EXPECT_EQ(decode(answerLines({NOT_PLAYING, ""})), R"({"result":"not-playing"})");
  EXPECT_EQ(decode(answerLines({NOTHING_PAUSED, std::nullopt})), R"({"result":"nothing-paused"})");
  // A bundle identifier that is not valid UTF-8 cannot be serialised: an empty line, then done.
  EXPECT_EQ(answerLines({PAUSED, std::string("\xff")}), "\n" + std::string(DONE) + "\n");
}

}  // namespace
}  // namespace orvix::media
