#include "strategy.h"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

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

namespace {

bool isTokenWhitespace(UChar32 c) {
  return c == '\t' || (c >= 0 && u_charType(c) == U_SPACE_SEPARATOR);
}

}  // namespace

std::string trimTokenWhitespace(std::string_view token) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(token.data());
  const auto n = static_cast<std::int32_t>(token.size());
  // An ill-formed sequence reads as a negative code point, which is not white space.
  std::int32_t begin = 0;
  while (begin < n) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(p, next, n, c);
    if (!isTokenWhitespace(c)) break;
    begin = next;
  }
  std::int32_t end = n;
  while (end > begin) {
    std::int32_t prev = end;
    UChar32 c;
    U8_PREV(p, begin, prev, c);
    if (!isTokenWhitespace(c)) break;
    end = prev;
  }
  return std::string(
      token.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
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
