#include "tap_watcher.h"

#include <chrono>
#include <stdexcept>
#include <system_error>

#include "orvix/common/clock.h"
#include "orvix/common/synthetic_event_tag.h"

namespace orvix::input {

namespace {

keys::TapVerdict TapCallback(void* context, const keys::TapEvent& event) {
  return static_cast<TapWatcher*>(context)->OnTapEvent(event);
}

keys::TapVerdict VerdictOf(bool swallow) {
  return swallow ? keys::TapVerdict::Swallow : keys::TapVerdict::Pass;
}

// The key codes whose presses the configuration may swallow.
std::vector<std::int64_t> SwallowableKeyCodes(const WatcherConfig* config) {
  std::vector<std::int64_t> codes;
  if (!config) return codes;
  KeySet keys = config->alwaysSwallow;
  for (const auto& rule : config->gatedSwallow)
    keys.set(rule.key);
  if (config->conditionalEscape) keys.set(kKeyEscape);
  for (KeyId key = 1; key <= kLastKey; ++key) {
    if (!keys.test(key)) continue;
    if (std::int64_t code = KeyCodeForKeyId(key); code >= 0) codes.push_back(code);
  }
  return codes;
}

}  // namespace

TapWatcher::TapWatcher(keys::KeyboardEvents& keyboard, EmitFunction emit, void* emitContext)
    : keyboard_(keyboard), emit_(emit), emitContext_(emitContext) {}

TapWatcher::~TapWatcher() {
  Stop();
}

bool TapWatcher::Start(std::string& error) {
  std::lock_guard lifecycle(lifecycleMutex_);
  if (stopRequested_) {
    error = "keyboard watcher stopped before its hook was installed";
    return false;
  }
  stopping_ = false;
  {
    std::lock_guard lock(startMutex_);
    ready_ = false;
    ok_ = false;
    startError_.clear();
  }
  try {
    hookThread_ = std::thread([this] { HookThread(); });
  } catch (const std::system_error& e) {
    throw std::runtime_error(std::string("thread constructor failed: ") + e.what());
  }

  bool ready = false;
  bool ok = false;
  {
    std::unique_lock lock(startMutex_);
    ready = startCondition_.wait_for(lock, std::chrono::seconds(2), [this] { return ready_; });
    ok = ok_;
    if (ready && !ok) error = startError_;
  }
  if (ready && ok) return true;
  if (!ready) error = kTimeoutError;
  if (!stopping_.exchange(true)) StopPublishedTap();
  if (hookThread_.joinable()) hookThread_.join();
  return false;
}

void TapWatcher::Stop() {
  std::lock_guard lifecycle(lifecycleMutex_);
  stopRequested_ = true;
  if (!stopping_.exchange(true)) StopPublishedTap();
  if (hookThread_.joinable()) hookThread_.join();
}

void TapWatcher::StopPublishedTap() {
  std::lock_guard lock(tapMutex_);
  if (tap_) {
    tap_->setEnabled(false);
    tap_->stop();
  }
}

void TapWatcher::UpdateConfig(const WatcherConfig* config) {
  if (!config) return;
  auto copy = std::make_unique<const WatcherConfig>(*config);
  const WatcherConfig* published = copy.get();
  {
    std::lock_guard lock(configsMutex_);
    retainedConfigs_.push_back(std::move(copy));
    config_.store(published, std::memory_order_release);
  }
  std::lock_guard lock(tapMutex_);
  if (tap_) {
    auto codes = SwallowableKeyCodes(published);
    tap_->setSwallowableKeys(codes);
  }
}

void TapWatcher::SetSessionActive(bool active) {
  sessionActive_ = active;
}

void TapWatcher::ResetHeldKeys() {
  resetRequested_ = true;
}

void TapWatcher::HookThread() {
  auto report = [this](bool ok, std::string error) {
    std::lock_guard lock(startMutex_);
    ok_ = ok;
    startError_ = std::move(error);
    ready_ = true;
    startCondition_.notify_all();
  };

  std::string reason;
  std::unique_ptr<keys::EventTap> tap = keyboard_.createTap(&TapCallback, this, reason);
  if (!tap) {
    report(false, reason.empty() ? kPermissionError : reason);
    return;
  }
  if (!tap->attachToCurrentThread()) {
    report(false, kRunLoopSourceError);
    return;
  }
  {
    std::lock_guard lock(tapMutex_);
    tap_ = tap.get();
    auto codes = SwallowableKeyCodes(config_.load(std::memory_order_acquire));
    tap_->setSwallowableKeys(codes);
  }
  tap->setEnabled(true);
  report(true, {});

  if (!stopping_) tap->run();

  tap->setEnabled(false);
  {
    std::lock_guard lock(tapMutex_);
    tap_ = nullptr;
  }
  tap.reset();
  ResetState();
}

void TapWatcher::Emit(KeyId key, bool down) {
  emit_(emitContext_, key, down, static_cast<std::uint64_t>(monotonicMs()));
}

void TapWatcher::ResetState() {
  heldKeys_.reset();
  swallowedKeys_.reset();
  passedKeys_.reset();
}

keys::TapVerdict TapWatcher::OnTapEvent(const keys::TapEvent& event) {
  using keys::TapEventType;
  switch (event.type) {
    case TapEventType::TapDisabledByUserInput:
      // The system took the tap away: the hook ends, and the host hears about it once.
      ResetState();
      Emit(kStatusPermissionLost, false);
      if (tap_) tap_->stop();
      return keys::TapVerdict::Pass;
    case TapEventType::TapDisabledByTimeout:
      // Key-ups may have been missed while the tap was off: forget the held keys.
      if (!stopping_) {
        if (tap_) tap_->setEnabled(true);
        ResetState();
        Emit(kStatusHeldReset, false);
      }
      return keys::TapVerdict::Pass;
    case TapEventType::KeyDown:
    case TapEventType::KeyUp:
    case TapEventType::FlagsChanged:
      break;
  }

  // Our own posted keys and anything another process synthesized pass untouched.
  if (event.sourceUserData == kSyntheticEventTag || event.sourcePid > 0) {
    return keys::TapVerdict::Pass;
  }
  if (resetRequested_.exchange(false)) ResetState();

  KeyId key = kNoKey;
  bool down = false;
  if (event.type == TapEventType::FlagsChanged) {
    auto modifier = ModifierForKeyCode(event.keyCode);
    if (!modifier) return keys::TapVerdict::Pass;
    key = modifier->key;
    down = (event.flags & modifier->flagBit) != 0;
  } else {
    key = KeyIdForKeyCode(event.keyCode);
    if (key == kNoKey) return keys::TapVerdict::Pass;
    down = event.type == TapEventType::KeyDown;
  }

  if (down) {
    if (heldKeys_.test(key)) return VerdictOf(ShouldSwallow(key, true));  // auto-repeat
    heldKeys_.set(key);
    bool swallow = ShouldSwallow(key, true);
    Emit(key, true);
    return VerdictOf(swallow);
  }
  heldKeys_.reset(key);
  bool swallow = ShouldSwallow(key, false);
  Emit(key, false);
  return VerdictOf(swallow);
}

bool TapWatcher::ShouldSwallow(KeyId key, bool down) {
  const WatcherConfig* config = config_.load(std::memory_order_acquire);
  if (!config) return false;
  if (!down) {
    if (swallowedKeys_.test(key)) {
      swallowedKeys_.reset(key);
      return true;
    }
    passedKeys_.reset(key);
    return false;
  }
  if (swallowedKeys_.test(key)) return true;
  if (passedKeys_.test(key)) return false;

  bool swallow = config->alwaysSwallow.test(key);
  if (key == kKeyEscape && config->conditionalEscape) swallow = swallow || sessionActive_;
  if (!swallow) {
    for (const auto& rule : config->gatedSwallow) {
      if (rule.key != key) continue;
      bool allHeld = true;
      for (KeyId modifier : rule.modifiers)
        allHeld = allHeld && heldKeys_.test(modifier);
      if (allHeld) {
        swallow = true;
        break;
      }
    }
  }
  (swallow ? swallowedKeys_ : passedKeys_).set(key);
  return swallow;
}

std::unique_ptr<PlatformWatcher> CreatePlatformWatcher(keys::KeyboardEvents& keyboard,
                                                       EmitFunction emit, void* emitContext,
                                                       const WatcherConfig& config) {
  auto watcher = std::make_unique<TapWatcher>(keyboard, emit, emitContext);
  watcher->UpdateConfig(&config);
  return watcher;
}

}  // namespace orvix::input
