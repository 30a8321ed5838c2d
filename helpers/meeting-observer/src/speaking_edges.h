// Turns successive tile snapshots into speaking edges, holding back mass flips: polls in which
// most tiles light up at once although nobody, or only one person, is really talking.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace orvix::observer {

struct TileInfo {
  std::string name;
  bool speaking = false;
  bool operator==(const TileInfo&) const = default;
};

// Tile id (stable across polls) -> what the tile shows now.
using TileSnapshot = std::map<std::string, TileInfo>;

struct SpeakingEdge {
  std::string name;
  bool speaking = false;
  bool operator==(const SpeakingEdge&) const = default;
  // "<name>=true" or "<name>=false".
  std::string text() const;
};

struct SpeakingEdgeState {
  // Last state reported per tile id; an id without an entry was never reported speaking.
  std::map<std::string, bool> reportedSpeaking;
  // Ids held back because they are part of the current mass flip.
  std::set<std::string> maskedIds;
};

// The edges to report for this poll, in snapshot order; updates `state`.
std::vector<SpeakingEdge> resolveSpeakingEdges(const TileSnapshot& tiles, SpeakingEdgeState& state);

}  // namespace orvix::observer
