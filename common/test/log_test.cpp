#include "orvix/common/log.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace orvix {
namespace {

// Reads everything from fd until end of input.
std::string drain(int fd) {
  std::string out;
  char buf[65536];
  ssize_t got;
  while ((got = ::read(fd, buf, sizeof buf)) > 0)
    out.append(buf, static_cast<std::size_t>(got));
  return out;
}

TEST(Log, WriteAllDeliversLargeBuffersIntact) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string payload(3 * 1024 * 1024 + 11, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<char>(i * 31 + i / 7);
  std::string received;
  std::thread reader([&] { received = drain(fds[0]); });
  writeAll(fds[1], payload);  // far more than the pipe holds: needs the reader to make progress
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_TRUE(received == payload);
}

TEST(Log, WriteAllIgnoresErrors) {
  writeAll(-1, "nowhere");  // must simply return
}

// Redirects fd 2 to a pipe for the lifetime of the object.
class CapturedStderr {
 public:
  CapturedStderr() {
    if (::pipe(fds_) != 0) ADD_FAILURE() << "pipe failed";
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds_[1], STDERR_FILENO);
    ::close(fds_[1]);
    reader_ = std::thread([this] { text_ = drain(fds_[0]); });
  }
  ~CapturedStderr() { finish(); }

  // Restores stderr and returns everything written to it meanwhile.
  const std::string& finish() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);  // closes the last write end: the reader sees end of input
      ::close(saved_);
      saved_ = -1;
      reader_.join();
      ::close(fds_[0]);
    }
    return text_;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
  std::thread reader_;
  std::string text_;
};

TEST(Log, StderrLinesFromManyThreadsStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  CapturedStderr captured;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      const std::string body(100 + t * 50, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i)
        writeStderrLine(std::to_string(t) + ":" + body);
    });
  }
  for (auto& w : writers)
    w.join();
  std::istringstream text(captured.finish());

  std::string line;
  std::vector<int> perThread(kThreads, 0);
  while (std::getline(text, line)) {
    const int t = line[0] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    ASSERT_EQ(line,
              std::to_string(t) + ":" + std::string(100 + t * 50, static_cast<char>('a' + t)));
    ++perThread[t];
  }
  for (int count : perThread)
    EXPECT_EQ(count, kLines);
}

TEST(Log, StderrLineAddsOneNewline) {
  CapturedStderr captured;
  writeStderrLine("hello");
  writeStderrLine("");
  EXPECT_EQ(captured.finish(), "hello\n\n");
}

}  // namespace
}  // namespace orvix
