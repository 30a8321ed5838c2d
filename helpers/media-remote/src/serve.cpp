// The library's one exported function: serves the pause/resume protocol on standard input and
// output until "exit" or the end of input.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "media_remote.h"
#include "orvix/common/log.h"
#include "orvix/platform/platform.h"
#include "protocol.h"

using namespace orvix::media;

extern "C" __attribute__((visibility("default"))) void orvix_media_remote_serve() {
  auto functions = orvix::platform::openNowPlaying();
  if (!functions || !hasRequiredFunctions(*functions)) {
    orvix::writeStderrLine(UNAVAILABLE);
    return;
  }
  const char* excludedValue = std::getenv(EXCLUDED_VARIABLE);
  MediaRemote remote(std::move(*functions),
                     parseExcludedBundles(excludedValue ? excludedValue : ""));
  orvix::writeAll(STDOUT_FILENO, std::string(READY) + "\n");

  CommandReader reader(STDIN_FILENO);
  while (auto line = reader.next()) {
    bool exit = false;
    const Result result = remote.handle(*line, exit);
    if (exit) break;
    orvix::writeAll(STDOUT_FILENO, answerLines(result));
  }
  remote.finish();
}
