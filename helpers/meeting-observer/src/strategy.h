// The per-platform reading contract: which applications host the call, which window is the call
// window, and how to read tiles, the user's mute state and the user's own name.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvix/platform/accessibility.h"
#include "speaking_edges.h"

namespace orvix::observer {

struct TileReading {
  int tileCount = 0;   // tiles found
  TileSnapshot tiles;  // only the tiles whose id and name could be read
};

class PlatformStrategy {
 public:
  virtual ~PlatformStrategy() = default;

  // Bundle identifiers of the applications that may host the call, in priority order.
  virtual const std::vector<std::string>& bundleIds() const = 0;
  // Lower-case fragment of the call window's title (also shown in the log).
  virtual const std::string& windowTitleContains() const = 0;
  // Default: the lower-cased title contains windowTitleContains().
  virtual bool matchesWindowTitle(std::string_view title) const;
  virtual TileReading readTiles(const ax::Element& root) = 0;
  // True when the user's microphone is muted; absent when it cannot be told.
  virtual std::optional<bool> readSelfMuted(const ax::Element& app, const ax::Element& window);
  virtual std::optional<std::string> selfTileName();
};

// The strategy for a --platform name, or nullptr when the name is not supported.
std::unique_ptr<PlatformStrategy> strategyFor(std::string_view platform,
                                              const std::optional<std::string>& tileToken,
                                              const std::optional<std::string>& speakerToken);

// A class token given by the host with leading and trailing white space removed: tabs and the
// characters of Unicode category Zs (space separators, e.g. U+0020, U+00A0, U+3000). Line breaks
// and all other characters are kept, so do the bytes inside the token.
std::string trimTokenWhitespace(std::string_view token);

// The start-up error text for an unsupported --platform name.
std::string unsupportedPlatformMessage(std::string_view platform);

}  // namespace orvix::observer
