#include "protocol.h"

#include <utility>

#include "orvix/common/base64.h"
#include "orvix/common/text.h"

namespace orvix::ocr {

void LineSplitter::feed(std::string_view bytes, std::vector<std::string>& lines) {
  while (!bytes.empty()) {
    const std::size_t newline = bytes.find('\n');
    if (newline == std::string_view::npos) {
      pending_.append(bytes);
      hasPending_ = true;
      return;
    }
    pending_.append(bytes.substr(0, newline));
    lines.push_back(std::move(pending_));
    pending_.clear();
    hasPending_ = false;
    bytes.remove_prefix(newline + 1);
  }
}

std::optional<std::string> LineSplitter::finish() {
  if (!hasPending_) return std::nullopt;
  hasPending_ = false;
  return std::exchange(pending_, {});
}

std::optional<std::string> decodeRequestPath(std::string_view line) {
  auto bytes = base64Decode(line);
  if (!bytes) return std::nullopt;
  if (!isValidUtf8(*bytes)) return std::nullopt;
  return bytes;
}

std::string frameAnswer(std::string_view text) {
  std::string out = base64Encode(text);
  out += '\n';
  out += DONE;
  out += '\n';
  return out;
}

Outcome handleLine(std::string_view line,
                   const std::function<std::string(const std::string& path)>& recognize) {
  if (line == "exit") return {true, {}};
  if (line.empty()) return {false, frameAnswer({})};
  const auto path = decodeRequestPath(line);
  return {false, frameAnswer(path ? recognize(*path) : std::string())};
}

}  // namespace orvix::ocr
