#include "speaking_edges.h"

#include "constants.h"

namespace orvix::observer {

std::string SpeakingEdge::text() const {
  return name + (speaking ? "=true" : "=false");
}

std::vector<SpeakingEdge> resolveSpeakingEdges(const TileSnapshot& tiles,
                                               SpeakingEdgeState& state) {
  std::size_t speakingCount = 0;
  for (const auto& [id, tile] : tiles)
    speakingCount += tile.speaking ? 1 : 0;

  const bool massFlip = speakingCount >= static_cast<std::size_t>(MASS_FLIP_MIN_IDS) &&
                        MASS_FLIP_MIN_FRACTION * static_cast<double>(tiles.size()) <=
                            static_cast<double>(speakingCount);

  // After a mass flip the mask is exactly the speaking ids; after any other poll it is empty.
  state.maskedIds.clear();
  if (massFlip) {
    for (const auto& [id, tile] : tiles) {
      if (tile.speaking) state.maskedIds.insert(id);
    }
  }

  std::vector<SpeakingEdge> edges;
  for (const auto& [id, tile] : tiles) {
    if (state.maskedIds.count(id)) continue;
    auto reported = state.reportedSpeaking.find(id);
    const bool wasSpeaking = reported != state.reportedSpeaking.end() && reported->second;
    // Equal states need no edge; in particular a tile never reported speaking gets no stopped edge.
    if (tile.speaking == wasSpeaking) continue;
    edges.push_back({tile.name, tile.speaking});
    state.reportedSpeaking[id] = tile.speaking;
  }
  return edges;
}

}  // namespace orvix::observer
