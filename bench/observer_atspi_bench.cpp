// One observer poll of a call page in a real browser through AT-SPI: wall time, D-Bus calls and
// reads of the access model per poll, with and without read passes. Run by
// bench/observer_atspi_poll.mjs, which starts the private desktop and the browser with the page;
// stand-alone:
//
//   orvix_observer_atspi_bench <google-meet|slack-huddle|teams> <polls>
//
// on a desktop whose accessibility bus is reachable. Prints one JSON object per mode.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "counted_accessibility.h"
#include "google_meet_strategy.h"
#include "linux/atspi_call_count.h"
#include "observer.h"
#include "orvix/common/base64.h"
#include "orvix/platform/platform.h"
#include "slack_strategy.h"
#include "teams_strategy.h"

namespace {

using namespace orvix;
using namespace orvix::observer;

class CountingOutput : public ObserverOutput {
 public:
  void writeLine(std::string_view line) override { lines.emplace_back(line); }
  void flush() override {}
  void log(std::string_view) override {}
  std::vector<std::string> lines;
};

// Reads of the access model, one per call on an element (as the stand-in counts them).
struct ReadCounter : bench::ReadListener {
  std::uint64_t reads = 0;
  void read() override { ++reads; }
};

std::unique_ptr<PlatformStrategy> strategyFor(const std::string& platform) {
  if (platform == "google-meet")
    return std::make_unique<GoogleMeetStrategy>(std::nullopt, std::nullopt);
  if (platform == "slack-huddle") return std::make_unique<SlackHuddleStrategy>();
  return std::make_unique<TeamsStrategy>(std::nullopt);
}

void run(const char* mode, ax::Accessibility& backend, bool passes, const std::string& platform,
         int polls) {
  ReadCounter counter;
  bench::CountedAccessibility accessibility(backend, counter, passes);
  auto strategy = strategyFor(platform);
  EnhancedUserInterfaceGuard guard(nullptr);
  CountingOutput out;
  MeetingObserver observer(*strategy, platform::workspace(), accessibility, guard, out);
  observer.poll();  // the first poll finds the window and writes the initial state
  std::vector<double> ms;
  const std::uint64_t callsBefore = linuxbackend::atspiCallCount();
  const std::uint64_t readsBefore = counter.reads;
  for (int i = 0; i < polls; ++i) {
    const auto start = std::chrono::steady_clock::now();
    observer.poll();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  const double calls = static_cast<double>(linuxbackend::atspiCallCount() - callsBefore) / polls;
  const double reads = static_cast<double>(counter.reads - readsBefore) / polls;
  std::sort(ms.begin(), ms.end());
  std::string tiles = "?";
  for (const auto& line : out.lines) {
    auto decoded = base64Decode(line).value_or(std::string());
    if (decoded.starts_with("{\"count\":")) tiles = decoded.substr(9, decoded.size() - 10);
  }
  std::printf(
      "{\"mode\":\"%s\",\"polls\":%d,\"medianMs\":%.1f,\"p90Ms\":%.1f,\"callsPerPoll\":%.0f,"
      "\"readsPerPoll\":%.0f,\"tileCount\":%s}\n",
      mode, polls, ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 9 / 10)], calls, reads,
      tiles.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: orvix_observer_atspi_bench <platform> <polls>\n";
    return 2;
  }
  const std::string platform = argv[1];
  const int polls = std::max(1, std::atoi(argv[2]));
  auto& accessibility = orvix::platform::accessibility();
  if (!accessibility.isProcessTrusted()) {
    std::cerr << "the accessibility bus is not reachable or accessibility is off\n";
    return 1;
  }
  run("read pass per poll", accessibility, true, platform, polls);
  run("no read pass", accessibility, false, platform, polls);
  return 0;
}
