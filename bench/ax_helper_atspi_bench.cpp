// The accessibility helper's commands on a real desktop through AT-SPI: wall time and D-Bus calls
// per command, with the frontmost application as it is. Run by bench/ax_helper_context.mjs, which
// starts the private desktop and the applications; stand-alone:
//
//   orvix_ax_helper_atspi_bench <context|caret|identity|scribe-snapshot> <runs>
//
// on a desktop whose accessibility bus is reachable. Prints one JSON object.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "handlers.h"
#include "linux/atspi_call_count.h"
#include "orvix/platform/platform.h"
#include "services.h"

int main(int argc, char** argv) {
  using namespace orvix;
  if (argc < 3) {
    std::cerr << "usage: orvix_ax_helper_atspi_bench <context|caret|identity|scribe-snapshot> "
                 "<runs>\n";
    return 2;
  }
  const std::string command = argv[1];
  const int runs = std::max(1, std::atoi(argv[2]));
  axhelper::Services services{
      .accessibility = platform::accessibility(),
      .workspace = platform::workspace(),
      .pasteboard = platform::generalPasteboard(),
      .eventPosting = platform::eventPosting(),
      .audio = []() -> audio::AudioHardware& { return platform::audioHardware(); },
      .axDebug = false,
      .responsiblePid = {},
  };
  if (!services.accessibility.isProcessTrusted()) {
    std::cerr << "the accessibility bus is not reachable or accessibility is off\n";
    return 1;
  }
  // As the helper runs them: through its handler table.
  const axhelper::Handlers handlers = axhelper::makeHandlers(services);
  std::function<std::string()> handler;
  if (command == "context") {
    handler = [&] { return handlers.readContext(false).payload; };
  } else if (command == "caret") {
    handler = [&] { return handlers.readCaret(); };
  } else if (command == "identity") {
    handler = [&] { return handlers.readIdentity(); };
  } else if (command == "scribe-snapshot") {
    handler = [&] { return handlers.scribeSnapshot(); };
  } else {
    std::cerr << "unknown command " << command << "\n";
    return 2;
  }

  const std::string first = handler();  // connects to the buses, finds the application
  std::vector<double> ms;
  const std::uint64_t callsBefore = linuxbackend::atspiCallCount();
  std::size_t bytes = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    bytes = handler().size();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  const double calls = static_cast<double>(linuxbackend::atspiCallCount() - callsBefore) / runs;
  std::sort(ms.begin(), ms.end());
  const nlohmann::json out = {
      {"command", command},
      {"runs", runs},
      {"medianMs", std::round(ms[ms.size() / 2] * 10) / 10},
      {"p90Ms", std::round(ms[std::min(ms.size() - 1, ms.size() * 9 / 10)] * 10) / 10},
      {"callsPerCommand", calls},
      {"payloadBytes", bytes},
  };
  std::cout << out.dump() << std::endl;
  return 0;
}
