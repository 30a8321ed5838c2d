#include "slack_strategy.h"

#include "ax_read.h"
#include "constants.h"
#include "orvix/common/text.h"

namespace orvix::observer {

namespace {

// Values that appear inside a cell but are never a participant's name.
bool isNonNameValue(std::string_view value) {
  return value == "Audio" || value == "Video";
}

void visitCell(const ax::Element& element, int depth, int& counter, TileInfo& tile, bool& named) {
  if (depth > MAX_TILE_DEPTH || counter >= MAX_TILE_NODES) return;
  ++counter;
  if (axDomClassList(element).find(SlackHuddleStrategy::kActiveSpeakerClass) != std::string::npos)
    tile.speaking = true;
  if (!named) {
    auto value = axString(element, "AXValue");
    if (value && !value->empty() && !isNonNameValue(*value) && containsLetter(*value)) {
      tile.name = std::move(*value);
      named = true;
    }
  }
  // The overlay may sit deeper than the name, so the walk goes on after a name is found.
  for (const auto& child : axChildren(element)) {
    if (counter >= MAX_TILE_NODES) break;
    visitCell(child, depth + 1, counter, tile, named);
  }
}

}  // namespace

const MicButtonLabels& SlackHuddleStrategy::micLabels() {
  static const MicButtonLabels labels{{"Unmute microphone"}, {"Mute microphone"}};
  return labels;
}

void SlackHuddleStrategy::findGridCells(const ax::Element& element, int depth, int& count,
                                        std::vector<Cell>& cells) {
  if (depth > MAX_DEPTH || count >= MAX_NODES) return;
  ++count;
  std::string id = axDomId(element);
  if (id.starts_with(kGridCellPrefix)) {
    // The inside of a cell is not searched for further cells.
    cells.emplace_back(std::move(id), element);
    return;
  }
  for (const auto& child : axChildren(element)) {
    if (count >= MAX_NODES) break;
    findGridCells(child, depth + 1, count, cells);
  }
}

std::optional<TileInfo> SlackHuddleStrategy::inspectTile(const ax::Element& cell) {
  TileInfo tile;
  bool named = false;
  int counter = 0;
  visitCell(cell, 0, counter, tile, named);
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
