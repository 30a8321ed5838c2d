// What the command handlers read from: the platform services and the few settings fixed at start.
#pragma once

#include <sys/types.h>

#include "orvix/platform/accessibility.h"
#include "orvix/platform/workspace.h"
#include "protocol.h"

namespace orvix::axhelper {

// The system's lookup of the process responsible for another one (for example the application
// that started a helper process); absent where the system does not offer it.
using ResponsiblePidFn = pid_t (*)(pid_t);

struct Services {
  ax::Accessibility& accessibility;
  ws::Workspace& workspace;
  bool axDebug = false;
  ResponsiblePidFn responsiblePid = nullptr;
};

// Every command handler bound to these services, for the dispatcher. The services must outlive
// the handlers.
Handlers makeHandlers(const Services& services);

}  // namespace orvix::axhelper
