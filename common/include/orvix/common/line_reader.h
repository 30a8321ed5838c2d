#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace orvix {

// Splits the bytes read from a file descriptor into '\n'-terminated lines. The descriptor is not
// owned (never closed).
class LineReader {
 public:
  explicit LineReader(int fd);

  // Returns the next line without its '\n' and without one trailing '\r'. A final line that lacks
  // '\n' is returned as well. Returns std::nullopt at end of input; read errors (other than EINTR,
  // which is retried) are treated as end of input.
  std::optional<std::string> next();

 private:
  void fill();

  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;    // first byte not yet returned
  std::size_t scanned_ = 0;  // bytes in [start_, scanned_) are known to hold no '\n'
  bool eof_ = false;
};

}  // namespace orvix
