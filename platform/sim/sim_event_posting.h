// Event posting on the stand-in desktop. Every posted event is recorded, with all its fields, for
// tests to read. A copy chord (Cmd+C key-down) reaches the frontmost application; one whose
// description has a "copy" object answers it after its delay by putting the selected text of its
// focused element on the stand-in pasteboard. Other applications ignore it, so a copy times out.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvix/platform/event_posting.h"
#include "sim/sim_delayed_tasks.h"

namespace orvix::sim {

class SimDesktop;

struct PostedEvent {
  events::EventTapLocation tap = events::EventTapLocation::HIDEventTap;
  events::KeyboardEvent event;
  bool operator==(const PostedEvent&) const = default;
};

class SimEventPosting : public events::EventPosting {
 public:
  explicit SimEventPosting(SimDesktop& desktop) : desktop_(desktop) {}
  // Drops copies still waiting for their delay.
  ~SimEventPosting() override = default;
  SimEventPosting(const SimEventPosting&) = delete;
  SimEventPosting& operator=(const SimEventPosting&) = delete;

  // Keeps the "eventPosting" section of the latest desktop version; returns the warnings.
  std::vector<std::string> load(const nlohmann::json& section);

  bool preflightPostEventAccess() override;
  std::shared_ptr<events::EventSource> createSource(events::EventSourceStateID state) override;
  std::optional<events::KeyboardEvent> createKeyboardEvent(const events::EventSource* source,
                                                           events::CGKeyCode keyCode,
                                                           bool keyDown) override;
  void post(events::EventTapLocation tap, const events::KeyboardEvent& event) override;

  // Every event posted so far, in order.
  std::vector<PostedEvent> posted() const;
  // Copies answered so far and copies still waiting for their delay.
  std::uint64_t copiesAnswered() const;
  std::size_t copiesPending() const;

 private:
  void answerCopy(pid_t pid);

  SimDesktop& desktop_;
  mutable std::mutex mutex_;
  bool sourceAvailable_ = true;
  bool postAllowed_ = true;
  // The modifiers the user holds: where keyboard events made from a HID-system-state source start.
  events::CGEventFlags heldFlags_ = 0;
  std::vector<PostedEvent> posted_;
  std::uint64_t answered_ = 0;
  DelayedTasks copies_;  // last: goes first, before what its tasks use
};

}  // namespace orvix::sim
