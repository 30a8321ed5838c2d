// Standard input bytes through the whole-line splitter (fed in pieces the input itself chooses)
// and command matching, and the same bytes as the excluded-bundles variable.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol.h"

using namespace orvix::media;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // Every line feed ends exactly one line, whatever the pieces; no line keeps more than
  // COMMAND_MAX + 1 bytes, and only overlong lines hold more than COMMAND_MAX.
  LineSplitter splitter;
  std::size_t lines = 0;
  const std::size_t step = size ? 1 + data[0] % 17 : 1;
  const auto check = [&](const LineSplitter::Line& line) {
    ++lines;
    if (line.text.size() > COMMAND_MAX + 1) __builtin_trap();
    if (line.text.size() > COMMAND_MAX && !line.overlong) __builtin_trap();
    if (line.text.find('\n') != std::string::npos) __builtin_trap();
    const Command command = matchCommand(line.text, line.overlong);
    if (line.overlong && command != Command::Unknown) __builtin_trap();
    // A command word is one of the three, alone before any carriage return.
    if (command != Command::Unknown) {
      const std::string_view word = std::string_view(line.text).substr(0, line.text.find('\r'));
      if (word != "pause" && word != "resume" && word != "exit") __builtin_trap();
    }
  };
  for (std::size_t at = 0; at < size; at += step) {
    splitter.feed(input.substr(at, step));
    while (auto line = splitter.next())
      check(*line);
  }
  const bool unterminated = size && input.back() != '\n';
  if (auto last = splitter.finish()) {
    if (!unterminated) __builtin_trap();
    check(*last);
  } else if (unterminated) {
    __builtin_trap();
  }
  std::size_t feeds = 0;
  for (char c : input)
    feeds += c == '\n';
  if (lines != feeds + (unterminated ? 1 : 0)) __builtin_trap();

  // Excluded entries are never empty and carry no surrounding blanks or line feeds.
  for (const std::string& entry : parseExcludedBundles(input)) {
    if (entry.empty() || entry.find('\n') != std::string::npos) __builtin_trap();
    if (entry.front() == ' ' || entry.back() == ' ' || entry.front() == '\t') __builtin_trap();
  }
  // Every answer is two lines: the encoded result (or nothing) and the done line.
  const std::string answer = answerLines({UNKNOWN_COMMAND, std::string(input)});
  if (!answer.ends_with(std::string("\n") + std::string(DONE) + "\n")) __builtin_trap();
  return 0;
}
