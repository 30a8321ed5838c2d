#include "orvix/common/run_loop.h"

#include <algorithm>
#include <exception>
#include <string>

#include "orvix/common/log.h"

namespace orvix {

void RunLoop::invoke(std::function<void()>& task) {
  if (!task) return;
  try {
    task();
  } catch (const std::exception& e) {
    writeStderrLine(std::string("RunLoop: task threw: ") + e.what());
  } catch (...) {
    writeStderrLine("RunLoop: task threw a non-standard exception");
  }
}

void RunLoop::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (stopRequested_) {
      stopRequested_ = false;
      return;
    }
    bool didWork = false;

    // Run the tasks queued so far. Tasks they perform wait for the next round, so a task that keeps
    // re-queueing itself cannot starve the timers.
    for (std::size_t budget = tasks_.size(); budget > 0 && !tasks_.empty() && !stopRequested_;
         --budget) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      invoke(task);
      task = nullptr;  // release captures before taking the lock again
      lock.lock();
      didWork = true;
    }

    // Then the timers due by now, earliest first. Each is removed before it runs, so cancelling it
    // from inside its own callback is harmless.
    const auto now = Clock::now();
    while (!stopRequested_ && !timerOrder_.empty() && timerOrder_.begin()->first <= now) {
      const std::uint64_t id = timerOrder_.begin()->second;
      timerOrder_.erase(timerOrder_.begin());
      {
        auto node = timers_.extract(id);
        lock.unlock();
        if (!node.empty()) invoke(node.mapped().task);
      }  // the callback's captures are released before the lock is taken again
      lock.lock();
      didWork = true;
    }

    if (didWork || stopRequested_ || !tasks_.empty()) continue;
    if (timerOrder_.empty()) {
      wake_.wait(lock);
    } else {
      wake_.wait_until(lock, timerOrder_.begin()->first);
    }
  }
}

void RunLoop::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopRequested_ = true;
  }
  wake_.notify_all();
}

void RunLoop::perform(std::function<void()> task) {
  if (!task) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_all();
}

std::uint64_t RunLoop::addTimer(std::chrono::milliseconds delay, std::function<void()> task) {
  const auto due = Clock::now() + std::max(delay, std::chrono::milliseconds::zero());
  std::uint64_t id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = nextTimerId_++;
    timers_.emplace(id, Timer{due, std::move(task)});
    timerOrder_.emplace(due, id);
  }
  wake_.notify_all();
  return id;
}

void RunLoop::cancelTimer(std::uint64_t id) {
  std::function<void()> cancelled;  // destroyed after the lock is released
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    timerOrder_.erase({it->second.due, id});
    cancelled = std::move(it->second.task);
    timers_.erase(it);
  }
}

}  // namespace orvix
