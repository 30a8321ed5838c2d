// orvix-ax-helper: answers the host's one-line commands about the frontmost application (the text
// around the caret, its identity, call presence, microphone holders) with one base64 reply line
// and a done line each. Ends on "exit" or at end of input.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "orvix/common/line_reader.h"
#include "orvix/common/log.h"
#include "orvix/common/run_loop.h"
#include "orvix/platform/platform.h"
#include "protocol.h"
#include "services.h"

namespace {

using namespace orvix::axhelper;

void writeLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  orvix::writeAll(STDOUT_FILENO, line);
}

}  // namespace

int main() {
  const bool axDebug = std::getenv(AX_DEBUG_VARIABLE) != nullptr;
  std::setvbuf(stdout, nullptr, _IONBF, 0);

  namespace platform = orvix::platform;
  static Services services{
      .accessibility = platform::accessibility(),
      .workspace = platform::workspace(),
      .pasteboard = platform::generalPasteboard(),
      .eventPosting = platform::eventPosting(),
      .audio = []() -> orvix::audio::AudioHardware& { return platform::audioHardware(); },
      .axDebug = axDebug,
      .responsiblePid = {},
  };

  writeLine(std::string(TRUST) + (services.accessibility.isProcessTrusted() ? "true" : "false"));
  writeLine(READY);

  services.responsiblePid = services.workspace.responsiblePidFunction();
  static const Handlers handlers = makeHandlers(services);

  // Every command runs on this thread, one at a time, in the order the lines arrived; the reader
  // thread only reads and posts. End of input queues the exit behind the commands already posted.
  static orvix::RunLoop mainLoop;
  std::thread([] {
    orvix::LineReader reader(STDIN_FILENO);
    while (auto line = reader.next()) {
      mainLoop.perform([line = std::move(*line)] {
        const Outcome outcome = handleCommand(line, handlers, services.axDebug);
        if (outcome.exit) std::_Exit(0);
        orvix::writeAll(STDOUT_FILENO, outcome.output);
      });
    }
    mainLoop.perform([] { std::_Exit(0); });
  }).detach();

  mainLoop.run();
  return 0;
}
