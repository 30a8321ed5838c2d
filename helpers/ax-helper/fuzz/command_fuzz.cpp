// Command lines from standard input, through the dispatcher with handlers that echo the line, and
// through the parser of the selection command's arguments.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "orvix/common/base64.h"
#include "protocol.h"

using namespace orvix::axhelper;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto echo = [line] { return std::string(line); };
  const Handlers handlers{
      .scribeSelectRange = [](std::string_view l) { return std::string(l); },
      .readContext =
          [line](bool) {
            return ContextReading{std::string(line), std::string(line)};
          },
      .readCaret = echo,
      .readIdentity = echo,
      .scribeSnapshot = echo,
      .probeWebArea = echo,
      .slackHuddleActive = echo,
      .slackHuddleInAnyWindow = echo,
      .teamsCallActive = echo,
      .micHolders = echo,
  };
  const Outcome outcome = handleCommand(line, handlers, true);
  if (outcome.exit != (line == "exit")) __builtin_trap();
  if (outcome.exit) {
    if (!outcome.output.empty()) __builtin_trap();
    return 0;
  }

  // The reply ends with the done line, and the line before it is base64 that decodes.
  const std::string done = std::string(DONE) + "\n";
  const std::string& out = outcome.output;
  if (!out.ends_with(done)) __builtin_trap();
  std::string_view rest(out.data(), out.size() - done.size());
  if (rest.empty() || rest.back() != '\n') __builtin_trap();
  rest.remove_suffix(1);
  const std::size_t start = rest.rfind('\n') == std::string_view::npos ? 0 : rest.rfind('\n') + 1;
  const auto payload = orvix::base64Decode(rest.substr(start));
  if (!payload) __builtin_trap();
  // Only the context commands may add a diagnostics line before it.
  const Command command = matchCommand(line);
  const bool context = command == Command::Context || command == Command::ContextClip;
  if (start != 0 && !context) __builtin_trap();
  if (command == Command::Unknown && *payload != EMPTY_CONTEXT_REPLY) __builtin_trap();
  if (command == Command::ScribeSelectRange && *payload != line) __builtin_trap();

  // Accepted selection arguments are never negative, and they are what the words say.
  if (const auto arguments = parseSelectRangeArguments(line)) {
    if (arguments->start < 0 || arguments->length < 0) __builtin_trap();
    const std::string again = "scribe-select-range " + std::to_string(arguments->start) + " " +
                              std::to_string(arguments->length);
    const auto reparsed = parseSelectRangeArguments(again);
    if (!reparsed || reparsed->start != arguments->start || reparsed->length != arguments->length)
      __builtin_trap();
  }
  return 0;
}
