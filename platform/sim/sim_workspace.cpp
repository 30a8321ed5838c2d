#include "sim/sim_workspace.h"

#include <algorithm>

namespace orvix::sim {

namespace {

ws::RunningApplication describe(const App& app) {
  return {app.pid, app.bundleId, app.localizedName};
}

const InstalledApp* installedWithUrl(const World& world, const std::string& url) {
  for (const auto& app : world.installed) {
    if (app.url == url) return &app;
  }
  return nullptr;
}

}  // namespace

std::vector<ws::RunningApplication> SimWorkspace::runningApplications() {
  auto world = desktop_.world();
  std::vector<ws::RunningApplication> out;
  out.reserve(world->apps.size());
  for (const auto& app : world->apps)
    out.push_back(describe(app));
  std::lock_guard lock(mutex_);
  for (const auto& app : world->installed) {
    if (launched_.count(app.bundleId) == 0) continue;
    const bool listed = std::any_of(out.begin(), out.end(),
                                    [&](const auto& running) { return running.pid == app.pid; });
    if (!listed) out.push_back({app.pid, app.bundleId, app.localizedName});
  }
  return out;
}

std::optional<ws::RunningApplication> SimWorkspace::frontmostApplication() {
  auto world = desktop_.world();
  if (!world->frontmost) return std::nullopt;
  const App* app = world->appWithPid(*world->frontmost);
  if (!app) return std::nullopt;
  return describe(*app);
}

ws::Workspace::ResponsiblePidFunction SimWorkspace::responsiblePidFunction() {
  if (!desktop_.world()->responsiblePids) return {};
  return [this](pid_t pid) -> pid_t {
    auto world = desktop_.world();
    if (!world->responsiblePids) return -1;
    auto it = world->responsiblePids->find(pid);
    return it == world->responsiblePids->end() ? pid : it->second;
  };
}

std::optional<std::string> SimWorkspace::mainBundleIdentifier() {
  return desktop_.world()->hostBundleId;
}

std::optional<std::string> SimWorkspace::urlForApplication(const std::string& bundleId) {
  auto world = desktop_.world();
  for (const auto& app : world->installed) {
    if (app.bundleId == bundleId) return app.url;
  }
  return std::nullopt;
}

void SimWorkspace::openApplication(const std::string& url, bool activates,
                                   std::function<void(bool launched)> completion) {
  int delayMs = 0;
  {
    auto world = desktop_.world();
    if (const InstalledApp* app = installedWithUrl(*world, url)) delayMs = app->launchDelayMs;
  }
  {
    std::lock_guard lock(mutex_);
    launchRequests_.emplace_back(url, activates);
  }
  // The launch is decided when it completes, from the desktop as it is then.
  launches_.after(std::chrono::milliseconds(delayMs),
                  [this, url, completion = std::move(completion)] {
                    auto world = desktop_.world();
                    const InstalledApp* app = installedWithUrl(*world, url);
                    const bool launched = app && !app->launchFails;
                    if (launched) {
                      std::lock_guard lock(mutex_);
                      launched_.insert(app->bundleId);
                    }
                    if (completion) completion(launched);
                  });
}

std::vector<std::pair<std::string, bool>> SimWorkspace::launchRequests() const {
  std::lock_guard lock(mutex_);
  return launchRequests_;
}

}  // namespace orvix::sim
