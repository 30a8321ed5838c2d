#include "sim/sim_workspace.h"

namespace orvix::sim {

namespace {

ws::RunningApplication describe(const App& app) {
  return {app.pid, app.bundleId, app.localizedName};
}

}  // namespace

std::vector<ws::RunningApplication> SimWorkspace::runningApplications() {
  auto world = desktop_.world();
  std::vector<ws::RunningApplication> out;
  out.reserve(world->apps.size());
  for (const auto& app : world->apps)
    out.push_back(describe(app));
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

}  // namespace orvix::sim
