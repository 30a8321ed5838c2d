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

std::optional<std::string> ProcWorkspace::mainBundleIdentifier() {
  // What libpulse reports as application.process.binary for the streams of this process.
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  std::string name = exe.filename().string();
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace orvix::linuxbackend
