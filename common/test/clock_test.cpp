#include "orvix/common/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace orvix {
namespace {

TEST(Clock, EpochMsMatchesSystemTime) {
  // Compared with the same precise clock: time() reads a coarser clock that may lag behind it by
  // a tick, which would make this flaky at second boundaries.
  auto nowMs = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const std::int64_t before = nowMs();
  const std::int64_t ms = epochMs();
  const std::int64_t after = nowMs();
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
}

TEST(Clock, MonotonicClocksAdvanceTogether) {
  const std::int64_t ms0 = monotonicMs();
  const std::uint64_t ns0 = monotonicNs();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::uint64_t ns1 = monotonicNs();
  const std::int64_t ms1 = monotonicMs();
  EXPECT_GE(ms1 - ms0, 20);
  EXPECT_GE(ns1 - ns0, 20'000'000u);
  // Both read the same clock: the millisecond value is the truncated nanosecond value.
  EXPECT_LE(ms0, static_cast<std::int64_t>(ns0 / 1'000'000));
  EXPECT_GE(ms1, static_cast<std::int64_t>(ns1 / 1'000'000));
}

}  // namespace
}  // namespace orvix
