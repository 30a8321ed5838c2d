#include "teams_strategy.h"

#include <algorithm>

#include "ax_read.h"
#include "constants.h"
#include "orvix/common/text.h"

namespace orvix::observer {

namespace {

constexpr int kMarkerMaxDepth = 8;
constexpr int kMarkerMaxNodes = 80;

void visitTile(const ax::Element& element, int depth, int& counter, const std::string& speaking,
               TileInfo& tile, bool& named) {
  if (depth > MAX_TILE_DEPTH || counter >= MAX_TILE_NODES) return;
  ++counter;
  // A whole-token comparison: a longer token that merely starts with the class does not count.
  if (hasClassToken(axDomClassList(element), speaking)) tile.speaking = true;
  if (!named) {
    auto value = axString(element, "AXValue");
    if (value && !value->empty() && containsLetter(*value)) {
      tile.name = std::move(*value);
      named = true;
    }
  }
  for (const auto& child : axChildren(element)) {
    if (counter >= MAX_TILE_NODES) break;
    visitTile(child, depth + 1, counter, speaking, tile, named);
  }
}

}  // namespace

TeamsStrategy::TeamsStrategy(const std::optional<std::string>& speakerToken) {
  std::string trimmed = speakerToken ? trimTokenWhitespace(*speakerToken) : std::string();
  speakingClass_ = trimmed.empty() ? std::string(defaultSpeakingClass) : trimmed;
}

bool TeamsStrategy::matchesWindowTitle(std::string_view title) const {
  const std::string lower = toLowerFull(title);
  return lower.find(windowTitleContains_) != std::string::npos &&
         lower.find("meeting") != std::string::npos;
}

bool TeamsStrategy::isTeamsTileMarkerClass(std::string_view token) {
  return token.starts_with("bkg_") || token == "vdi-occlusion";
}

bool TeamsStrategy::hasTileMarkerDescendant(const ax::Element& element, int depth, int& count) {
  if (depth > kMarkerMaxDepth || count >= kMarkerMaxNodes) return false;
  ++count;
  const std::string classList = axDomClassList(element);
  for (auto token : classTokens(classList)) {
    if (isTeamsTileMarkerClass(token)) return true;
  }
  for (const auto& child : axChildren(element)) {
    if (count >= kMarkerMaxNodes) return false;
    if (hasTileMarkerDescendant(child, depth + 1, count)) return true;
  }
  return false;
}

void TeamsStrategy::findTileAnchors(const ax::Element& element, int depth, int& count,
                                    std::vector<ax::Element>& anchors) const {
  if (depth > MAX_DEPTH || count >= MAX_NODES) return;
  ++count;
  if (axString(element, "AXRole") == "AXMenuItem") {
    int markerCount = 0;
    if (hasTileMarkerDescendant(element, 0, markerCount)) {
      anchors.push_back(element);
      return;
    }
  }
  for (const auto& child : axChildren(element)) {
    if (count >= MAX_NODES) break;
    findTileAnchors(child, depth + 1, count, anchors);
  }
}

std::optional<TileInfo> TeamsStrategy::inspectTile(const ax::Element& anchor) const {
  TileInfo tile;
  bool named = false;
  int counter = 0;
  visitTile(anchor, 0, counter, speakingClass_, tile, named);
  if (!named) return std::nullopt;
  return tile;
}

TileReading TeamsStrategy::readTiles(const ax::Element& root) {
  std::vector<ax::Element> anchors;
  int count = 0;
  findTileAnchors(root, 0, count, anchors);
  TileReading reading;
  reading.tileCount = static_cast<int>(anchors.size());
  for (const auto& anchor : anchors) {
    // Keyed by display name: a later tile with the same name replaces the earlier one.
    if (auto tile = inspectTile(anchor)) reading.tiles[tile->name] = std::move(*tile);
  }
  return reading;
}

}  // namespace orvix::observer
