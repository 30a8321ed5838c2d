#include "protocol.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "orvix/common/json_line.h"
#include "orvix/common/text.h"

namespace orvix::media {

Command matchCommand(std::string_view line, bool overlong) {
  if (overlong || line.size() > COMMAND_MAX) return Command::Unknown;
  if (const auto cut = line.find_first_of("\r\n"); cut != std::string_view::npos)
    line = line.substr(0, cut);
  if (line == "pause") return Command::Pause;
  if (line == "resume") return Command::Resume;
  if (line == "exit") return Command::Exit;
  return Command::Unknown;
}

void LineSplitter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto nl = bytes.find('\n');
    const std::string_view part = bytes.substr(0, nl);
    started_ = true;
    const std::size_t room =
        COMMAND_MAX + 1 - std::min<std::size_t>(current_.size(), COMMAND_MAX + 1);
    current_.append(part.substr(0, room));
    if (current_.size() > COMMAND_MAX) overlong_ = true;
    if (nl == std::string_view::npos) return;
    ready_.push_back(Line{std::move(current_), overlong_});
    current_.clear();
    overlong_ = false;
    started_ = false;
    bytes.remove_prefix(nl + 1);
  }
}

std::optional<LineSplitter::Line> LineSplitter::next() {
  if (ready_.empty()) return std::nullopt;
  Line line = std::move(ready_.front());
  ready_.pop_front();
  return line;
}

std::optional<LineSplitter::Line> LineSplitter::finish() {
  if (!started_) return std::nullopt;
  Line line{std::move(current_), overlong_};
  current_.clear();
  overlong_ = false;
  started_ = false;
  return line;
}

std::optional<LineSplitter::Line> CommandReader::next() {
  while (true) {
    if (auto line = splitter_.next()) return line;
    if (eof_) return splitter_.finish();
    char buffer[4096];
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      continue;
    }
    splitter_.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
}

std::string lowerBundle(std::string_view bundle) {
  return toLowerFull(bundle);
}

std::set<std::string> parseExcludedBundles(std::string_view value) {
  std::set<std::string> out;
  while (true) {
    const auto nl = value.find('\n');
    const std::string entry = trimWhitespaceAndNewlines(value.substr(0, nl));
    if (!entry.empty()) out.insert(lowerBundle(entry));
    if (nl == std::string_view::npos) break;
    value.remove_prefix(nl + 1);
  }
  return out;
}

std::string answerLines(const Result& result) {
  nlohmann::json object = {{"result", std::string(result.status)}};
  if (result.bundleId && !result.bundleId->empty()) object["bundleId"] = *result.bundleId;
  std::string out = jsonLine(object);
  out += '\n';
  out += DONE;
  out += '\n';
  return out;
}

}  // namespace orvix::media
