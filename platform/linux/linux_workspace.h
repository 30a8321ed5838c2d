// Running applications on Linux: the processes of this machine, read from /proc. Linux has no
// bundle identifiers, so they are absent; the name is the process's command name.
//
// This process's own identifier is the file name of its executable: the identifier the sound
// server's process objects give this process's streams, and its helper processes started from
// the same executable (see README.md beside this file).
#pragma once

#include "orvix/platform/workspace.h"

namespace orvix::linuxbackend {

class ProcWorkspace : public ws::Workspace {
 public:
  std::vector<ws::RunningApplication> runningApplications() override;
  // Knowing the focused window needs the display server; not available from /proc.
  std::optional<ws::RunningApplication> frontmostApplication() override { return std::nullopt; }
  // The file name of /proc/self/exe ("orvix"); nullopt when it cannot be read.
  std::optional<std::string> mainBundleIdentifier() override;
};

}  // namespace orvix::linuxbackend
