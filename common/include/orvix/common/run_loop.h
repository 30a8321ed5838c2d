#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace orvix {

// An event loop that the calling thread enters with run() and that other threads feed with tasks
// and timers. Tasks run in FIFO order; timers run once their delay has elapsed, in due order. A
// task or timer that throws is dropped (the exception is logged to stderr).
class RunLoop {
 public:
  RunLoop() = default;
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // Blocks, running tasks and due timers, until stop() is called. Work still pending at that point
  // stays queued for the next run().
  void run();

  // Makes run() return after the task currently executing, if any. Thread-safe. If no run() is
  // active, the next run() returns immediately.
  void stop();

  // Queues task to run on the thread inside run(). Thread-safe.
  void perform(std::function<void()> task);

  // Schedules a one-shot timer. Returns a non-zero id for cancelTimer(). Thread-safe.
  std::uint64_t addTimer(std::chrono::milliseconds delay, std::function<void()> task);

  // Cancels a timer that has not fired yet; unknown or already fired ids are ignored. Thread-safe.
  void cancelTimer(std::uint64_t id);

 private:
  using Clock = std::chrono::steady_clock;

  struct Timer {
    Clock::time_point due;
    std::function<void()> task;
  };

  // Runs one callback outside the lock, dropping any exception it throws.
  static void invoke(std::function<void()>& task);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::map<std::uint64_t, Timer> timers_;                             // by id
  std::set<std::pair<Clock::time_point, std::uint64_t>> timerOrder_;  // (due, id)
  std::uint64_t nextTimerId_ = 1;
  bool stopRequested_ = false;
};

}  // namespace orvix
