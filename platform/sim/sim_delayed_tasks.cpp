#include "sim/sim_delayed_tasks.h"

#include <algorithm>

namespace orvix::sim {

DelayedTasks::~DelayedTasks() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void DelayedTasks::after(std::chrono::milliseconds delay, std::function<void()> task) {
  std::lock_guard lock(mutex_);
  waiting_.push_back({std::chrono::steady_clock::now() + delay, std::move(task)});
  if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
  wake_.notify_all();
}

std::size_t DelayedTasks::pending() const {
  std::lock_guard lock(mutex_);
  return waiting_.size() + running_;
}

void DelayedTasks::work() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    if (waiting_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto next = std::min_element(waiting_.begin(), waiting_.end(),
                                 [](const Task& a, const Task& b) { return a.due < b.due; });
    if (std::chrono::steady_clock::now() < next->due) {
      wake_.wait_until(lock, next->due);
      continue;
    }
    std::function<void()> task = std::move(next->run);
    waiting_.erase(next);
    ++running_;  // still pending until it has run
    lock.unlock();
    task();
    lock.lock();
    --running_;
  }
}

}  // namespace orvix::sim
