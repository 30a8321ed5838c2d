#include "protocol.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>
#include <utility>
#include <vector>

#include "orvix/common/base64.h"

namespace orvix::axhelper {

namespace {

constexpr std::string_view kSelectRangePrefix = "scribe-select-range ";

// Whole-line command words, in the order the dispatcher tries them after the prefix command.
constexpr std::array<std::pair<std::string_view, Command>, 14> kWords = {{
    {"exit", Command::Exit},
    {"context", Command::Context},
    {"context-clip", Command::ContextClip},
    {"caret", Command::Caret},
    {"identity", Command::Identity},
    {"scribe-snapshot", Command::ScribeSnapshot},
    {"webarea-probe", Command::WebAreaProbe},
    {"verify-arm", Command::VerifyArm},
    {"verify-poll", Command::VerifyPoll},
    {"verify-disarm", Command::VerifyDisarm},
    {"slack-huddle-check", Command::SlackHuddleCheck},
    {"slack-huddle-any-window", Command::SlackHuddleAnyWindow},
    {"teams-call-check", Command::TeamsCallCheck},
    {"mic-holders", Command::MicHolders},
}};

}  // namespace

bool isIdentityUrlBrowser(std::string_view bundleId) {
  return std::ranges::find(IDENTITY_URL_BUNDLE_IDS, bundleId) != std::end(IDENTITY_URL_BUNDLE_IDS);
}

Command matchCommand(std::string_view line) {
  if (line.starts_with(kSelectRangePrefix)) return Command::ScribeSelectRange;
  for (const auto& [word, command] : kWords) {
    if (line == word) return command;
  }
  return Command::Unknown;
}

std::string frameReply(std::string_view payload) {
  std::string out = base64Encode(payload);
  out.reserve(out.size() + DONE.size() + 2);
  out.push_back('\n');
  out.append(DONE);
  out.push_back('\n');
  return out;
}

std::string frameContextReply(std::string_view payload, std::string_view diagnostics, bool debug) {
  if (!debug || diagnostics.empty()) return frameReply(payload);
  std::string out;
  out.append(DIAG);
  out.append(diagnostics);
  out.push_back('\n');
  out.append(frameReply(payload));
  return out;
}

Outcome handleCommand(std::string_view line, const Handlers& handlers, bool debug) {
  const auto reply = [](std::string_view payload) { return Outcome{false, frameReply(payload)}; };
  const auto context = [&](bool allowClipboard) {
    const ContextReading reading = handlers.readContext(allowClipboard);
    return Outcome{false, frameContextReply(reading.payload, reading.diagnostics, debug)};
  };
  switch (matchCommand(line)) {
    case Command::ScribeSelectRange:
      return reply(handlers.scribeSelectRange(line));
    case Command::Exit:
      return Outcome{true, {}};
    case Command::Context:
      return context(false);
    case Command::ContextClip:
      return context(true);
    case Command::Caret:
      return reply(handlers.readCaret());
    case Command::Identity:
      return reply(handlers.readIdentity());
    case Command::ScribeSnapshot:
      return reply(handlers.scribeSnapshot());
    case Command::WebAreaProbe:
      return reply(handlers.probeWebArea());
    case Command::VerifyArm:
      return reply(VERIFY_ARM_REPLY);
    case Command::VerifyPoll:
      return reply(VERIFY_POLL_REPLY);
    case Command::VerifyDisarm:
      return reply(VERIFY_DISARM_REPLY);
    case Command::SlackHuddleCheck:
      return reply(handlers.slackHuddleActive());
    case Command::SlackHuddleAnyWindow:
      return reply(handlers.slackHuddleInAnyWindow());
    case Command::TeamsCallCheck:
      return reply(handlers.teamsCallActive());
    case Command::MicHolders:
      return reply(handlers.micHolders());
    case Command::Unknown:
      break;
  }
  return reply(EMPTY_CONTEXT_REPLY);
}

namespace {

// The words of a line split at blanks (U+0020), without empty words.
std::vector<std::string_view> blankSeparatedWords(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t end = std::min(line.find(' ', at), line.size());
    if (end > at) words.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

// A decimal integer with an optional sign and nothing else that fits in 64 bits and is not
// negative.
std::optional<std::int64_t> nonNegativeInteger(std::string_view word) {
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  const std::size_t digitsAt = !word.empty() && word.front() == '-' ? 1 : 0;
  if (digitsAt >= word.size() || word[digitsAt] < '0' || word[digitsAt] > '9') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (error != std::errc() || end != word.data() + word.size() || value < 0) return std::nullopt;
  return value;
}

}  // namespace

std::optional<SelectRangeArguments> parseSelectRangeArguments(std::string_view line) {
  const std::vector<std::string_view> words = blankSeparatedWords(line);
  // The first word is the command itself; words after the length are ignored.
  if (words.size() < 3) return std::nullopt;
  const auto start = nonNegativeInteger(words[1]);
  const auto length = nonNegativeInteger(words[2]);
  if (!start || !length) return std::nullopt;
  return SelectRangeArguments{*start, *length};
}

}  // namespace orvix::axhelper
