#include "linux/linux_workspace.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>

namespace orvix::linuxbackend {

std::vector<ws::RunningApplication> ProcWorkspace::runningApplications() {
  std::vector<ws::RunningApplication> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    auto [ptr, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (err != std::errc() || ptr != name.data() + name.size()) continue;
    ws::RunningApplication app;
    app.pid = pid;
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    if (std::getline(comm, command) && !command.empty()) app.localizedName = command;
    out.push_back(std::move(app));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return out;
}

}  // namespace orvix::linuxbackend
