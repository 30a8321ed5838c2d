#include "orvix/common/serial_queue.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#if defined(__linux__)
#include <pthread.h>
#endif

#include "orvix/common/log.h"

namespace orvix {

using Clock = std::chrono::steady_clock;

// Shared between the SerialQueue object and its worker thread, so the worker can finish safely
// when the queue is destroyed from one of its own tasks.
struct SerialQueue::State {
  explicit State(std::string name) : label(std::move(name)) {}

  const std::string label;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> ready;
  // Keyed by (due time, submission number) so equal due times keep submission order.
  std::map<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> delayed;
  std::uint64_t nextSequence = 0;
  bool stopping = false;
  std::thread worker;
};

namespace {

// The queue whose worker is the current thread, if any.
thread_local const SerialQueue::State* currentQueue = nullptr;

void runTask(const SerialQueue::State& state, std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    writeStderrLine("SerialQueue '" + state.label + "': task threw: " + e.what());
  } catch (...) {
    writeStderrLine("SerialQueue '" + state.label + "': task threw a non-standard exception");
  }
}

void workerMain(std::shared_ptr<SerialQueue::State> state) {
  currentQueue = state.get();
#if defined(__linux__)
  if (!state->label.empty()) {
    // Linux limits thread names to 15 bytes.
    pthread_setname_np(pthread_self(), state->label.substr(0, 15).c_str());
  }
#endif

  std::unique_lock<std::mutex> lock(state->mutex);
  for (;;) {
    // Delayed tasks that became due go behind the tasks already waiting, in due order.
    const auto now = Clock::now();
    while (!state->delayed.empty() && state->delayed.begin()->first.first <= now) {
      auto node = state->delayed.extract(state->delayed.begin());
      state->ready.push_back(std::move(node.mapped()));
    }

    if (state->stopping && !state->delayed.empty()) {
      // Not due yet: dropped. Destroy them unlocked, since their captures may call back into us.
      auto dropped = std::move(state->delayed);
      state->delayed.clear();
      lock.unlock();
      dropped.clear();
      lock.lock();
      continue;
    }

    if (!state->ready.empty()) {
      std::function<void()> task = std::move(state->ready.front());
      state->ready.pop_front();
      lock.unlock();
      runTask(*state, task);
      task = nullptr;  // release captures before taking the lock again
      lock.lock();
      continue;
    }

    if (state->stopping) break;
    if (state->delayed.empty()) {
      state->wake.wait(lock);
    } else {
      state->wake.wait_until(lock, state->delayed.begin()->first.first);
    }
  }
  currentQueue = nullptr;
}

}  // namespace

SerialQueue::SerialQueue(std::string label) : state_(std::make_shared<State>(std::move(label))) {
  state_->worker = std::thread(workerMain, state_);
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  if (isCurrent()) {
    // Destroyed by one of our own tasks: the worker cannot join itself. It keeps the state alive
    // and exits once it has drained the queue.
    state_->worker.detach();
  } else {
    state_->worker.join();
  }
}

void SerialQueue::async(std::function<void()> task) {
  if (!task) return;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->ready.push_back(std::move(task));
  }
  state_->wake.notify_one();
}

void SerialQueue::sync(const std::function<void()>& task) {
  if (!task) return;
  if (isCurrent()) {
    task();
    return;
  }

  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::exception_ptr error;
  async([&] {
    try {
      task();
    } catch (...) {
      error = std::current_exception();
    }
    // Notify while holding the lock: the waiter owns these locals and may return as soon as it
    // sees done.
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    finished.notify_one();
  });
  std::unique_lock<std::mutex> lock(mutex);
  finished.wait(lock, [&] { return done; });
  if (error) std::rethrow_exception(error);
}

void SerialQueue::asyncAfter(std::chrono::milliseconds delay, std::function<void()> task) {
  if (!task) return;
  if (delay <= std::chrono::milliseconds::zero()) {
    // Already due: keep FIFO order with async() calls.
    async(std::move(task));
    return;
  }
  const auto due = Clock::now() + delay;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->delayed.emplace(std::make_pair(due, state_->nextSequence++), std::move(task));
  }
  state_->wake.notify_one();
}

bool SerialQueue::isCurrent() const {
  return currentQueue == state_.get();
}

const std::string& SerialQueue::label() const {
  return state_->label;
}

}  // namespace orvix
