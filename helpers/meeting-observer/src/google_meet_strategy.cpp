#include "google_meet_strategy.h"

#include <algorithm>
#include <map>

#include "ax_read.h"
#include "constants.h"
#include "orvix/common/text.h"
#include "tree_walk.h"

namespace orvix::observer {

namespace {

std::string tokenOrDefault(const std::optional<std::string>& token, std::string_view fallback) {
  std::string trimmed = token ? trimTokenWhitespace(*token) : std::string();
  return trimmed.empty() ? std::string(fallback) : trimmed;
}

bool contains(const std::vector<std::string_view>& tokens, std::string_view token) {
  return std::find(tokens.begin(), tokens.end(), token) != tokens.end();
}

struct TileWalk {
  TileWalk(const GoogleMeetStrategy& s, bool self, bool collect)
      : strategy(s), lookForSelf(self), collectTokens(collect) {}

  const GoogleMeetStrategy& strategy;
  bool lookForSelf;
  bool collectTokens;
  int counter = 0;
  bool speaking = false;
  bool selfSeen = false;
  bool otherSeen = false;
  std::optional<std::string> name;
  std::set<std::string> tokens;

  // true: an own-tile control was seen; false: only other people's controls; absent: neither.
  std::optional<bool> verdict() const {
    if (selfSeen) return true;
    if (otherSeen) return false;
    return std::nullopt;
  }

  void walk(const ax::Element& anchor) {
    walkTree(
        anchor, 0, {MAX_TILE_DEPTH, MAX_TILE_NODES}, counter,
        [&](int) {
          NodeFields fields = NodeField::DomClassList;
          // Once the own-tile control is seen, no further descriptions are needed.
          if (lookForSelf && !selfSeen) fields = fields | NodeField::Description;
          // The first qualifying value names the tile; later values cannot change it.
          if (!name) fields = fields | NodeField::Value;
          return fields;
        },
        [&](const AXNode& node) {
          visit(node);
          return WalkStep::Descend;
        });
  }

  void visit(const AXNode& node) {
    const auto nodeTokens = classTokens(node.domClassList());
    if (contains(nodeTokens, strategy.speakingClass())) speaking = true;
    if (collectTokens) tokens.insert(nodeTokens.begin(), nodeTokens.end());
    if (lookForSelf && !selfSeen) {
      const auto& description = node.description();
      if (description && !description->empty()) {
        if (auto verdict = meetTileControlVerdict(*description)) {
          (*verdict ? selfSeen : otherSeen) = true;
        }
      }
    }
    if (!name) {
      const auto& value = node.value();
      if (value && GoogleMeetStrategy::qualifiesAsName(*value)) name = *value;
    }
  }
};

}  // namespace

GoogleMeetStrategy::GoogleMeetStrategy(const std::optional<std::string>& tileToken,
                                       const std::optional<std::string>& speakerToken)
    : tileAnchorClass_(tokenOrDefault(tileToken, defaultTileAnchorClass)),
      speakingClass_(tokenOrDefault(speakerToken, defaultSpeakingClass)) {}

const MicButtonLabels& GoogleMeetStrategy::micLabels() {
  static const MicButtonLabels labels{{"Turn on microphone"}, {"Turn off microphone"}};
  return labels;
}

bool GoogleMeetStrategy::qualifiesAsName(std::string_view value) {
  return !value.empty() && !isNonNameValue(value) && containsLetter(value);
}

bool GoogleMeetStrategy::matchesWindowTitle(std::string_view title) const {
  const std::string lower = toLowerFull(title);
  return lower == "meet" || lower.starts_with("meet - ");
}

void GoogleMeetStrategy::findTileAnchors(const ax::Element& element, int depth, int& counter,
                                         std::vector<ax::Element>& anchors) const {
  walkTree(
      element, depth, {MAX_DEPTH, MAX_NODES}, counter, [](int) { return NodeField::DomClassList; },
      [&](const AXNode& node) {
        if (!hasClassToken(node.domClassList(), tileAnchorClass_)) return WalkStep::Descend;
        // An anchor nested inside another anchor is never reported.
        anchors.push_back(node.element());
        return WalkStep::SkipChildren;
      });
}

std::vector<ax::Element> GoogleMeetStrategy::findAllTileAnchors(const ax::Element& root) const {
  std::vector<ax::Element> anchors;
  int counter = 0;
  findTileAnchors(root, 0, counter, anchors);
  return anchors;
}

std::optional<TileRead> GoogleMeetStrategy::inspectTile(const ax::Element& anchor,
                                                        bool lookForSelf) const {
  TileWalk walk(*this, lookForSelf, !classFlips->isStopped());
  walk.walk(anchor);
  if (!walk.name) return std::nullopt;
  TileRead read;
  read.name = std::move(*walk.name);
  read.speaking = walk.speaking;
  read.classTokens = std::move(walk.tokens);
  read.selfVerdict = walk.verdict();
  return read;
}

TileReading GoogleMeetStrategy::readTiles(const ax::Element& root) {
  const auto anchors = findAllTileAnchors(root);
  const bool lookForSelf = !selfTile->name.has_value();

  TileReading reading;
  reading.tileCount = static_cast<int>(anchors.size());
  std::map<std::string, std::set<std::string>> tokensByName;
  std::map<std::string, const ax::Element*> anchorByName;
  std::vector<std::string> names;
  std::map<std::string, bool> firstPass;

  for (const auto& anchor : anchors) {
    auto read = inspectTile(anchor, lookForSelf);
    if (!read) continue;
    // Tiles are keyed by name: a later tile with the same name replaces the earlier one.
    reading.tiles[read->name] = {read->name, read->speaking};
    tokensByName[read->name] = std::move(read->classTokens);
    anchorByName[read->name] = &anchor;
    names.push_back(read->name);
    if (read->selfVerdict) firstPass[read->name] = *read->selfVerdict;
  }

  updateSelfTile(*selfTile, lookForSelf, names, firstPass,
                 [&](const std::string& name) -> std::optional<bool> {
                   auto it = anchorByName.find(name);
                   if (it == anchorByName.end()) return std::nullopt;
                   // Only the verdict matters here: no class tokens are gathered.
                   TileWalk walk(*this, true, false);
                   walk.walk(*it->second);
                   return walk.name ? walk.verdict() : std::nullopt;
                 });

  classFlips->record(tokensByName);
  return reading;
}

std::optional<bool> GoogleMeetStrategy::readSelfMuted(const ax::Element& /*app*/,
                                                      const ax::Element& window) {
  const std::string title = axString(window, "AXTitle").value_or(std::string());
  if (!matchesWindowTitle(title)) return std::nullopt;
  return findMicButtonState(window, micLabels());
}

}  // namespace orvix::observer
