// "mic-holders": the processes currently capturing audio input.
#include "handlers.h"

namespace orvix::axhelper {

// The answer of a system that offers no list of audio processes; given in every case until the
// audio process objects can be read.
std::string micHolders(const Services& /*services*/) {
  return R"({"supported":false,"holders":[]})";
}

std::optional<std::string> responsibleAppBundleId(const Services& services, pid_t pid) {
  if (!services.responsiblePid) return std::nullopt;
  const pid_t responsible = services.responsiblePid(pid);
  if (responsible <= 0) return std::nullopt;
  auto application = services.workspace.applicationWithPid(responsible);
  if (!application || !application->bundleId) return std::nullopt;
  return application->bundleId;
}

}  // namespace orvix::axhelper
