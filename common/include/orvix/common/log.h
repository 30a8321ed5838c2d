#pragma once

#include <string_view>

namespace orvix {

// Writes all of bytes to fd, retrying partial writes and EINTR. Other errors are ignored (the rest
// of the buffer is dropped).
void writeAll(int fd, std::string_view bytes);

// Writes message followed by '\n' to standard error as a single buffer, so concurrent lines from
// several threads do not interleave.
void writeStderrLine(std::string_view message);

}  // namespace orvix
