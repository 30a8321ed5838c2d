#include "class_flips.h"

#include <algorithm>

namespace orvix::observer {

void TileClassFlipTracker::record(const std::map<std::string, std::set<std::string>>& current) {
  if (stopped_) return;

  // A token flips on a tile when it is in exactly one of the tile's last two records. Tiles that
  // are new (or back after missing a record) have nothing to compare with.
  for (const auto& [tile, tokens] : current) {
    auto before = previous_.find(tile);
    if (before == previous_.end()) continue;
    std::vector<std::string> diff;
    std::set_symmetric_difference(tokens.begin(), tokens.end(), before->second.begin(),
                                  before->second.end(), std::back_inserter(diff));
    for (const auto& token : diff) {
      auto it = stats_.find(token);
      if (it == stats_.end()) {
        if (stats_.size() >= maxTracked) continue;
        it = stats_.emplace(token, Stats{}).first;
      }
      ++it->second.flips;
      it->second.tiles.insert(tile);
    }
  }

  // Peaks count only tokens already tracked.
  std::map<std::string, int> carriers;
  for (const auto& [tile, tokens] : current) {
    for (const auto& token : tokens) {
      if (stats_.count(token)) ++carriers[token];
    }
  }
  for (const auto& [token, count] : carriers) {
    auto& peak = stats_[token].peak;
    peak = std::max(peak, count);
  }

  previous_ = current;
}

void TileClassFlipTracker::stop() {
  stopped_ = true;
  previous_.clear();
  stats_.clear();
}

std::vector<ClassCandidate> TileClassFlipTracker::candidates() const {
  std::vector<ClassCandidate> out;
  for (const auto& [token, stats] : stats_) {
    if (stats.flips < minFlips) continue;
    out.push_back({token, stats.flips, static_cast<int>(stats.tiles.size()), stats.peak});
  }
  // `stats_` is ordered by token, so a stable sort keeps equal entries in token order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.tiles != b.tiles) return a.tiles > b.tiles;
    return a.flips > b.flips;
  });
  if (out.size() > maxReported) out.resize(maxReported);
  return out;
}

std::string describeCandidates(const std::vector<ClassCandidate>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += list[i].token + "=" + std::to_string(list[i].flips) + "/" +
           std::to_string(list[i].tiles) + "/" + std::to_string(list[i].peak);
  }
  return out + "]";
}

}  // namespace orvix::observer
