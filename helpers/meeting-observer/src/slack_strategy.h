// Slack huddles: participant cells of the huddle's video grid in the Slack window.
#pragma once

#include <utility>

#include "mic_state.h"
#include "strategy.h"

namespace orvix::observer {

class SlackHuddleStrategy : public PlatformStrategy {
 public:
  // A grid cell's DOM identifier starts with this; the whole identifier is the tile id.
  static constexpr std::string_view kGridCellPrefix = "huddle-grid-gridcell-";
  static constexpr std::string_view kActiveSpeakerClass = "overlay--active_speaker";

  const std::vector<std::string>& bundleIds() const override { return bundleIds_; }
  const std::string& windowTitleContains() const override { return windowTitleContains_; }
  TileReading readTiles(const ax::Element& root) override;
  // Searches every window of the application for the huddle's microphone button.
  std::optional<bool> readSelfMuted(const ax::Element& app, const ax::Element& window) override;

  static const MicButtonLabels& micLabels();

  using Cell = std::pair<std::string, ax::Element>;
  static void findGridCells(const ax::Element& element, int depth, int& count,
                            std::vector<Cell>& cells);
  static std::optional<TileInfo> inspectTile(const ax::Element& cell);

 private:
  const std::vector<std::string> bundleIds_{"com.tinyspeck.slackmacgap"};
  const std::string windowTitleContains_{"slack"};
};

}  // namespace orvix::observer
