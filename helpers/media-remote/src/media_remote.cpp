#include "media_remote.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace orvix::media {

namespace {

// One answer of one query. The callback may come after the waiter gave up, or never; the slot is
// shared with the callback, so a late answer lands in a slot nobody reads any more instead of in
// memory that has gone, and can never be taken for the answer to a later query.
template <typename T>
class AnswerSlot {
 public:
  void put(T value) {
    {
      std::lock_guard lock(mutex_);
      if (value_) return;
      value_ = std::move(value);
    }
    ready_.notify_all();
  }
  std::optional<T> waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [this] { return value_.has_value(); });
    return value_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<T> value_;
};

// What the client callback copies out of the client while it is alive.
struct ClientCopy {
  std::optional<std::string> bundle;
  std::optional<std::string> parent;
  std::optional<std::string> process;
};

}  // namespace

bool hasRequiredFunctions(const np::NowPlayingFunctions& f) {
  return f.getNowPlayingApplicationIsPlaying && f.getNowPlayingClient &&
         f.clientGetBundleIdentifier && f.sendCommand;
}

MediaRemote::MediaRemote(np::NowPlayingFunctions functions, std::set<std::string> excluded,
                         std::chrono::milliseconds timeout)
    : f_(std::move(functions)),
      queue_(std::make_shared<SerialQueue>(QUEUE_LABEL)),
      excluded_(std::move(excluded)),
      timeout_(timeout) {}

OrvixNowPlaying MediaRemote::readNowPlaying() {
  OrvixNowPlaying snapshot;
  auto playing = std::make_shared<AnswerSlot<bool>>();
  f_.getNowPlayingApplicationIsPlaying(queue_, [playing](bool value) { playing->put(value); });
  const auto flag = playing->waitFor(timeout_);
  if (!flag) return snapshot;

  auto client = std::make_shared<AnswerSlot<ClientCopy>>();
  // The client functions are copied into the callback: it may run after this call returned.
  f_.getNowPlayingClient(queue_, [client, bundleOf = f_.clientGetBundleIdentifier,
                                  parentOf = f_.clientGetParentAppBundleIdentifier,
                                  processOf = f_.clientGetProcessIdentity](np::ClientRef ref) {
    ClientCopy copy;
    if (ref) {
      copy.bundle = bundleOf(ref);
      if (parentOf) copy.parent = parentOf(ref);
      if (processOf) copy.process = processOf(ref);
    }
    client->put(std::move(copy));
  });
  auto copy = client->waitFor(timeout_);
  if (!copy) return snapshot;

  snapshot.known = true;
  snapshot.playing = *flag;
  snapshot.bundle = std::move(copy->bundle);
  snapshot.parentBundle = std::move(copy->parent);
  snapshot.process = std::move(copy->process);
  return snapshot;
}

Result MediaRemote::pause() {
  const OrvixNowPlaying now = readNowPlaying();
  if (!now.known) return {UNKNOWN, std::nullopt};
  if (!now.playing || !now.bundle || now.bundle->empty()) return {NOT_PLAYING, now.bundle};
  const bool excluded = excluded_.contains(lowerBundle(*now.bundle)) ||
                        (now.parentBundle && !now.parentBundle->empty() &&
                         excluded_.contains(lowerBundle(*now.parentBundle)));
  if (excluded) return {EXCLUDED, now.bundle};
  if (!f_.sendCommand(np::Command::Pause, nullptr)) return {FAILED, now.bundle};
  pausedBundle_ = now.bundle;
  pausedProcess_ = now.process;
  return {PAUSED, now.bundle};
}

Result MediaRemote::resume() {
  if (!pausedBundle_) return {NOTHING_PAUSED, std::nullopt};
  // A pause is resumed at most once, whatever follows.
  const std::string remembered = std::exchange(pausedBundle_, std::nullopt).value();
  const std::optional<std::string> rememberedProcess = std::exchange(pausedProcess_, std::nullopt);
  const OrvixNowPlaying now = readNowPlaying();
  if (!now.known) return {UNKNOWN, remembered};
  // Another application, or another process that took over the same application name.
  const bool otherProcess = rememberedProcess && now.process && *rememberedProcess != *now.process;
  if (now.bundle != remembered || otherProcess) return {CHANGED_APP, now.bundle};
  if (now.playing) return {ALREADY_PLAYING, remembered};
  if (!f_.sendCommand(np::Command::Play, nullptr)) return {FAILED, remembered};
  return {RESUMED, remembered};
}

Result MediaRemote::handle(const LineSplitter::Line& line, bool& exit) {
  exit = false;
  switch (matchCommand(line.text, line.overlong)) {
    case Command::Pause:
      return pause();
    case Command::Resume:
      return resume();
    case Command::Exit:
      exit = true;
      return {};
    case Command::Unknown:
      break;
  }
  return {UNKNOWN_COMMAND, std::nullopt};
}

void MediaRemote::finish() {
  if (pausedBundle_) resume();
}

}  // namespace orvix::media
