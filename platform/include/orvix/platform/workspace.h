// Running applications: what the window server's workspace knows about each application process.
#pragma once

#include <sys/types.h>

#include <functional>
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

  // The process responsible for `pid` (for a helper process, usually the application that
  // started it; a process can be its own), or a non-positive value when unknown.
  using ResponsiblePidFunction = std::function<pid_t(pid_t)>;
  // The system's responsible-process lookup, looked up at run time as it is not public API: an
  // empty function when the system does not offer it. Backends without one keep this default.
  virtual ResponsiblePidFunction responsiblePidFunction() { return {}; }

  // The bundle identifier of this process's main bundle (the host application), when it has one.
  virtual std::optional<std::string> mainBundleIdentifier() { return std::nullopt; }
  // URLForApplicationWithBundleIdentifier: where the application is installed, when it is.
  virtual std::optional<std::string> urlForApplication(const std::string& /*bundleId*/) {
    return std::nullopt;
  }
  // openApplicationAtURL:configuration:completionHandler:. `completion` runs once, possibly on
  // another thread, with whether an application was launched without error. Backends that cannot
  // launch applications answer false at once.
  virtual void openApplication(const std::string& /*url*/, bool /*activates*/,
                               std::function<void(bool launched)> completion) {
    completion(false);
  }
};

}  // namespace orvix::ws
