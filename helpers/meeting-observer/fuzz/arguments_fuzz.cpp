// The observer's command line as the host may pass it: the input split at NUL bytes into
// arguments. Looks the options up, builds the strategy they name, and checks the token trimming
// on every argument: never longer, a piece of the input, and trimming twice changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "observer.h"
#include "strategy.h"

using namespace orvix::observer;

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args{"orvix-meeting-observer"};
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  args.push_back(std::move(current));

  const auto platform = argVal(args, "--platform");
  if (platform) {
    auto strategy =
        strategyFor(*platform, argVal(args, "--tile-token"), argVal(args, "--speaker-token"));
    if (!strategy) Check(!unsupportedPlatformMessage(*platform).empty());
  }
  for (const auto& arg : args) {
    const std::string trimmed = trimTokenWhitespace(arg);
    Check(trimmed.size() <= arg.size());
    Check(arg.find(trimmed) != std::string::npos);
    Check(trimTokenWhitespace(trimmed) == trimmed);
  }
  return 0;
}
