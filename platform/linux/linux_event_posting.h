// Event posting on Linux: not provided yet. As when the system refuses, no event source can be
// created and no keyboard event made; a post goes nowhere.
#pragma once

#include "orvix/platform/event_posting.h"

namespace orvix::linuxbackend {

class UnavailableEventPosting : public events::EventPosting {
 public:
  bool preflightPostEventAccess() override { return false; }
  std::shared_ptr<events::EventSource> createSource(events::EventSourceStateID) override {
    return nullptr;
  }
  std::optional<events::KeyboardEvent> createKeyboardEvent(const events::EventSource*,
                                                           events::CGKeyCode, bool) override {
    return std::nullopt;
  }
  void post(events::EventTapLocation, const events::KeyboardEvent&) override {}
};

}  // namespace orvix::linuxbackend
