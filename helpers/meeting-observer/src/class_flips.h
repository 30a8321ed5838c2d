// While no tile is ever seen speaking, follows which class tokens appear and disappear on which
// participant tiles and ranks those that move between people: candidates for the page's
// active-speaker class.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace orvix::observer {

struct ClassCandidate {
  std::string token;
  int flips = 0;
  int tiles = 0;
  int peak = 0;
  bool operator==(const ClassCandidate&) const = default;
};

class TileClassFlipTracker {
 public:
  static constexpr std::size_t maxTracked = 300;
  static constexpr std::size_t maxReported = 8;
  static constexpr int minFlips = 2;

  struct Stats {
    int flips = 0;
    std::set<std::string> tiles;
    int peak = 0;
  };

  // `current`: tile name -> the class tokens seen in that tile this poll.
  void record(const std::map<std::string, std::set<std::string>>& current);
  // Switches tracking off for good and forgets everything.
  void stop();
  std::vector<ClassCandidate> candidates() const;
  bool isStopped() const { return stopped_; }

 private:
  std::map<std::string, std::set<std::string>> previous_;
  std::map<std::string, Stats> stats_;
  bool stopped_ = false;
};

// "[token=flips/tiles/peak, ...]" for logs and the self-test.
std::string describeCandidates(const std::vector<ClassCandidate>& list);

}  // namespace orvix::observer
