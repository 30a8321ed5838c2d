// The keyboard watcher over an event tap: edges without auto-repeat, and a swallow decision taken
// once per press (at its first down) that its repeats and its release follow.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvix/platform/keyboard_tap.h"
#include "platform_watcher.h"

namespace orvix::input {

class TapWatcher final : public PlatformWatcher {
 public:
  TapWatcher(keys::KeyboardEvents& keyboard, EmitFunction emit, void* emitContext);
  ~TapWatcher() override;

  bool Start(std::string& error) override;
  void Stop() override;
  void UpdateConfig(const WatcherConfig* config) override;
  void SetSessionActive(bool active) override;
  void ResetHeldKeys() override;

  // The tap callback (public for benchmarks and tests that drive it without a tap thread).
  keys::TapVerdict OnTapEvent(const keys::TapEvent& event);

  static inline constexpr const char* kPermissionError =
      "Accessibility permission is required for the Orvix keyboard service";
  static inline constexpr const char* kRunLoopSourceError =
      "failed to create macOS keyboard run-loop source";
  static inline constexpr const char* kTimeoutError =
      "timed out while installing macOS keyboard event tap";

 private:
  void HookThread();
  void StopPublishedTap();
  bool ShouldSwallow(KeyId key, bool down);
  void ResetState();
  void Emit(KeyId key, bool down);

  keys::KeyboardEvents& keyboard_;
  EmitFunction emit_;
  void* emitContext_;

  // Configurations: the tap thread reads the current one without a lock, so every configuration
  // ever published stays allocated until the watcher is destroyed.
  std::atomic<const WatcherConfig*> config_{nullptr};
  std::mutex configsMutex_;
  std::vector<std::unique_ptr<const WatcherConfig>> retainedConfigs_;

  std::atomic<bool> stopping_{false};
  std::atomic<bool> sessionActive_{false};
  std::atomic<bool> resetRequested_{false};

  // Key state, touched only by the tap thread. Fixed-size sets: no allocation per event.
  KeySet heldKeys_;
  KeySet swallowedKeys_;
  KeySet passedKeys_;

  // Start and Stop never overlap; Stop waits for a Start in progress.
  std::mutex lifecycleMutex_;
  bool stopRequested_ = false;
  std::thread hookThread_;
  // The tap while it exists; guarded so that Stop never reaches a tap being destroyed.
  std::mutex tapMutex_;
  keys::EventTap* tap_ = nullptr;

  // Start handshake.
  std::mutex startMutex_;
  std::condition_variable startCondition_;
  bool ready_ = false;
  bool ok_ = false;
  std::string startError_;
};

}  // namespace orvix::input
