// The services over an in-process stand-in desktop, for the unit tests.
#pragma once

#include <nlohmann/json.hpp>

#include "services.h"
#include "sim/sim_accessibility.h"
#include "sim/sim_audio.h"
#include "sim/sim_desktop.h"
#include "sim/sim_event_posting.h"
#include "sim/sim_pasteboard.h"
#include "sim/sim_settings.h"
#include "sim/sim_workspace.h"

namespace orvix::services::testing {

using nlohmann::json;

class SimBackends final : public Backends {
 public:
  explicit SimBackends(sim::SimDesktop& desktop) : desktop_(desktop) {}
  ax::Accessibility& accessibility() override { return desktop_.accessibility(); }
  ws::Workspace& workspace() override { return desktop_.workspace(); }
  events::EventPosting& eventPosting() override { return desktop_.eventPosting(); }
  pb::Pasteboard& pasteboard() override { return desktop_.pasteboard(); }
  settings::Preferences& preferences() override { return desktop_.settings(); }
  settings::TextInputSources& textInputSources() override { return desktop_.settings(); }
  settings::AppleEvents& appleEvents() override { return desktop_.settings(); }
  audio::AudioHardware& audioHardware() override { return desktop_.audio(); }

 private:
  sim::SimDesktop& desktop_;
};

// A desktop loaded with `doc` and the services over it; each has its own looked-up functions.
struct Desk {
  sim::SimDesktop desktop;
  SimBackends backends{desktop};
  MacServices services{backends};
  explicit Desk(const json& doc) { desktop.load(doc); }
  // Desk({{"key", value}, ...}) builds the document in place.
  Desk(std::initializer_list<nlohmann::detail::json_ref<json>> doc) : Desk(json(doc)) {}
  Desk(const Desk&) = delete;
  Desk& operator=(const Desk&) = delete;
};

}  // namespace orvix::services::testing
