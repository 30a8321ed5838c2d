// Running applications of the stand-in desktop, in the order its file lists them.
#pragma once

#include "orvix/platform/workspace.h"
#include "sim/sim_desktop.h"

namespace orvix::sim {

class SimWorkspace : public ws::Workspace {
 public:
  explicit SimWorkspace(SimDesktop& desktop) : desktop_(desktop) {}
  std::vector<ws::RunningApplication> runningApplications() override;
  std::optional<ws::RunningApplication> frontmostApplication() override;
  // Present when the desktop file has a "responsiblePids" object: a pid listed there answers its
  // entry, any other pid answers itself.
  ResponsiblePidFunction responsiblePidFunction() override;

 private:
  SimDesktop& desktop_;
};

}  // namespace orvix::sim
