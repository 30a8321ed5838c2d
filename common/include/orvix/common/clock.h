#pragma once

#include <cstdint>

namespace orvix {

// Wall-clock milliseconds since the Unix epoch (truncated toward zero). May jump when the system
// time is changed.
std::int64_t epochMs();

// Milliseconds / nanoseconds of a monotonic clock with an arbitrary origin; use for intervals.
std::int64_t monotonicMs();
std::uint64_t monotonicNs();

}  // namespace orvix
