#include "slack_strategy.h"

#include "ax_read.h"
#include "constants.h"
#include "orvix/common/text.h"
#include "tree_walk.h"

namespace orvix::observer {

namespace {

// Values that appear inside a cell but are never a participant's name.
bool isNonNameValue(std::string_view value) {
  return value == "Audio" || value == "Video";
}

// The cell's name is its first qualifying value; the speaker overlay may sit deeper than the
// name, so the walk goes on after a name is found.
void visitCell(const ax::Element& cell, TileInfo& tile, bool& named) {
  int counter = 0;
  walkTree(
      cell, 0, {MAX_TILE_DEPTH, MAX_TILE_NODES}, counter,
      [&](int) {
        return named ? NodeFields(NodeField::DomClassList)
                     : NodeField::DomClassList | NodeField::Value;
      },
      [&](const AXNode& node) {
        if (node.domClassList().find(SlackHuddleStrategy::kActiveSpeakerClass) != std::string::npos)
          tile.speaking = true;
        if (!named) {
          const auto& value = node.value();
          if (value && !value->empty() && !isNonNameValue(*value) && containsLetter(*value)) {
            tile.name = *value;
            named = true;
          }
        }
        return WalkStep::Descend;
      });
}

}  // namespace

const MicButtonLabels& SlackHuddleStrategy::micLabels() {
  static const MicButtonLabels labels{{"Unmute microphone"}, {"Mute microphone"}};
  return labels;
}

void SlackHuddleStrategy::findGridCells(const ax::Element& element, int depth, int& count,
                                        std::vector<Cell>& cells) {
  walkTree(
      element, depth, {MAX_DEPTH, MAX_NODES}, count, [](int) { return NodeField::DomId; },
      [&](const AXNode& node) {
        if (!node.domId().starts_with(kGridCellPrefix)) return WalkStep::Descend;
        // The inside of a cell is not searched for further cells.
        cells.emplace_back(node.domId(), node.element());
        return WalkStep::SkipChildren;
      });
}

std::optional<TileInfo> SlackHuddleStrategy::inspectTile(const ax::Element& cell) {
  TileInfo tile;
  bool named = false;
  visitCell(cell, tile, named);
  if (!named) return std::nullopt;
  return tile;
}

TileReading SlackHuddleStrategy::readTiles(const ax::Element& root) {
  std::vector<Cell> cells;
  int count = 0;
  findGridCells(root, 0, count, cells);
  TileReading reading;
  reading.tileCount = static_cast<int>(cells.size());
  for (const auto& [id, cell] : cells) {
    // A later cell with the same identifier replaces an earlier one.
    if (auto tile = inspectTile(cell)) reading.tiles[id] = std::move(*tile);
  }
  return reading;
}

std::optional<bool> SlackHuddleStrategy::readSelfMuted(const ax::Element& app,
                                                       const ax::Element& /*window*/) {
  for (const auto& window : axWindows(app)) {
    if (auto state = findMicButtonState(window, micLabels())) return state;
  }
  return std::nullopt;
}

}  // namespace orvix::observer
