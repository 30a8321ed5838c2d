#include "teams_strategy.h"

#include <algorithm>

#include "ax_read.h"
#include "constants.h"
#include "orvix/common/text.h"
#include "tree_walk.h"

namespace orvix::observer {

namespace {

constexpr int kMarkerMaxDepth = 8;
constexpr int kMarkerMaxNodes = 80;

// The tile's name is its first value with a letter; the speaking class may sit anywhere in the
// tile, so the walk goes on after a name is found.
void visitTile(const ax::Element& anchor, const std::string& speaking, TileInfo& tile,
               bool& named) {
  int counter = 0;
  walkTree(
      anchor, 0, {MAX_TILE_DEPTH, MAX_TILE_NODES}, counter,
      [&](int) {
        return named ? NodeFields(NodeField::DomClassList)
                     : NodeField::DomClassList | NodeField::Value;
      },
      [&](const AXNode& node) {
        // A whole-token comparison: a longer token that merely starts with the class does not
        // count.
        if (hasClassToken(node.domClassList(), speaking)) tile.speaking = true;
        if (!named) {
          const auto& value = node.value();
          if (value && !value->empty() && containsLetter(*value)) {
            tile.name = *value;
            named = true;
          }
        }
        return WalkStep::Descend;
      });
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
  bool found = false;
  walkTree(
      element, depth, {kMarkerMaxDepth, kMarkerMaxNodes}, count,
      [](int) { return NodeField::DomClassList; },
      [&](const AXNode& node) {
        for (auto token : classTokens(node.domClassList())) {
          if (isTeamsTileMarkerClass(token)) {
            found = true;
            return WalkStep::Stop;
          }
        }
        return WalkStep::Descend;
      });
  return found;
}

void TeamsStrategy::findTileAnchors(const ax::Element& element, int depth, int& count,
                                    std::vector<ax::Element>& anchors) const {
  walkTree(
      element, depth, {MAX_DEPTH, MAX_NODES}, count, [](int) { return NodeField::Role; },
      [&](const AXNode& node) {
        if (node.role() == "AXMenuItem") {
          // A separate, smaller search below the menu item, starting at the item itself.
          int markerCount = 0;
          if (hasTileMarkerDescendant(node.element(), 0, markerCount)) {
            // The inside of a tile is not searched for further tiles.
            anchors.push_back(node.element());
            return WalkStep::SkipChildren;
          }
        }
        return WalkStep::Descend;
      });
}

std::optional<TileInfo> TeamsStrategy::inspectTile(const ax::Element& anchor) const {
  TileInfo tile;
  bool named = false;
  visitTile(anchor, speakingClass_, tile, named);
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
