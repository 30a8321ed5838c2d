#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace orvix {

// A private worker thread that runs submitted tasks one at a time, in submission order. Delayed
// tasks run once due, in order of due time. A task that throws is dropped (the exception is logged
// to stderr) and the queue keeps running.
//
// Destruction runs every task that is already due (including tasks those tasks submit with
// async()), drops delayed tasks that are not yet due, and joins the worker. Destroying the queue
// from one of its own tasks is allowed: the worker then finishes on its own after that task.
class SerialQueue {
 public:
  explicit SerialQueue(std::string label = {});
  ~SerialQueue();

  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void async(std::function<void()> task);

  // Runs task on the queue and waits for it. Called from the queue's own thread, it runs the task
  // inline instead of deadlocking. An exception thrown by task is rethrown to the caller.
  void sync(const std::function<void()>& task);

  // Runs task once delay has elapsed. A delay of zero or less behaves exactly like async().
  void asyncAfter(std::chrono::milliseconds delay, std::function<void()> task);

  // True when called from this queue's worker thread.
  bool isCurrent() const;

  const std::string& label() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orvix
