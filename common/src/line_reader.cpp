#include "orvix/common/line_reader.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace orvix {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

}  // namespace

LineReader::LineReader(int fd) : fd_(fd) {}

std::optional<std::string> LineReader::next() {
  for (;;) {
    // Only bytes that arrived since the last search are scanned, so a long line costs linear time.
    const std::size_t from = scanned_ > start_ ? scanned_ : start_;
    const void* hit = nullptr;
    if (from < buffer_.size())
      hit = std::memchr(buffer_.data() + from, '\n', buffer_.size() - from);

    std::size_t end;     // end of the line content
    std::size_t resume;  // first byte after the line and its terminator
    if (hit != nullptr) {
      end = static_cast<std::size_t>(static_cast<const char*>(hit) - buffer_.data());
      resume = end + 1;
    } else {
      scanned_ = buffer_.size();
      if (!eof_) {
        fill();
        continue;
      }
      if (start_ >= buffer_.size()) return std::nullopt;
      end = resume = buffer_.size();  // final line without '\n'
    }

    std::size_t length = end - start_;
    if (length > 0 && buffer_[end - 1] == '\r') --length;
    std::string line = buffer_.substr(start_, length);
    start_ = resume;
    scanned_ = resume;
    return line;
  }
}

// Reads one chunk into the buffer. Sets eof_ at end of input or on a read error.
void LineReader::fill() {
  // Drop the lines already handed out so the buffer only holds the pending partial line. This
  // moves each byte at most once per line, keeping the total work linear.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }

  const std::size_t used = buffer_.size();
  buffer_.resize(used + kReadChunk);  // std::string grows its capacity geometrically
  ssize_t got;
  do {
    got = ::read(fd_, buffer_.data() + used, kReadChunk);
  } while (got < 0 && errno == EINTR);
  buffer_.resize(used + (got > 0 ? static_cast<std::size_t>(got) : 0));
  if (got <= 0) eof_ = true;
}

}  // namespace orvix
