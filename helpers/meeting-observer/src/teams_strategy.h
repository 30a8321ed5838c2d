// Microsoft Teams, desktop or web: each participant's video tile is a menu item carrying a
// background element with a characteristic class somewhere below it.
#pragma once

#include "strategy.h"

namespace orvix::observer {

class TeamsStrategy : public PlatformStrategy {
 public:
  static constexpr std::string_view defaultSpeakingClass = "vdi-frame-occlusion";

  // The speaking class is the trimmed token, or the default when it is absent or blank.
  explicit TeamsStrategy(const std::optional<std::string>& speakerToken);

  const std::vector<std::string>& bundleIds() const override { return bundleIds_; }
  const std::string& windowTitleContains() const override { return windowTitleContains_; }
  const std::string& speakingClass() const { return speakingClass_; }

  // The lower-cased title contains both "microsoft teams" and "meeting".
  bool matchesWindowTitle(std::string_view title) const override;
  TileReading readTiles(const ax::Element& root) override;

  static bool isTeamsTileMarkerClass(std::string_view token);
  void findTileAnchors(const ax::Element& element, int depth, int& count,
                       std::vector<ax::Element>& anchors) const;
  static bool hasTileMarkerDescendant(const ax::Element& element, int depth, int& count);
  std::optional<TileInfo> inspectTile(const ax::Element& anchor) const;

 private:
  const std::vector<std::string> bundleIds_{"com.microsoft.teams2",      "com.microsoft.teams",
                                            "com.google.Chrome",         "com.apple.Safari",
                                            "com.microsoft.edgemac",     "com.brave.Browser",
                                            "company.thebrowser.Browser"};
  const std::string windowTitleContains_{"microsoft teams"};
  std::string speakingClass_;
};

}  // namespace orvix::observer
