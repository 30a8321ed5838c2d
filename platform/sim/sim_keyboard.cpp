#include "sim/sim_keyboard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "orvix/common/log.h"

namespace orvix::sim {

using keys::TapEvent;
using keys::TapEventType;
using keys::TapVerdict;

namespace {

bool isDisabledNotice(TapEventType type) {
  return type == TapEventType::TapDisabledByTimeout || type == TapEventType::TapDisabledByUserInput;
}

// Waits up to about 50 microseconds for `ready` to become true without sleeping: an event and its
// answer follow each other closely, and two sleeps on a condition variable cost tens of
// microseconds per event. Afterwards the caller sleeps on the condition variable.
template <typename Ready>
bool spinFor(Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
  while (true) {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

// One tap's side of the handoff. deliver() posts one event at a time (deliveries are serialized)
// and waits for the answer; the thread in run() takes it, calls the callback and answers. Shared
// with the keyboard's list of taps, so a delivery that picked the tap can still finish after the
// tap object is gone.
struct TapState {
  TapState(keys::TapCallback cb, void* ctx) : callback(cb), context(ctx) {}

  const keys::TapCallback callback;
  void* const context;

  std::mutex mutex;
  std::condition_variable wake;      // the run() thread waits here
  std::condition_variable answered;  // deliver() waits here
  bool attached = false;
  std::thread::id attachedThread;
  bool enabled = true;
  bool running = false;
  bool stopRequested = false;

  // Written with `mutex` held; atomic so that the other side can spin on them without it.
  std::atomic<bool> pending = false;
  bool notice = false;  // the pending event is a "tap disabled" notice: reaches a disabled tap
  TapEvent event;
  std::atomic<bool> hasAnswer = false;
  std::atomic<bool> stopping = false;  // stopRequested, for spinning
  SimKeyboard::Delivery answer;

  // With `mutex` held. An attached, enabled tap takes events before its run loop runs; they wait
  // for run(), as events queue on a real tap's port.
  bool current() const { return attached && enabled && !stopRequested; }
  void answerLocked(SimKeyboard::Delivery delivery) {
    pending = false;
    answer = delivery;
    hasAnswer = true;
    answered.notify_one();
  }
};

}  // namespace

struct SimKeyboard::Shared {
  mutable std::mutex mutex;
  KeyboardConfig loaded;
  std::string desktopFile;
  std::vector<std::shared_ptr<TapState>> taps;  // in the order they were created
  std::vector<std::int64_t> swallowable;
  std::string socketPath;
  // Serializes deliveries, so each tap has at most one event in flight.
  std::mutex deliverMutex;
};

namespace {

class SimEventTap : public keys::EventTap {
 public:
  SimEventTap(std::shared_ptr<SimKeyboard::Shared> keyboard, std::shared_ptr<TapState> state,
              bool canAttach)
      : keyboard_(std::move(keyboard)), state_(std::move(state)), canAttach_(canAttach) {}

  ~SimEventTap() override {
    {
      std::lock_guard lock(keyboard_->mutex);
      auto& taps = keyboard_->taps;
      taps.erase(std::remove(taps.begin(), taps.end(), state_), taps.end());
    }
    std::lock_guard lock(state_->mutex);
    state_->stopRequested = true;
    state_->stopping = true;
    if (state_->pending) state_->answerLocked({});
    state_->wake.notify_all();
  }

  bool attachToCurrentThread() override {
    if (!canAttach_) return false;
    std::lock_guard lock(state_->mutex);
    state_->attached = true;
    state_->attachedThread = std::this_thread::get_id();
    return true;
  }

  void setEnabled(bool enabled) override {
    std::lock_guard lock(state_->mutex);
    state_->enabled = enabled;
    // A waiting event that no run loop will take any more passes.
    if (!enabled && !state_->running && state_->pending && !state_->notice)
      state_->answerLocked({});
  }

  void run() override {
    TapState& s = *state_;
    std::unique_lock lock(s.mutex);
    if (s.stopRequested || !s.attached || s.attachedThread != std::this_thread::get_id()) {
      if (s.pending) s.answerLocked({});
      return;
    }
    s.running = true;
    while (true) {
      if (!s.pending && !s.stopRequested) {
        lock.unlock();
        spinFor([&] { return s.pending.load() || s.stopping.load(); });
        lock.lock();
      }
      s.wake.wait(lock, [&] { return s.pending || s.stopRequested; });
      if (s.stopRequested) break;
      if (!s.notice && !s.enabled) {  // disabled after the event was posted
        s.answerLocked({});
        continue;
      }
      const TapEvent event = s.event;
      const bool notice = s.notice;
      lock.unlock();
      const TapVerdict verdict = s.callback(s.context, event);
      lock.lock();
      s.answerLocked({notice ? TapVerdict::Pass : verdict, true});
    }
    s.running = false;
    if (s.pending) s.answerLocked({});
  }

  void stop() override {
    std::lock_guard lock(state_->mutex);
    state_->stopRequested = true;
    state_->stopping = true;
    if (!state_->running && state_->pending) state_->answerLocked({});
    state_->wake.notify_all();
  }

  void setSwallowableKeys(std::span<const std::int64_t> keyCodes) override {
    std::lock_guard lock(keyboard_->mutex);
    keyboard_->swallowable.assign(keyCodes.begin(), keyCodes.end());
  }

 private:
  std::shared_ptr<SimKeyboard::Shared> keyboard_;
  std::shared_ptr<TapState> state_;
  const bool canAttach_;
};

// A JSON integer or a decimal string, within [min, max] of T.
template <typename T>
bool readInteger(const nlohmann::json& value, T& out) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return !text.empty() && ec == std::errc() && ptr == end;
  }
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(v);
    return true;
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (std::is_unsigned_v<T> && v < 0) return false;
    out = static_cast<T>(v);
    return true;
  }
  return false;
}

constexpr std::pair<std::string_view, TapEventType> kTypeNames[] = {
    {"keyDown", TapEventType::KeyDown},
    {"keyUp", TapEventType::KeyUp},
    {"flagsChanged", TapEventType::FlagsChanged},
    {"tapDisabledByTimeout", TapEventType::TapDisabledByTimeout},
    {"tapDisabledByUserInput", TapEventType::TapDisabledByUserInput},
};

// send() without SIGPIPE when the client has gone; false once the connection is unusable.
bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

KeyboardConfig parseKeyboardConfig(const nlohmann::json& section,
                                   std::vector<std::string>& warnings) {
  KeyboardConfig config;
  if (section.is_null()) return config;
  if (!section.is_object()) {
    warnings.push_back("keyboard: expected an object; defaults used");
    return config;
  }
  if (section.contains("tap")) {
    const auto& tap = section["tap"];
    const std::string text = tap.is_string() ? tap.get<std::string>() : std::string();
    if (text == "denied") {
      config.tap = KeyboardConfig::Tap::Denied;
    } else if (text == "noRunLoopSource") {
      config.tap = KeyboardConfig::Tap::NoRunLoopSource;
    } else if (text != "ok") {
      warnings.push_back(
          "keyboard.tap: expected \"ok\", \"denied\" or \"noRunLoopSource\"; \"ok\" used");
    }
  }
  if (section.contains("createDelayMs")) {
    const auto& delay = section["createDelayMs"];
    if (delay.is_number_integer() && delay.get<std::int64_t>() >= 0 &&
        delay.get<std::int64_t>() <= std::numeric_limits<int>::max()) {
      config.createDelayMs = delay.get<int>();
    } else {
      warnings.push_back("keyboard.createDelayMs: expected a non-negative integer; 0 used");
    }
  }
  if (section.contains("socket")) {
    if (section["socket"].is_string()) {
      config.socketPath = section["socket"].get<std::string>();
    } else {
      warnings.push_back("keyboard.socket: expected a path; no event channel");
    }
  }
  return config;
}

ChannelLine parseChannelLine(std::string_view line) {
  ChannelLine out;
  const auto doc = nlohmann::json::parse(line, nullptr, false);
  if (doc.is_discarded()) {
    out.error = "not JSON";
    return out;
  }
  if (!doc.is_object()) {
    out.error = "expected a JSON object";
    return out;
  }
  const auto type = doc.find("type");
  if (type == doc.end() || !type->is_string()) {
    out.error = "type: expected a string";
    return out;
  }
  const auto& name = type->get_ref<const std::string&>();
  const auto known = std::find_if(std::begin(kTypeNames), std::end(kTypeNames),
                                  [&](const auto& entry) { return entry.first == name; });
  if (known == std::end(kTypeNames)) {
    out.error = "type: unknown event type '" + name + "'";
    return out;
  }
  out.event.type = known->second;
  const auto field = [&](const char* key, auto& target) {
    const auto it = doc.find(key);
    if (it == doc.end() || readInteger(*it, target)) return true;
    out.error = std::string(key) + ": expected an integer or a decimal string in range";
    return false;
  };
  out.ok = field("keyCode", out.event.keyCode) && field("flags", out.event.flags) &&
           field("sourcePid", out.event.sourcePid) &&
           field("sourceUserData", out.event.sourceUserData);
  return out;
}

SimKeyboard::SimKeyboard() : shared_(std::make_shared<Shared>()) {
  shared_->taps.reserve(8);
}

SimKeyboard::~SimKeyboard() {
  if (channel_.joinable()) {
    const char byte = 0;
    while (::write(stopPipe_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    channel_.join();
  }
  for (int fd : stopPipe_) {
    if (fd >= 0) ::close(fd);
  }
  const std::string path = socketPath();
  if (!path.empty()) ::unlink(path.c_str());
}

std::vector<std::string> SimKeyboard::load(const nlohmann::json& section) {
  std::vector<std::string> warnings;
  KeyboardConfig config = parseKeyboardConfig(section, warnings);
  std::lock_guard lock(shared_->mutex);
  shared_->loaded = std::move(config);
  return warnings;
}

void SimKeyboard::setDesktopFile(std::string path) {
  std::lock_guard lock(shared_->mutex);
  shared_->desktopFile = std::move(path);
}

std::unique_ptr<keys::EventTap> SimKeyboard::createTap(keys::TapCallback callback, void* context,
                                                       std::string& reason) {
  KeyboardConfig config;
  std::string file;
  {
    std::lock_guard lock(shared_->mutex);
    config = shared_->loaded;
    file = shared_->desktopFile;
  }
  if (!file.empty()) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const auto doc = nlohmann::json::parse(text.str(), nullptr, false);
    if (in && doc.is_object()) {
      std::vector<std::string> ignored;  // the watcher reports them when it loads this version
      config = parseKeyboardConfig(doc.contains("keyboard") ? doc["keyboard"] : nlohmann::json(),
                                   ignored);
    }
  }
  if (config.createDelayMs > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(config.createDelayMs));
  if (!config.socketPath.empty()) startChannel(config.socketPath);

  if (config.tap == KeyboardConfig::Tap::Denied) {
    reason.clear();
    return nullptr;
  }
  if (callback == nullptr) {
    reason = "no callback";
    return nullptr;
  }
  auto state = std::make_shared<TapState>(callback, context);
  {
    std::lock_guard lock(shared_->mutex);
    shared_->taps.push_back(state);
  }
  return std::make_unique<SimEventTap>(shared_, std::move(state),
                                       config.tap != KeyboardConfig::Tap::NoRunLoopSource);
}

SimKeyboard::Delivery SimKeyboard::deliver(const TapEvent& event) {
  std::lock_guard serial(shared_->deliverMutex);
  std::shared_ptr<TapState> tap;
  {
    std::lock_guard lock(shared_->mutex);
    for (auto it = shared_->taps.rbegin(); it != shared_->taps.rend(); ++it) {
      TapState& s = **it;
      std::lock_guard tapLock(s.mutex);
      if (!s.current()) continue;
      // The system turns a tap off before it tells the tap so.
      s.notice = isDisabledNotice(event.type);
      if (s.notice) s.enabled = false;
      s.event = event;
      s.pending = true;
      s.hasAnswer = false;
      s.wake.notify_one();
      tap = *it;
      break;
    }
  }
  if (!tap) return {};
  spinFor([&] { return tap->hasAnswer.load(); });
  std::unique_lock lock(tap->mutex);
  tap->answered.wait(lock, [&] { return tap->hasAnswer.load(); });
  tap->hasAnswer = false;
  return tap->answer;
}

bool SimKeyboard::waitForTap(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    {
      std::lock_guard lock(shared_->mutex);
      for (const auto& tap : shared_->taps) {
        std::lock_guard tapLock(tap->mutex);
        if (tap->current()) return true;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::vector<std::int64_t> SimKeyboard::swallowableKeys() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->swallowable;
}

std::string SimKeyboard::socketPath() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->socketPath;
}

void SimKeyboard::startChannel(const std::string& path) {
  std::lock_guard guard(channelMutex_);
  if (channel_.joinable()) return;  // one channel for the life of the keyboard
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) {
    writeStderrLine("[sim-keyboard] socket path too long: " + path);
    return;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());  // a stale socket from an earlier process
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, 4) != 0 || ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    writeStderrLine("[sim-keyboard] cannot listen on " + path + ": " + std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return;
  }
  {
    std::lock_guard lock(shared_->mutex);
    shared_->socketPath = path;
  }
  channel_ = std::thread([this, fd] { serveChannel(fd); });
}

void SimKeyboard::serveChannel(int listenFd) {
  // Clients are served one after the other; the next one waits in the listen queue.
  while (true) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    const int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    serveClient(client);
    ::close(client);
  }
  ::close(listenFd);
}

void SimKeyboard::serveClient(int fd) {
  std::string input;
  std::string output;
  std::uint64_t seq = 0;
  char chunk[65536];
  while (true) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    input.append(chunk, static_cast<std::size_t>(n));
    // Every complete line, in order; the answers of one read go out together.
    std::size_t start = 0;
    output.clear();
    for (std::size_t end; (end = input.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string_view line(input.data() + start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      ++seq;
      const ChannelLine parsed = parseChannelLine(line);
      if (!parsed.ok) {
        output += "{\"seq\":" + std::to_string(seq) +
                  ",\"error\":" + nlohmann::json(parsed.error).dump() + "}";
      } else {
        const Delivery d = deliver(parsed.event);
        char text[96];
        std::snprintf(text, sizeof(text), R"({"seq":%llu,"verdict":"%s","delivered":%s})",
                      static_cast<unsigned long long>(seq),
                      d.verdict == TapVerdict::Swallow ? "swallow" : "pass",
                      d.delivered ? "true" : "false");
        output += text;
      }
      output += '\n';
    }
    input.erase(0, start);
    if (!output.empty() && !sendAll(fd, output)) return;
  }
}

}  // namespace orvix::sim
