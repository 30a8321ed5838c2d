#include "orvix/common/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

namespace orvix {
namespace {

TEST(Clock, EpochMsMatchesSystemTime) {
  const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
  const std::int64_t ms = epochMs();
  const std::int64_t after = static_cast<std::int64_t>(std::time(nullptr));
  EXPECT_GE(ms / 1000, before);
  EXPECT_LE(ms / 1000, after);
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
