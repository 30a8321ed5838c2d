// Running applications: what the window server's workspace knows about each application process.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace orvix::ws {

struct RunningApplication {
  pid_t pid = 0;
  std::optional<std::string> bundleId;
  std::optional<std::string> localizedName;
};

class Workspace {
 public:
  virtual ~Workspace() = default;
  // Every running application, in the order the system lists them.
  virtual std::vector<RunningApplication> runningApplications() = 0;
  virtual std::optional<RunningApplication> frontmostApplication() = 0;
  // All instances with this bundle identifier, in system order.
  std::vector<RunningApplication> applicationsWithBundleId(const std::string& bundleId);
  std::optional<RunningApplication> applicationWithPid(pid_t pid);
};

}  // namespace orvix::ws
