// Google Meet in a browser: participant tiles found by a class token on each tile's anchor, the
// speaker by another class token, the user's own tile by the controls only it shows.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "class_flips.h"
#include "mic_state.h"
#include "self_tile.h"
#include "strategy.h"

namespace orvix::observer {

// What one walk of one tile found.
struct TileRead {
  std::string name;
  bool speaking = false;
  std::set<std::string> classTokens;  // left empty once the class-flip tracker has stopped
  std::optional<bool> selfVerdict;    // true: own tile; false: someone else's; absent: undecided
};

// One accessibility node as the layout diagnostics show it.
struct AXNodeSnapshot {
  std::string role, subrole, description, value, domClassList, domId;
  int childCount = 0;
};

struct DetailedTileInspection {
  std::optional<std::string> name;
  AXNodeSnapshot anchorSnapshot;
  std::vector<AXNodeSnapshot> parentChain;  // nearest first
  std::vector<std::string> subtreeLines;
  std::optional<int> markerDepth;
  std::optional<std::string> markerDomClassList;
  std::optional<bool> markerInsideOwnAnchor;
  std::optional<std::string> markerActualAnchorDomId;
  std::vector<AXNodeSnapshot> nestedAnchors;
};

class GoogleMeetStrategy : public PlatformStrategy {
 public:
  static constexpr std::string_view defaultTileAnchorClass = "oZRSLe";
  static constexpr std::string_view defaultSpeakingClass = "kssMZb";

  // Tokens are trimmed of spaces and tabs; absent or blank tokens give the defaults.
  GoogleMeetStrategy(const std::optional<std::string>& tileToken,
                     const std::optional<std::string>& speakerToken);

  // Shared with copies of the strategy: the memory the reader keeps from poll to poll.
  std::shared_ptr<TileClassFlipTracker> classFlips = std::make_shared<TileClassFlipTracker>();
  std::shared_ptr<SelfTileBox> selfTile = std::make_shared<SelfTileBox>();

  const std::vector<std::string>& bundleIds() const override { return bundleIds_; }
  const std::string& windowTitleContains() const override { return windowTitleContains_; }
  const std::string& tileAnchorClass() const { return tileAnchorClass_; }
  const std::string& speakingClass() const { return speakingClass_; }

  // The lower-cased title is "meet" or begins with "meet - ".
  bool matchesWindowTitle(std::string_view title) const override;
  TileReading readTiles(const ax::Element& root) override;
  std::optional<bool> readSelfMuted(const ax::Element& app, const ax::Element& window) override;
  std::optional<std::string> selfTileName() override { return selfTile->name; }

  static const MicButtonLabels& micLabels();
  // AXValue texts that are never a participant's name.
  static bool isNonNameValue(std::string_view value) { return value == "You"; }
  // A value that may be a participant's name: non-empty, not excluded, with a letter.
  static bool qualifiesAsName(std::string_view value);

  void findTileAnchors(const ax::Element& element, int depth, int& counter,
                       std::vector<ax::Element>& anchors) const;
  std::vector<ax::Element> findAllTileAnchors(const ax::Element& root) const;
  std::optional<TileRead> inspectTile(const ax::Element& anchor, bool lookForSelf) const;

  // Layout diagnostics.
  std::string shallowShapeSignature(const ax::Element& anchor) const;
  std::string layoutShapeFingerprint(const std::vector<ax::Element>& anchors) const;
  DetailedTileInspection detailedTileInspection(const ax::Element& anchor) const;
  std::string layoutSnapshotBlock(const ax::Element& root, const std::vector<ax::Element>& anchors,
                                  const ax::Element& window, std::string_view reason) const;

 private:
  const std::vector<std::string> bundleIds_{"com.google.Chrome", "com.apple.Safari",
                                            "com.microsoft.edgemac", "com.brave.Browser",
                                            "company.thebrowser.Browser"};
  const std::string windowTitleContains_{"meet"};
  std::string tileAnchorClass_;
  std::string speakingClass_;
};

AXNodeSnapshot snapshotNode(const ax::Element& element);
std::vector<AXNodeSnapshot> parentChainSnapshots(const ax::Element& element, int maxDepth);
std::optional<ax::Element> firstAncestorCarryingClass(const ax::Element& element,
                                                      std::string_view classToken, int maxDepth);

}  // namespace orvix::observer
