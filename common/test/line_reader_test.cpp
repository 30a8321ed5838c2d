#include "orvix/common/line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "orvix/common/log.h"

namespace orvix {
namespace {

// Feeds input through a pipe in writes of chunkSize bytes (from another thread, so inputs larger
// than the pipe buffer work) and collects every line the reader returns.
std::vector<std::string> readLines(const std::string& input, std::size_t chunkSize = 4093) {
  int fds[2];
  if (::pipe(fds) != 0) ADD_FAILURE() << "pipe failed";
  std::thread writer([&] {
    for (std::size_t i = 0; i < input.size(); i += chunkSize) {
      writeAll(fds[1], std::string_view(input).substr(i, chunkSize));
    }
    ::close(fds[1]);
  });
  std::vector<std::string> lines;
  LineReader reader(fds[0]);
  while (auto line = reader.next())
    lines.push_back(std::move(*line));
  writer.join();
  EXPECT_EQ(reader.next(), std::nullopt);  // end of input is sticky
  ::close(fds[0]);
  return lines;
}

using Lines = std::vector<std::string>;

TEST(LineReader, SplitsLines) {
  const struct {
    std::string input;
    Lines lines;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"\n\n", {"", ""}},
      {"a\nb\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},  // final line without '\n'
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\r\n", {"a\r"}},  // only one '\r' is stripped
      {"a\rb\n", {"a\rb"}},  // interior '\r' is kept
      {"\r\n", {""}},
      {"tail\r", {"tail"}},
      {std::string("x\0y\n", 4), {std::string("x\0y", 3)}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(readLines(c.input), c.lines) << c.input;
}

TEST(LineReader, CrLfSplitAcrossReads) {
  // One-byte writes make every read boundary fall inside a line or between '\r' and '\n'.
  EXPECT_EQ(readLines("ab\r\ncd\r\n\r\nef", 1), (Lines{"ab", "cd", "", "ef"}));
}

TEST(LineReader, LongAndBufferSizedLines) {
  Lines expected;
  std::string input;
  const std::size_t lengths[] = {0, 1, 65535, 65536, 65537, 3 * 1024 * 1024 + 7, 10, 131072};
  char fill = 'a';
  for (std::size_t length : lengths) {
    expected.emplace_back(length, fill);
    input += expected.back();
    input += fill % 2 ? "\r\n" : "\n";
    ++fill;
  }
  input += "last";
  expected.emplace_back("last");
  const Lines lines = readLines(input, 65536 - 3);
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i], expected[i]) << "line " << i;
}

TEST(LineReader, ReadErrorIsEndOfInput) {
  LineReader reader(-1);
  EXPECT_EQ(reader.next(), std::nullopt);
}

}  // namespace
}  // namespace orvix
