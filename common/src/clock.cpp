#include "orvix/common/clock.h"

#include <chrono>

namespace orvix {

std::int64_t epochMs() {
  using namespace std::chrono;
  // duration_cast truncates toward zero.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t monotonicMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::uint64_t monotonicNs() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace orvix
