#include "services.h"

#include "handlers.h"

namespace orvix::axhelper {

Handlers makeHandlers(const Services& services) {
  const Services* s = &services;
  return {
      .scribeSelectRange = [s](std::string_view line) { return scribeSelectRange(*s, line); },
      .readContext = [s](bool allowClipboard) { return readContext(*s, allowClipboard); },
      .readCaret = [s] { return readCaret(*s); },
      .readIdentity = [s] { return readIdentity(*s); },
      .scribeSnapshot = [s] { return scribeSnapshot(*s); },
      .probeWebArea = [s] { return probeWebArea(*s); },
      .slackHuddleActive = [s] { return slackHuddleActive(*s); },
      .slackHuddleInAnyWindow = [s] { return slackHuddleInAnyWindow(*s); },
      .teamsCallActive = [s] { return teamsCallActive(*s); },
      .micHolders = [s] { return micHolders(*s); },
  };
}

}  // namespace orvix::axhelper
