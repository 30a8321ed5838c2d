// The keyboard of the stand-in desktop: an event-tap source that tests drive. Its "keyboard"
// section (format in README.md beside this file) says whether a tap can be created, whether it
// can be attached, how long creating it takes, and where the event channel for whole-process tests
// listens.
//
// Events come in through deliver() (in process) or through that channel (one JSON object per
// line on a Unix stream socket). Each one goes to the current tap, the most recently created tap
// that still exists and is attached and enabled (an event waits for its run loop to run, as on a
// real tap), on the thread that runs it; deliver() waits for the callback's verdict.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvix/platform/keyboard_tap.h"

namespace orvix::sim {

struct KeyboardConfig {
  enum class Tap { Ok, Denied, NoRunLoopSource };
  Tap tap = Tap::Ok;
  int createDelayMs = 0;
  std::string socketPath;  // empty: no event channel
};

// The "keyboard" section (null or absent: the defaults). Entries of the wrong shape keep their
// default and are described in `warnings`.
KeyboardConfig parseKeyboardConfig(const nlohmann::json& section,
                                   std::vector<std::string>& warnings);

// One line of the event channel, parsed: an event, or why the line is not one.
struct ChannelLine {
  bool ok = false;
  keys::TapEvent event;
  std::string error;
};
ChannelLine parseChannelLine(std::string_view line);

class SimKeyboard : public keys::KeyboardEvents {
 public:
  SimKeyboard();
  // Stops the event channel and removes its socket file. Taps may outlive the keyboard; they then
  // get nothing more.
  ~SimKeyboard() override;
  SimKeyboard(const SimKeyboard&) = delete;
  SimKeyboard& operator=(const SimKeyboard&) = delete;

  // Keeps the "keyboard" section of the latest desktop version; returns the warnings about it.
  std::vector<std::string> load(const nlohmann::json& section);
  // A file-backed desktop's file: createTap reads its "keyboard" section from the file as it is
  // then, not from the last version the watcher loaded (falling back to that when the file cannot
  // be read or parsed).
  void setDesktopFile(std::string path);

  // Sleeps createDelayMs, then: "denied" gives nullptr with an empty reason; otherwise a tap whose
  // attachToCurrentThread() fails for "noRunLoopSource". The first call while the section names a
  // socket starts the event channel there. As with a run loop, the tap's source belongs to the
  // thread that attached it: run() on any other thread (or without attaching) returns at once.
  std::unique_ptr<keys::EventTap> createTap(keys::TapCallback callback, void* context,
                                            std::string& reason) override;

  struct Delivery {
    keys::TapVerdict verdict = keys::TapVerdict::Pass;
    bool delivered = false;  // a tap's callback received the event
  };
  // Hands `event` to the current tap on its run() thread and waits for the verdict. No current tap
  // (none, or none attached and enabled): Pass, not delivered. The two "tap disabled"
  // types first disable the tap, then reach its callback; their verdict is always Pass. Deliveries
  // from several threads are served one at a time (so never call it from a tap's callback).
  // Allocates nothing.
  Delivery deliver(const keys::TapEvent& event);

  // Waits until there is a current tap; false after `timeout` without one.
  bool waitForTap(std::chrono::milliseconds timeout);
  // The latest set given to setSwallowableKeys() of any tap of this keyboard.
  std::vector<std::int64_t> swallowableKeys() const;
  // Where the event channel listens; empty before it started.
  std::string socketPath() const;

  struct Shared;

 private:
  void startChannel(const std::string& path);
  void serveChannel(int listenFd);
  void serveClient(int fd);

  std::shared_ptr<Shared> shared_;
  std::mutex channelMutex_;  // guards starting the channel
  std::thread channel_;
  int stopPipe_[2] = {-1, -1};
};

}  // namespace orvix::sim
