// What the command handlers read from: the platform services and the few settings fixed at start.
#pragma once

#include <sys/types.h>

#include <functional>

#include "orvix/platform/accessibility.h"
#include "orvix/platform/audio.h"
#include "orvix/platform/event_posting.h"
#include "orvix/platform/pasteboard.h"
#include "orvix/platform/workspace.h"
#include "protocol.h"

namespace orvix::axhelper {

struct Services {
  ax::Accessibility& accessibility;
  ws::Workspace& workspace;
  pb::Pasteboard& pasteboard;
  events::EventPosting& eventPosting;
  // The audio system, opened on first use: only "mic-holders" needs it, and opening it may connect
  // to a sound server.
  std::function<audio::AudioHardware&()> audio;
  bool axDebug = false;
  // The system's lookup of the process responsible for another one (for example the application
  // that started a helper process); empty where the system does not offer it. Looked up once.
  ws::Workspace::ResponsiblePidFunction responsiblePid;
};

// Every command handler bound to these services, for the dispatcher. The services must outlive
// the handlers.
Handlers makeHandlers(const Services& services);

}  // namespace orvix::axhelper
