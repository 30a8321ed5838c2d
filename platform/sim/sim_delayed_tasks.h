// Tasks that run after a delay on one worker thread of their own, in the order they fall due: what
// a stand-in application does some time after it was asked (answering a copy chord, finishing a
// launch).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvix::sim {

class DelayedTasks {
 public:
  DelayedTasks() = default;
  DelayedTasks(const DelayedTasks&) = delete;
  DelayedTasks& operator=(const DelayedTasks&) = delete;
  // Waits for a running task; tasks not yet due never run.
  ~DelayedTasks();

  // Runs `task` once `delay` has passed. The worker thread starts with the first task.
  void after(std::chrono::milliseconds delay, std::function<void()> task);
  // Tasks waiting or running.
  std::size_t pending() const;

 private:
  struct Task {
    std::chrono::steady_clock::time_point due;
    std::function<void()> run;
  };
  void work();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::vector<Task> waiting_;
  std::size_t running_ = 0;
  std::thread worker_;
};

}  // namespace orvix::sim
