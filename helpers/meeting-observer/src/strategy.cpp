#include "strategy.h"

#include "google_meet_strategy.h"
#include "orvix/common/text.h"
#include "slack_strategy.h"
#include "teams_strategy.h"

namespace orvix::observer {

bool PlatformStrategy::matchesWindowTitle(std::string_view title) const {
  return toLowerFull(title).find(windowTitleContains()) != std::string::npos;
}

std::optional<bool> PlatformStrategy::readSelfMuted(const ax::Element&, const ax::Element&) {
  return std::nullopt;
}

std::optional<std::string> PlatformStrategy::selfTileName() {
  return std::nullopt;
}

std::unique_ptr<PlatformStrategy> strategyFor(std::string_view platform,
                                              const std::optional<std::string>& tileToken,
                                              const std::optional<std::string>& speakerToken) {
  if (platform == "slack-huddle") return std::make_unique<SlackHuddleStrategy>();
  if (platform == "google-meet")
    return std::make_unique<GoogleMeetStrategy>(tileToken, speakerToken);
  if (platform == "teams") return std::make_unique<TeamsStrategy>(speakerToken);
  return nullptr;
}

std::string unsupportedPlatformMessage(std::string_view platform) {
  return "unsupported --platform '" + std::string(platform) +
         "' (only slack-huddle/google-meet/teams are implemented \u2014 zoom is future work)";
}

}  // namespace orvix::observer
