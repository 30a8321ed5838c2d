// A private thread that calls a function on a steady schedule, standing in for the hardware clock
// that paces audio delivery: it sleeps until the next deadline, calls `tick`, and moves the
// deadline on by the period `tick` returns (so a slow call does not make the schedule drift).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace orvix::sim {

class Ticker {
 public:
  // `tick` answers the time until the next call. The first call comes `firstPeriod` after
  // construction.
  using Tick = std::function<std::chrono::nanoseconds()>;
  Ticker(std::chrono::nanoseconds firstPeriod, Tick tick);
  // Stops and joins (must not run on the ticker's own thread).
  ~Ticker();

  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // No call starts after this returns. Called from another thread it also waits for a call in
  // progress and joins the thread; called from inside `tick` it only asks the thread to end after
  // that call.
  void stop();
  bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void run(std::chrono::nanoseconds firstPeriod);

  Tick tick_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace orvix::sim
