// Running applications on Linux: the processes of this machine, read from /proc. Linux has no
// bundle identifiers, so they are absent; the name is the process's command name.
#pragma once

#include "orvix/platform/workspace.h"

namespace orvix::linuxbackend {

class ProcWorkspace : public ws::Workspace {
 public:
  std::vector<ws::RunningApplication> runningApplications() override;
  // Knowing the focused window needs the display server; not available from /proc.
  std::optional<ws::RunningApplication> frontmostApplication() override { return std::nullopt; }
};

}  // namespace orvix::linuxbackend
