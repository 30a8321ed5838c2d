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

SimWorkspace::~SimWorkspace() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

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
  std::lock_guard lock(mutex_);
  launchRequests_.emplace_back(url, activates);
  pending_.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs), url,
                      std::move(completion)});
  if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
  wake_.notify_all();
}

std::vector<std::pair<std::string, bool>> SimWorkspace::launchRequests() const {
  std::lock_guard lock(mutex_);
  return launchRequests_;
}

// The launch is decided when it completes, from the desktop as it is then.
void SimWorkspace::run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    if (pending_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto next = std::min_element(pending_.begin(), pending_.end(),
                                 [](const auto& a, const auto& b) { return a.due < b.due; });
    if (std::chrono::steady_clock::now() < next->due) {
      wake_.wait_until(lock, next->due);
      continue;
    }
    PendingLaunch launch = std::move(*next);
    pending_.erase(next);
    auto world = desktop_.world();
    const InstalledApp* app = installedWithUrl(*world, launch.url);
    const bool launched = app && !app->launchFails;
    if (launched) launched_.insert(app->bundleId);
    lock.unlock();
    if (launch.completion) launch.completion(launched);
    lock.lock();
  }
}

}  // namespace orvix::sim
