// Lines of the stand-in keyboard's event channel, as a test client might send them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sim/sim_keyboard.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto line =
      orvix::sim::parseChannelLine(std::string_view(reinterpret_cast<const char*>(data), size));
  if (line.ok == !line.error.empty()) __builtin_trap();
  return 0;
}
