#include "sim/sim_ticker.h"

#include <utility>

namespace orvix::sim {

Ticker::Ticker(std::chrono::nanoseconds firstPeriod, Tick tick) : tick_(std::move(tick)) {
  thread_ = std::thread([this, firstPeriod] { run(firstPeriod); });
}

Ticker::~Ticker() {
  stop();
}

void Ticker::stop() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable() && !isCurrent()) thread_.join();
}

void Ticker::run(std::chrono::nanoseconds firstPeriod) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + firstPeriod;
  std::unique_lock lock(mutex_);
  while (true) {
    if (wake_.wait_until(lock, deadline, [this] { return quit_; })) return;
    lock.unlock();
    const auto period = tick_();
    lock.lock();
    deadline += period;
    // Far behind (a stalled machine): carry on from now rather than catching up in a burst.
    const auto now = Clock::now();
    if (deadline + 4 * period < now) deadline = now;
  }
}

}  // namespace orvix::sim
