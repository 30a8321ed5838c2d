#include "orvix/common/serial_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvix/common/clock.h"

namespace orvix {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueue, RunsTasksInOrderOnOneThread) {
  SerialQueue queue("worker");
  EXPECT_EQ(queue.label(), "worker");
  EXPECT_FALSE(queue.isCurrent());

  std::vector<int> order;  // touched only on the queue
  std::vector<std::thread::id> threads;
  bool allCurrent = true;
  for (int i = 0; i < 500; ++i) {
    queue.async([&, i] {
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
      allCurrent = allCurrent && queue.isCurrent();
    });
  }
  queue.sync([] {});
  ASSERT_EQ(order.size(), 500u);
  for (int i = 0; i < 500; ++i)
    EXPECT_EQ(order[i], i);
  EXPECT_TRUE(allCurrent);
  EXPECT_NE(threads.front(), std::this_thread::get_id());
  for (const auto& id : threads)
    EXPECT_EQ(id, threads.front());
}

TEST(SerialQueue, ConcurrentProducersKeepTheirOwnOrder) {
  SerialQueue queue;
  constexpr int kProducers = 4;
  constexpr int kTasks = 1000;
  std::vector<std::vector<int>> seen(kProducers);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kTasks; ++i)
        queue.async([&, p, i] { seen[p].push_back(i); });
    });
  }
  for (auto& t : producers)
    t.join();
  queue.sync([] {});
  for (int p = 0; p < kProducers; ++p) {
    ASSERT_EQ(seen[p].size(), static_cast<std::size_t>(kTasks));
    for (int i = 0; i < kTasks; ++i)
      EXPECT_EQ(seen[p][i], i);
  }
}

TEST(SerialQueue, SyncWaitsAndRunsInlineOnItsOwnThread) {
  SerialQueue queue;
  int value = 0;
  queue.sync([&] {
    value = 1;
    queue.sync([&] { value = 2; });  // would deadlock if it were queued
  });
  EXPECT_EQ(value, 2);

  std::promise<bool> nested;
  queue.async([&] {
    bool ran = false;
    queue.sync([&] { ran = true; });
    nested.set_value(ran);
  });
  EXPECT_TRUE(nested.get_future().get());
}

TEST(SerialQueue, ThrowingTasksDoNotStopTheQueue) {
  SerialQueue queue("throws");
  queue.async([] { throw std::runtime_error("async failure"); });
  queue.async([] { throw 42; });
  EXPECT_THROW(queue.sync([] { throw std::logic_error("sync failure"); }), std::logic_error);
  int value = 0;
  queue.sync([&] { value = 7; });
  EXPECT_EQ(value, 7);
}

TEST(SerialQueue, DelayedTasksRunInDueOrderAndNotEarly) {
  SerialQueue queue;
  std::vector<std::string> order;
  std::promise<void> finished;
  const std::int64_t start = monotonicMs();
  std::int64_t lateStart = 0;
  queue.asyncAfter(60ms, [&] {
    order.push_back("late");
    lateStart = monotonicMs();
    finished.set_value();
  });
  queue.asyncAfter(20ms, [&] { order.push_back("early-1"); });
  queue.asyncAfter(20ms, [&] { order.push_back("early-2"); });  // same due time: FIFO
  queue.asyncAfter(-5ms, [&] { order.push_back("negative"); });
  queue.async([&] { order.push_back("now"); });
  finished.get_future().wait();
  queue.sync([] {});
  const std::vector<std::string> expected = {"negative", "now", "early-1", "early-2", "late"};
  EXPECT_EQ(order, expected);
  EXPECT_GE(lateStart - start, 60);
}

TEST(SerialQueue, DestructorDrainsDueTasksAndDropsPendingOnes) {
  std::atomic<int> ran{0};
  auto delayedCapture = std::make_shared<int>(0);
  std::atomic<bool> delayedRan{false};
  {
    SerialQueue queue;
    std::promise<void> release;
    auto released = release.get_future().share();
    queue.async([released] { released.wait(); });  // hold the worker while we queue more
    for (int i = 0; i < 100; ++i)
      queue.async([&] { ++ran; });
    queue.async([&] { queue.async([&] { ++ran; }); });  // queued while draining
    queue.asyncAfter(1h, [&, delayedCapture] { delayedRan = true; });
    release.set_value();
  }  // must return promptly, without waiting for the delayed task
  EXPECT_EQ(ran.load(), 101);
  EXPECT_FALSE(delayedRan.load());
  EXPECT_EQ(delayedCapture.use_count(), 1);  // the dropped task was destroyed
}

TEST(SerialQueue, CanBeDestroyedByItsOwnTask) {
  auto queue = std::make_unique<SerialQueue>("self");
  std::promise<bool> after;
  std::promise<void> gate;
  queue->async([opened = gate.get_future().share()] { opened.wait(); });
  queue->async([&] { queue.reset(); });
  queue->async([&] { after.set_value(true); });  // already queued: still runs
  gate.set_value();  // no more access to queue from this thread from here on
  auto future = after.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(future.get());
  EXPECT_EQ(queue, nullptr);
}

}  // namespace
}  // namespace orvix
