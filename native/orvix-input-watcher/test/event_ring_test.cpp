#include "event_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace orvix::input {
namespace {

struct Signals {
  std::atomic<int> posted{0};
  bool accept = true;
  static bool Post(void* context) {
    auto* self = static_cast<Signals*>(context);
    if (!self->accept) return false;
    self->posted++;
    return true;
  }
};

TEST(EventRing, OneDrainRequestAtATimeAndOverflowReported) {
  Signals signals;
  EventRing ring(&Signals::Post, &signals);
  ring.produce(6, true, 1);  // not alive: dropped
  ring.setAlive(true);
  ring.produce(kNoKey, true, 1);  // no key: dropped
  EXPECT_TRUE(ring.empty());

  for (std::uint64_t i = 0; i < 1100; ++i)
    ring.produce(6, i % 2 == 0, i);
  EXPECT_EQ(signals.posted, 1);
  std::vector<std::uint64_t> times;
  EXPECT_TRUE(ring.drain([&](const KeyEventRecord& r) { times.push_back(r.timestampMs); }));
  ASSERT_EQ(times.size(), EventRing::kSlots - 1);
  for (std::size_t i = 0; i < times.size(); ++i)
    ASSERT_EQ(times[i], i);
  ring.finishDrain();
  EXPECT_EQ(signals.posted, 1);  // nothing pending: no new request

  // A request that cannot be posted leaves the events for the next one.
  signals.accept = false;
  ring.produce(6, true, 5000);
  signals.accept = true;
  ring.produce(6, false, 5001);
  EXPECT_EQ(signals.posted, 2);
  times.clear();
  EXPECT_FALSE(ring.drain([&](const KeyEventRecord& r) { times.push_back(r.timestampMs); }));
  EXPECT_EQ(times, (std::vector<std::uint64_t>{5000, 5001}));
}

// One producer thread, one consumer thread woken by the drain requests: every event arrives once,
// in order (and ThreadSanitizer watches the hand-over).
TEST(EventRing, ProducerAndConsumerThreads) {
  struct Consumer {
    std::atomic<int> requests{0};
    static bool Post(void* context) {
      static_cast<Consumer*>(context)->requests++;
      return true;
    }
  } consumer;
  EventRing ring(&Consumer::Post, &consumer);
  ring.setAlive(true);
  constexpr std::uint64_t kEvents = 200000;
  std::atomic<std::uint64_t> consumed{0};
  std::thread producer([&] {
    for (std::uint64_t i = 0; i < kEvents; ++i) {
      while (i - consumed.load() >= 1000)
        std::this_thread::yield();  // never overflow
      ring.produce(static_cast<KeyId>(1 + i % 126), true, i);
    }
  });
  std::uint64_t next = 0;
  while (next < kEvents) {
    if (consumer.requests.exchange(0) == 0) {
      std::this_thread::yield();
      continue;
    }
    EXPECT_FALSE(ring.drain([&](const KeyEventRecord& r) {
      EXPECT_EQ(r.timestampMs, next);
      ++next;
    }));
    consumed = next;
    ring.finishDrain();
  }
  producer.join();
  EXPECT_EQ(next, kEvents);
}

}  // namespace
}  // namespace orvix::input
