// Command lines from standard input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto command = orvix::mic::splitCommand(line);
  // The word and the argument are views into the line.
  if (!command.word.empty() &&
      (command.word.data() < line.data() || command.word.end() > line.end())) {
    __builtin_trap();
  }
  if (command.argument &&
      (command.argument->data() < line.data() || command.argument->end() > line.end())) {
    __builtin_trap();
  }
  if (command.argument) orvix::mic::decodeCandidates(*command.argument);
  return 0;
}
