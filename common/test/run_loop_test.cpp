#include "orvix/common/run_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvix/common/clock.h"

namespace orvix {
namespace {

using namespace std::chrono_literals;

TEST(RunLoop, StopBeforeRunReturnsImmediatelyOnce) {
  RunLoop loop;
  loop.stop();
  loop.run();  // returns at once

  // The stop was consumed: this run() keeps going until the task stops it.
  bool ran = false;
  loop.perform([&] {
    ran = true;
    loop.stop();
  });
  loop.run();
  EXPECT_TRUE(ran);
}

TEST(RunLoop, RunsPerformedTasksInOrderOnTheRunThread) {
  RunLoop loop;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::thread runner([&] { loop.run(); });
  const std::thread::id runnerId = runner.get_id();
  std::thread producer([&] {
    for (int i = 0; i < 300; ++i) {
      loop.perform([&, i] {
        order.push_back(i);
        threads.push_back(std::this_thread::get_id());
      });
    }
    loop.perform([&] { loop.stop(); });
  });
  producer.join();
  runner.join();
  ASSERT_EQ(order.size(), 300u);
  for (int i = 0; i < 300; ++i)
    EXPECT_EQ(order[i], i);
  for (const auto& id : threads)
    EXPECT_EQ(id, runnerId);
}

TEST(RunLoop, StopFromAnotherThreadWakesAnIdleLoop) {
  RunLoop loop;
  std::atomic<bool> returned{false};
  std::thread runner([&] {
    loop.run();
    returned = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned.load());
  loop.stop();
  runner.join();
  EXPECT_TRUE(returned.load());
}

TEST(RunLoop, WorkLeftAfterStopRunsOnNextRun) {
  RunLoop loop;
  std::vector<std::string> order;
  loop.perform([&] { order.push_back("a"); });
  loop.perform([&] { loop.stop(); });
  loop.perform([&] { order.push_back("b"); });
  loop.run();
  EXPECT_EQ(order, std::vector<std::string>{"a"});
  loop.perform([&] { loop.stop(); });
  loop.run();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
}

TEST(RunLoop, TimersFireInDueOrderAndCanBeCancelled) {
  RunLoop loop;
  std::vector<std::string> order;
  const std::int64_t start = monotonicMs();
  std::int64_t lastFired = 0;
  loop.addTimer(40ms, [&] { order.push_back("40"); });
  const auto cancelled = loop.addTimer(20ms, [&] { order.push_back("cancelled"); });
  loop.addTimer(10ms, [&] { order.push_back("10"); });
  loop.addTimer(10ms, [&] { order.push_back("10b"); });  // same delay: FIFO
  std::uint64_t cancelledFromTimer = 0;
  loop.addTimer(5ms, [&] { loop.cancelTimer(cancelledFromTimer); });
  cancelledFromTimer = loop.addTimer(30ms, [&] { order.push_back("cancelled by timer"); });
  loop.addTimer(60ms, [&] {
    lastFired = monotonicMs();
    loop.stop();
  });
  loop.perform([&] { order.push_back("task"); });
  loop.cancelTimer(cancelled);
  loop.cancelTimer(cancelled);  // twice: no effect
  loop.cancelTimer(987654);     // unknown: no effect
  loop.run();
  EXPECT_EQ(order, (std::vector<std::string>{"task", "10", "10b", "40"}));
  EXPECT_GE(lastFired - start, 60);
}

TEST(RunLoop, TimerIdsAreDistinctAndNonZero) {
  RunLoop loop;
  const auto a = loop.addTimer(1h, [] {});
  const auto b = loop.addTimer(1h, [] {});
  EXPECT_NE(a, 0u);
  EXPECT_NE(b, 0u);
  EXPECT_NE(a, b);
}

TEST(RunLoop, SelfRequeueingTaskDoesNotStarveTimers) {
  RunLoop loop;
  std::function<void()> spin = [&] { loop.perform(spin); };
  loop.perform(spin);
  loop.addTimer(10ms, [&] { loop.stop(); });
  loop.run();  // would never return if queued tasks always came first
}

TEST(RunLoop, ThrowingTasksAreDropped) {
  RunLoop loop;
  bool after = false;
  loop.perform([] { throw std::runtime_error("task failure"); });
  loop.addTimer(0ms, [] { throw std::runtime_error("timer failure"); });
  loop.addTimer(5ms, [&] {
    after = true;
    loop.stop();
  });
  loop.run();
  EXPECT_TRUE(after);
}

}  // namespace
}  // namespace orvix
