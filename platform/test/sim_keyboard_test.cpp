#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvix/platform/keyboard_tap.h"
#include "sim/sim_desktop.h"
#include "sim/sim_keyboard.h"

namespace orvix::keys {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sim::SimKeyboard;
using namespace std::chrono_literals;

constexpr auto kWait = 10s;

TapEvent key(TapEventType type, std::int64_t code, std::uint64_t flags = 0) {
  TapEvent e;
  e.type = type;
  e.keyCode = code;
  e.flags = flags;
  return e;
}

// A tap created on the keyboard and run on a thread of its own, stopped and joined when the
// fixture goes. Every event its callback sees is recorded with the thread it came on; `decide`
// gives the verdict (and may act on the tap).
class TapRunner {
 public:
  explicit TapRunner(SimKeyboard& keyboard, bool start = true) {
    std::string reason;
    tap = keyboard.createTap(&TapRunner::callback, this, reason);
    if (tap && start) run();
  }
  ~TapRunner() { finish(); }

  void run() {
    thread = std::thread([this] {
      runThread = std::this_thread::get_id();
      if (tap->attachToCurrentThread()) tap->run();
    });
  }
  void finish() {
    if (tap) tap->stop();
    if (thread.joinable()) thread.join();
  }

  std::vector<TapEvent> seen() {
    std::lock_guard lock(mutex);
    return events;
  }

  std::unique_ptr<EventTap> tap;
  std::function<TapVerdict(TapRunner&, const TapEvent&)> decide;
  std::thread thread;
  std::thread::id runThread;
  bool wrongThread = false;

 private:
  static TapVerdict callback(void* context, const TapEvent& event) {
    auto& self = *static_cast<TapRunner*>(context);
    std::lock_guard lock(self.mutex);
    if (std::this_thread::get_id() != self.runThread) self.wrongThread = true;
    self.events.push_back(event);
    return self.decide ? self.decide(self, event) : TapVerdict::Pass;
  }

  std::mutex mutex;
  std::vector<TapEvent> events;
};

// An event's fields, comparable and printable.
using Fields = std::tuple<std::uint32_t, std::int64_t, std::uint64_t, std::int64_t, std::int64_t>;
Fields fields(const TapEvent& e) {
  return {static_cast<std::uint32_t>(e.type), e.keyCode, e.flags, e.sourcePid, e.sourceUserData};
}
std::vector<Fields> fields(const std::vector<TapEvent>& events) {
  std::vector<Fields> out;
  for (const auto& e : events)
    out.push_back(fields(e));
  return out;
}

TEST(SimKeyboard, DeliversToTheRunningTapOnItsThreadAndReturnsTheVerdict) {
  sim::SimDesktop desktop;
  SimKeyboard& keyboard = desktop.keyboard();
  TapRunner runner(keyboard);
  runner.decide = [](TapRunner&, const TapEvent& e) {
    return e.keyCode == 49 ? TapVerdict::Swallow : TapVerdict::Pass;
  };
  ASSERT_TRUE(keyboard.waitForTap(kWait));

  TapEvent synthetic = key(TapEventType::KeyUp, 0, kFlagLeftCtrl | kFlagControl);
  synthetic.sourcePid = kUnknownSourcePid;
  synthetic.sourceUserData = std::int64_t{-1} << 40;
  const std::vector<TapEvent> sent = {key(TapEventType::KeyDown, 49), synthetic,
                                      key(TapEventType::FlagsChanged, 59, kFlagLeftCtrl)};
  const auto a = keyboard.deliver(sent[0]);
  const auto b = keyboard.deliver(sent[1]);
  const auto c = keyboard.deliver(sent[2]);
  EXPECT_TRUE(a.delivered && b.delivered && c.delivered);
  EXPECT_EQ(a.verdict, TapVerdict::Swallow);
  EXPECT_EQ(b.verdict, TapVerdict::Pass);
  EXPECT_EQ(c.verdict, TapVerdict::Pass);
  EXPECT_EQ(fields(runner.seen()), fields(sent));
  EXPECT_FALSE(runner.wrongThread);

  const std::int64_t keys[] = {49, 53};
  runner.tap->setSwallowableKeys(keys);
  EXPECT_EQ(keyboard.swallowableKeys(), (std::vector<std::int64_t>{49, 53}));
}

TEST(SimKeyboard, WithoutACurrentTapEventsPassUndelivered) {
  sim::SimDesktop desktop;
  SimKeyboard& keyboard = desktop.keyboard();
  const TapEvent space = key(TapEventType::KeyDown, 49);
  const auto undelivered = [&] {
    const auto d = keyboard.deliver(space);
    return !d.delivered && d.verdict == TapVerdict::Pass;
  };
  EXPECT_TRUE(undelivered());  // no tap at all

  TapRunner runner(keyboard, /*start=*/false);
  runner.decide = [](TapRunner&, const TapEvent&) { return TapVerdict::Swallow; };
  EXPECT_TRUE(undelivered());  // created, not running

  runner.run();
  ASSERT_TRUE(keyboard.waitForTap(kWait));
  runner.tap->setEnabled(false);
  EXPECT_TRUE(undelivered());
  runner.tap->setEnabled(true);
  EXPECT_TRUE(keyboard.deliver(space).delivered);

  runner.finish();  // run() has returned: nothing more reaches the tap
  EXPECT_TRUE(undelivered());
  EXPECT_EQ(runner.seen().size(), 1u);
}

// A tap that is attached and enabled but whose run loop has not started yet (the moment its
// installer reports it ready) keeps the event until run() takes it, as a real tap's port does.
TEST(SimKeyboard, AnEventBeforeRunWaitsForTheRunLoop) {
  sim::SimDesktop desktop;
  SimKeyboard& keyboard = desktop.keyboard();
  std::string reason;
  auto tap = keyboard.createTap([](void*, const TapEvent&) { return TapVerdict::Swallow; }, nullptr,
                                reason);
  ASSERT_TRUE(tap);
  std::promise<void> attached;
  std::thread loop([&] {
    ASSERT_TRUE(tap->attachToCurrentThread());
    attached.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    tap->run();
  });
  attached.get_future().wait();
  const auto delivery = keyboard.deliver(key(TapEventType::KeyDown, 49));
  EXPECT_TRUE(delivery.delivered);
  EXPECT_EQ(delivery.verdict, TapVerdict::Swallow);
  tap->stop();
  loop.join();
}

TEST(SimKeyboard, DisabledNoticesTurnTheTapOffBeforeTheCallbackHearsThem) {
  for (const auto type :
       {TapEventType::TapDisabledByTimeout, TapEventType::TapDisabledByUserInput}) {
    SCOPED_TRACE(static_cast<std::uint32_t>(type));
    sim::SimDesktop desktop;
    SimKeyboard& keyboard = desktop.keyboard();
    TapRunner runner(keyboard);
    // The callback swallows everything; while hearing a notice, it checks that the tap is off
    // already (no current tap), and the second time it turns the tap back on.
    int notices = 0;
    bool offDuringNotice = false;
    runner.decide = [&](TapRunner& r, const TapEvent& e) {
      if (e.type == type) {
        offDuringNotice = !keyboard.waitForTap(0ms);
        if (++notices == 2) r.tap->setEnabled(true);
      }
      return TapVerdict::Swallow;
    };
    ASSERT_TRUE(keyboard.waitForTap(kWait));
    const TapEvent notice = key(type, 0);
    const TapEvent space = key(TapEventType::KeyDown, 49);

    const auto first = keyboard.deliver(notice);
    EXPECT_TRUE(first.delivered);
    EXPECT_EQ(first.verdict, TapVerdict::Pass);  // a notice cannot be swallowed
    EXPECT_TRUE(offDuringNotice);
    EXPECT_FALSE(keyboard.deliver(space).delivered);  // left off

    runner.tap->setEnabled(true);
    EXPECT_TRUE(keyboard.deliver(notice).delivered);  // re-enabled from inside the callback
    EXPECT_EQ(keyboard.deliver(space).verdict, TapVerdict::Swallow);
    EXPECT_EQ(runner.seen().size(), 3u);
  }
}

TEST(SimKeyboard, StopEndsRunFromAnyThreadAndBeforeRun) {
  sim::SimDesktop desktop;
  SimKeyboard& keyboard = desktop.keyboard();

  {  // stop() before run(): run() returns at once
    TapRunner runner(keyboard, /*start=*/false);
    runner.tap->stop();
    runner.run();
    runner.thread.join();
    EXPECT_FALSE(keyboard.deliver(key(TapEventType::KeyDown, 0)).delivered);
  }
  {  // stop() from inside the callback: its verdict still counts, then run() returns
    TapRunner runner(keyboard);
    runner.decide = [](TapRunner& r, const TapEvent&) {
      r.tap->stop();
      return TapVerdict::Swallow;
    };
    ASSERT_TRUE(keyboard.waitForTap(kWait));
    EXPECT_EQ(keyboard.deliver(key(TapEventType::KeyDown, 6)).verdict, TapVerdict::Swallow);
    runner.thread.join();
    EXPECT_FALSE(keyboard.deliver(key(TapEventType::KeyDown, 6)).delivered);
  }
  {  // run() on a thread other than the one that attached the source returns at once
    std::string reason;
    auto tap = keyboard.createTap([](void*, const TapEvent&) { return TapVerdict::Pass; }, nullptr,
                                  reason);
    ASSERT_TRUE(tap->attachToCurrentThread());
    std::thread([&] { tap->run(); }).join();
  }
}

TEST(SimKeyboard, TheNewestTapTakesOverAndTheOlderOneReturnsWhenItGoes) {
  sim::SimDesktop desktop;
  SimKeyboard& keyboard = desktop.keyboard();
  TapRunner older(keyboard);
  ASSERT_TRUE(keyboard.waitForTap(kWait));
  auto newer = std::make_unique<TapRunner>(keyboard);
  // Wait for the newer one to run: until then events still reach the older one.
  while (keyboard.deliver(key(TapEventType::KeyDown, 1)).delivered && newer->seen().empty()) {
  }
  const std::size_t olderBefore = older.seen().size();
  EXPECT_TRUE(keyboard.deliver(key(TapEventType::KeyDown, 2)).delivered);
  EXPECT_EQ(older.seen().size(), olderBefore);
  EXPECT_EQ(newer->seen().back().keyCode, 2);

  newer.reset();
  EXPECT_TRUE(keyboard.deliver(key(TapEventType::KeyDown, 3)).delivered);
  EXPECT_EQ(older.seen().back().keyCode, 3);
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "orvix-keys-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  fs::path operator/(const char* name) const { return path_ / name; }

 private:
  fs::path path_;
};

void writeAtomically(const fs::path& path, const json& doc) {
  const fs::path temp = path.string() + ".tmp";
  std::ofstream(temp, std::ios::binary | std::ios::trunc) << doc.dump();
  fs::rename(temp, path);
}

TEST(SimKeyboard, CreateTapFollowsTheFileAsItIsThen) {
  TempDir dir;
  const fs::path file = dir / "desktop.json";
  writeAtomically(file, json::object());
  // No watcher: createTap must read the file itself.
  SimKeyboard keyboard;
  keyboard.setDesktopFile(file.string());
  const auto create = [&](const json& section, std::string& reason) {
    writeAtomically(file, {{"keyboard", section}});
    reason = "untouched";
    return keyboard.createTap([](void*, const TapEvent&) { return TapVerdict::Pass; }, nullptr,
                              reason);
  };
  std::string reason;

  auto denied = create({{"tap", "denied"}}, reason);
  EXPECT_EQ(denied, nullptr);
  EXPECT_EQ(reason, "");  // the permission case

  auto noSource = create({{"tap", "noRunLoopSource"}}, reason);
  ASSERT_NE(noSource, nullptr);
  EXPECT_FALSE(noSource->attachToCurrentThread());

  const auto before = std::chrono::steady_clock::now();
  auto slow = create({{"tap", "ok"}, {"createDelayMs", 300}}, reason);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
  ASSERT_NE(slow, nullptr);
  EXPECT_TRUE(slow->attachToCurrentThread());

  writeAtomically(file, json::object());  // no "keyboard": a working tap
  auto plain =
      keyboard.createTap([](void*, const TapEvent&) { return TapVerdict::Pass; }, nullptr, reason);
  ASSERT_NE(plain, nullptr);
  EXPECT_TRUE(plain->attachToCurrentThread());
  EXPECT_EQ(keyboard.socketPath(), "");
}

TEST(SimKeyboard, ChannelLinesParse) {
  struct Case {
    const char* line;
    bool ok;
    TapEvent event;
  };
  const Case cases[] = {
      {R"({"type":"keyDown","keyCode":49})", true, key(TapEventType::KeyDown, 49)},
      {R"({"type":"flagsChanged","keyCode":"62","flags":"18446744073709551615",
          "sourcePid":"-9223372036854775808","sourceUserData":"9223372036854775807"})",
       true,
       {TapEventType::FlagsChanged, 62, ~std::uint64_t{0}, std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::int64_t>::max()}},
      {R"({"type":"tapDisabledByUserInput","extra":[1]})", true,
       key(TapEventType::TapDisabledByUserInput, 0)},
      {R"({"keyCode":49})", false, {}},
      {R"({"type":"keyPress"})", false, {}},
      {R"({"type":"keyUp","keyCode":1.5})", false, {}},
      {R"({"type":"keyUp","keyCode":"12a"})", false, {}},
      {R"({"type":"keyUp","flags":-1})", false, {}},
      {R"({"type":"keyUp","sourcePid":9223372036854775808})", false, {}},
      {R"([1,2])", false, {}},
      {R"({"type":"keyUp")", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto parsed = sim::parseChannelLine(c.line);
    EXPECT_EQ(parsed.ok, c.ok);
    EXPECT_EQ(parsed.error.empty(), c.ok);
    if (c.ok) {
      EXPECT_EQ(fields(parsed.event), fields(c.event));
    }
  }
}

// A client of the event channel: sends text, reads answer lines.
class ChannelClient {
 public:
  explicit ChannelClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~ChannelClient() { ::close(fd_); }
  bool connected() const { return connected_; }

  void send(const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
  }
  // The next `count` answers; fewer when none comes for a while.
  std::vector<json> answers(std::size_t count) {
    std::vector<json> out;
    while (out.size() < count) {
      const auto newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        out.push_back(json::parse(buffer_.substr(0, newline)));
        buffer_.erase(0, newline + 1);
        continue;
      }
      pollfd p{fd_, POLLIN, 0};
      char chunk[4096];
      if (::poll(&p, 1, 10000) <= 0) break;
      const ssize_t n = ::read(fd_, chunk, sizeof(chunk));
      if (n <= 0) break;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

TEST(SimKeyboard, EventChannelAnswersEveryLineInOrder) {
  TempDir dir;
  const fs::path socket = dir / "keys.sock";
  std::ofstream(socket) << "stale";  // left behind by an earlier process
  sim::SimDesktop desktop;
  desktop.load({{"keyboard", {{"socket", socket.string()}}}});
  SimKeyboard& keyboard = desktop.keyboard();
  TapRunner runner(keyboard);
  runner.decide = [](TapRunner&, const TapEvent& e) {
    return e.keyCode == 49 ? TapVerdict::Swallow : TapVerdict::Pass;
  };
  ASSERT_TRUE(keyboard.waitForTap(kWait));
  EXPECT_EQ(keyboard.socketPath(), socket.string());

  {
    ChannelClient client(socket.string());
    ASSERT_TRUE(client.connected());
    client.send(
        "{\"type\":\"keyDown\",\"keyCode\":49}\n"
        "not json\n"
        "{\"type\":\"keyUp\",\"keyCode\":\"0\",\"sourceUserData\":\"-5\"}\r\n");
    const auto a = client.answers(3);
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0], (json{{"seq", 1}, {"verdict", "swallow"}, {"delivered", true}}));
    EXPECT_EQ(a[1]["seq"], 2);
    EXPECT_TRUE(a[1]["error"].is_string());
    EXPECT_EQ(a[2], (json{{"seq", 3}, {"verdict", "pass"}, {"delivered", true}}));
    EXPECT_EQ(runner.seen().back().sourceUserData, -5);
  }
  {  // the next client: its own numbering, one write of 1100 lines, a line split across writes
    ChannelClient client(socket.string());
    ASSERT_TRUE(client.connected());
    std::string burst;
    for (int i = 0; i < 1100; ++i)
      burst += "{\"type\":\"keyDown\",\"keyCode\":" + std::to_string(i % 2 ? 49 : 6) + "}\n";
    client.send(burst + "{\"type\":\"ke");
    client.send("yUp\",\"keyCode\":49}\n");
    const auto a = client.answers(1101);
    ASSERT_EQ(a.size(), 1101u);
    for (int i = 0; i < 1101; ++i) {
      ASSERT_EQ(a[i]["seq"], i + 1);
      ASSERT_EQ(a[i]["verdict"], i % 2 || i == 1100 ? "swallow" : "pass") << i;
    }
  }
  const auto seen = runner.seen();
  EXPECT_EQ(seen.size(), 2u + 1101u);
  EXPECT_EQ(seen.back().type, TapEventType::KeyUp);

  runner.finish();  // no tap: answered, not delivered
  ChannelClient late(socket.string());
  late.send("{\"type\":\"keyDown\"}\n");
  EXPECT_EQ(late.answers(1),
            (std::vector<json>{{{"seq", 1}, {"verdict", "pass"}, {"delivered", false}}}));
}

}  // namespace
}  // namespace orvix::keys
