// Command-line arguments: the input split at NUL bytes into argv.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> arguments(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      arguments.emplace_back();
    } else {
      arguments.back().push_back(static_cast<char>(data[i]));
    }
  }
  const auto chunk = orvix::mic::chunkSamplesFromArguments(arguments);
  if (chunk < orvix::mic::MIN_CHUNK_SAMPLES || chunk > orvix::mic::MAX_CHUNK_SAMPLES) {
    __builtin_trap();
  }
  return 0;
}
