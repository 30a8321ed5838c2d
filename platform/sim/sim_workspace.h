// Running applications of the stand-in desktop, in the order its file lists them, followed by the
// installed applications launched since (see openApplication).
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "orvix/platform/workspace.h"
#include "sim/sim_delayed_tasks.h"
#include "sim/sim_desktop.h"

namespace orvix::sim {

class SimWorkspace : public ws::Workspace {
 public:
  explicit SimWorkspace(SimDesktop& desktop) : desktop_(desktop) {}
  // Drops launches still waiting for their delay; their completions are not called.
  ~SimWorkspace() override = default;
  SimWorkspace(const SimWorkspace&) = delete;
  SimWorkspace& operator=(const SimWorkspace&) = delete;

  std::vector<ws::RunningApplication> runningApplications() override;
  std::optional<ws::RunningApplication> frontmostApplication() override;
  // Present when the desktop file has a "responsiblePids" object: a pid listed there answers its
  // entry, any other pid answers itself.
  ResponsiblePidFunction responsiblePidFunction() override;
  // The file's "hostBundleId".
  std::optional<std::string> mainBundleIdentifier() override;
  // The url of the "installed" entry with that bundle identifier.
  std::optional<std::string> urlForApplication(const std::string& bundleId) override;
  // Launches the installed application at `url`: after its launchDelayMs it runs (listed by
  // runningApplications() until the file no longer lists it as installed) and `completion` gets
  // true, on the stand-in's launch thread. A url nobody installed, or an entry with launchFails,
  // completes with false on that thread and runs nothing.
  void openApplication(const std::string& url, bool activates,
                       std::function<void(bool launched)> completion) override;

  // For tests: every openApplication call so far (url, activates).
  std::vector<std::pair<std::string, bool>> launchRequests() const;

 private:
  SimDesktop& desktop_;
  mutable std::mutex mutex_;
  std::set<std::string> launched_;  // bundle ids
  std::vector<std::pair<std::string, bool>> launchRequests_;
  DelayedTasks launches_;  // last: goes first, before what its tasks use
};

}  // namespace orvix::sim
