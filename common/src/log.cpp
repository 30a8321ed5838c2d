#include "orvix/common/log.h"

#include <cerrno>
#include <string>

#include <unistd.h>

namespace orvix {

void writeAll(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, p, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (written == 0) return;  // cannot make progress; give up rather than spin
    p += written;
    left -= static_cast<std::size_t>(written);
  }
}

void writeStderrLine(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 1);
  line.append(message);
  line.push_back('\n');
  writeAll(STDERR_FILENO, line);
}

}  // namespace orvix
