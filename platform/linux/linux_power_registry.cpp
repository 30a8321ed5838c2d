#include "linux/linux_power_registry.h"

#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace orvix::linuxbackend {

namespace {

namespace fs = std::filesystem;

// Entries of `dir` in name order; empty when it cannot be read.
std::vector<fs::path> entries(const std::string& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

// "state:      closed" -> true, "... open" -> false.
std::optional<bool> acpiLidClosed(const std::string& dir) {
  for (const auto& lid : entries(dir)) {
    std::ifstream in(lid / "state");
    if (!in) continue;
    std::stringstream text;
    text << in.rdbuf();
    const std::string state = text.str();
    if (state.find("closed") != std::string::npos) return true;
    if (state.find("open") != std::string::npos) return false;
  }
  return std::nullopt;
}

constexpr std::size_t kBitsPerLong = sizeof(unsigned long) * CHAR_BIT;

bool testBit(const unsigned long* bits, unsigned bit) {
  return (bits[bit / kBitsPerLong] >> (bit % kBitsPerLong)) & 1UL;
}

std::optional<bool> evdevLidClosed(const std::string& dir) {
  for (const auto& path : entries(dir)) {
    if (path.filename().string().rfind("event", 0) != 0) continue;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    unsigned long switches[(SW_MAX + kBitsPerLong) / kBitsPerLong] = {};
    unsigned long state[(SW_MAX + kBitsPerLong) / kBitsPerLong] = {};
    std::optional<bool> closed;
    if (::ioctl(fd, EVIOCGBIT(EV_SW, sizeof switches), switches) >= 0 &&
        testBit(switches, SW_LID) && ::ioctl(fd, EVIOCGSW(sizeof state), state) >= 0) {
      closed = testBit(state, SW_LID);
    }
    ::close(fd);
    if (closed) return closed;
  }
  return std::nullopt;
}

}  // namespace

LinuxPowerRegistry::LinuxPowerRegistry(std::string acpiLidDir, std::string inputDir)
    : acpiLidDir_(std::move(acpiLidDir)), inputDir_(std::move(inputDir)) {}

power::RegistryAnswer LinuxPowerRegistry::readProperty(std::string_view entryPath,
                                                       std::string_view name) {
  power::RegistryAnswer answer;
  if (entryPath != power::kRootDomainPath) return answer;
  answer.entryExists = true;
  if (name != power::kClamshellStateProperty) return answer;
  std::optional<bool> closed = acpiLidClosed(acpiLidDir_);
  if (!closed) closed = evdevLidClosed(inputDir_);
  if (closed) answer.value = *closed;
  return answer;
}

}  // namespace orvix::linuxbackend
