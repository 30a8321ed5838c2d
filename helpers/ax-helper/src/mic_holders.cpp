// "mic-holders": the processes currently capturing audio input.
#include <cstdint>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "handlers.h"
#include "orvix/common/json_line.h"

namespace orvix::axhelper {

namespace {

// The system's list of audio process objects; none when it cannot be read. Size and data are read
// as two calls, and either failing means the list is not offered: systems without process objects
// answer an unknown property here, which is how an older system shows.
std::optional<std::vector<audio::ObjectID>> processObjects(audio::AudioHardware& hw) {
  const audio::PropertyAddress address{audio::kPropertyProcessObjects};
  std::uint32_t size = 0;
  if (hw.getPropertyDataSize(audio::kSystemObject, address, size) != audio::noErr)
    return std::nullopt;
  audio::PropertyData data;
  if (hw.getPropertyData(audio::kSystemObject, address, data) != audio::noErr) return std::nullopt;
  auto* ids = std::get_if<std::vector<audio::ObjectID>>(&data);
  if (!ids) return std::nullopt;
  return std::move(*ids);
}

}  // namespace

std::string micHolders(const Services& services) {
  audio::AudioHardware& hw = services.audio();
  nlohmann::json holders = nlohmann::json::array();
  const auto processes = processObjects(hw);
  if (processes) {
    for (const audio::ObjectID process : *processes) {
      const auto running = audio::readU32(hw, process, {audio::kPropertyProcessIsRunningInput});
      if (!running || *running == 0) continue;
      // The pid travels as a UInt32 holding a signed 32-bit value.
      const auto pid = static_cast<std::int32_t>(
          audio::readU32(hw, process, {audio::kPropertyProcessPID}).value_or(0));
      nlohmann::json entry = {
          {"pid", pid},
          {"bundleId",
           audio::readString(hw, process, {audio::kPropertyProcessBundleID}).value_or("")},
      };
      if (pid > 0) {
        if (auto owner = responsibleAppBundleId(services, static_cast<pid_t>(pid)))
          entry["appBundleId"] = *owner;
      }
      holders.push_back(std::move(entry));
    }
  }
  const std::string out =
      compactJson({{"supported", processes.has_value()}, {"holders", std::move(holders)}});
  return out.empty() ? std::string(JSON_FAILURE_REPLY) : out;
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
