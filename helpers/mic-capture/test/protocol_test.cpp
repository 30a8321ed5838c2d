#include "protocol.h"

#include <gtest/gtest.h>

#include "orvix/common/base64.h"

namespace orvix::mic {
namespace {

TEST(Protocol, ChunkSamplesFromArguments) {
  struct Row {
    std::vector<std::string> args;
    std::int64_t expected;
  };
  const std::vector<Row> rows = {
      {{"w"}, 480},
      {{"w", "--chunk-samples", "160"}, 160},
      {{"w", "--chunk-samples", "4096"}, 4096},
      {{"w", "--chunk-samples", "159"}, 480},
      {{"w", "--chunk-samples", "4097"}, 480},
      {{"w", "--chunk-samples", "-5"}, 480},
      {{"w", "--chunk-samples", "abc"}, 480},
      {{"w", "--chunk-samples", ""}, 480},
      {{"w", "--chunk-samples"}, 480},
      {{"w", "--chunk-samples", "+320"}, 320},
      {{"w", "--chunk-samples", "320", "--chunk-samples", "640"}, 320},
      {{"w", "--chunk-samples", " 320"}, 480},
      {{"w", "--chunk-samples", "320x"}, 480},
      {{"w", "--chunk-samples", "+"}, 480},
      {{"w", "--chunk-samples", "0000000000000000000000320"}, 320},
      {{"w", "--chunk-samples", "99999999999999999999"}, 480},  // overflow
      {{"w", "--chunk-samples", "-9223372036854775808"}, 480},
      {{"--chunk-samples", "200"}, 200},  // the program path is searched too
      {{"w", "--chunk-samples=320"}, 480},
      {{"w", "--chunk-samples", "--chunk-samples", "300"}, 480},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    EXPECT_EQ(chunkSamplesFromArguments(row.args), row.expected);
  }
}

TEST(Protocol, DecodeCandidates) {
  using V = std::vector<std::string>;
  EXPECT_EQ(decodeCandidates(base64Encode(R"(["USB Mic",""])")), (V{"USB Mic", ""}));
  EXPECT_EQ(decodeCandidates(base64Encode("[]")), V{});
  EXPECT_EQ(decodeCandidates(base64Encode(" [ \"a\" ] ")), V{"a"});
  EXPECT_EQ(decodeCandidates(base64Encode(R"(["Caf\u00e9"])")), V{"Caf\xC3\xA9"});
  const char* bad[] = {"", "not base64!", " WyJhIl0=", "WyJhIl0= ", "WyJhIl0", "WyJhIl0=\n"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(decodeCandidates(text));
  }
  for (const char* json :
       {"{}", "[1]", R"(["a", null])", R"("a")", "[", "", R"(["\xff"])", R"(["a"] x)"}) {
    SCOPED_TRACE(json);
    EXPECT_FALSE(decodeCandidates(base64Encode(json)));
  }
}

TEST(Protocol, SplitCommand) {
  struct Row {
    std::string line;
    std::string word;
    std::optional<std::string> argument;
  };
  const std::vector<Row> rows = {
      {"start WyJhIl0=", "start", "WyJhIl0="},
      {"   start x", "start", "x"},
      {"start  x", "start", " x"},  // only one space is a separator
      {"start", "start", std::nullopt},
      {"start ", "start", ""},
      {"stop now please", "stop", "now please"},
      {"", "", std::nullopt},
      {"   ", "", std::nullopt},
      {"\tstart x", "\tstart", "x"},  // only spaces are skipped
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    const auto command = splitCommand(row.line);
    EXPECT_EQ(command.word, row.word);
    EXPECT_EQ(command.argument.has_value(), row.argument.has_value());
    if (command.argument && row.argument) {
      EXPECT_EQ(*command.argument, *row.argument);
    }
  }
}

}  // namespace
}  // namespace orvix::mic
