// Meet layout diagnostics: a compact fingerprint of the tile layout's shape and a readable
// snapshot block of every tile, both for the verbose diagnostics log.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "ax_read.h"
#include "constants.h"
#include "google_meet_strategy.h"
#include "orvix/common/clock.h"
#include "orvix/common/text.h"
#include "tree_walk.h"

namespace orvix::observer {

namespace {

constexpr std::size_t kShownTextLength = 80;  // grapheme clusters
constexpr std::size_t kShownNestedAnchors = 5;

// Line feeds become "⏎"; text past the first 80 characters becomes "…".
std::string shortenForDisplay(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n')
      out += "\u23CE";
    else
      out += c;
  }
  if (graphemeCount(out) > kShownTextLength)
    return graphemePrefix(out, kShownTextLength) + "\u2026";
  return out;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  out += text;
  out += '"';
  return out;
}

// Width "x" height in whole numbers, or "unknown".
std::string windowSizeText(const ax::Element& window) {
  auto size = axSize(window, "AXSize");
  if (!size || !std::isfinite(size->width) || !std::isfinite(size->height)) return "unknown";
  auto whole = [](double v) {
    char buffer[400];
    // Adding 0.0 turns a negative zero from truncation into a plain zero.
    std::snprintf(buffer, sizeof buffer, "%.0f", std::trunc(v) + 0.0);
    return std::string(buffer);
  };
  return whole(size->width) + "x" + whole(size->height);
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// Everything a snapshot shows of a node, read in one call.
constexpr NodeFields kSnapshotFields =
    NodeField::Role | NodeField::Subrole | NodeField::Description | NodeField::Value |
    NodeField::DomClassList | NodeField::DomId | NodeField::Children;

AXNodeSnapshot snapshotOf(const AXNode& node) {
  AXNodeSnapshot snap;
  snap.role = node.role().value_or(std::string());
  snap.subrole = node.subrole().value_or(std::string());
  snap.description = shortenForDisplay(node.description().value_or(std::string()));
  snap.value = shortenForDisplay(node.value().value_or(std::string()));
  snap.domClassList = node.domClassList();
  snap.domId = node.domId();
  snap.childCount = static_cast<int>(node.children().size());
  return snap;
}

// Nodes within the shape limits, and anchors nested below the tile's own anchor.
struct ShapeWalk {
  const std::string& anchorClass;
  int counter = 0;
  int nested = 0;

  void walk(const ax::Element& anchor) {
    walkTree(
        anchor, 0, {MEET_LAYOUT_SHAPE_MAX_DEPTH, MEET_LAYOUT_SHAPE_MAX_NODES}, counter,
        // The anchor carries the class itself: only anchors below it are counted.
        [](int depth) { return depth > 0 ? NodeFields(NodeField::DomClassList) : NodeFields(); },
        [&](const AXNode& node) {
          if (node.depth() > 0 && hasClassToken(node.domClassList(), anchorClass)) ++nested;
          return WalkStep::Descend;
        });
  }
};

struct DetailWalk {
  const GoogleMeetStrategy& strategy;
  DetailedTileInspection& result;
  int counter = 0;
  std::optional<ax::Element> marker = std::nullopt;

  void walk(const ax::Element& anchor) {
    walkTree(
        anchor, 0, {MAX_TILE_DEPTH, MAX_TILE_NODES}, counter, [](int) { return kSnapshotFields; },
        [&](const AXNode& node) {
          visit(node);
          return WalkStep::Descend;
        });
  }

  void visit(const AXNode& node) {
    const int depth = node.depth();
    const AXNodeSnapshot snap = snapshotOf(node);
    result.subtreeLines.push_back(
        std::string(2 * static_cast<std::size_t>(depth), ' ') + "role=" + snap.role +
        " subrole=" + snap.subrole + " domClass=[" + snap.domClassList + "] domId=" + snap.domId +
        " desc=" + quoted(snap.description) + " value=" + quoted(snap.value) +
        " children=" + std::to_string(snap.childCount));
    if (depth > 0 && hasClassToken(snap.domClassList, strategy.tileAnchorClass()))
      result.nestedAnchors.push_back(snap);
    if (!marker && hasClassToken(snap.domClassList, strategy.speakingClass())) {
      marker = node.element();
      result.markerDepth = depth;
      result.markerDomClassList = snap.domClassList;
    }
    if (!result.name && GoogleMeetStrategy::qualifiesAsName(snap.value)) result.name = snap.value;
  }
};

}  // namespace

AXNodeSnapshot snapshotNode(const ax::Element& element) {
  return snapshotOf(AXNode::read(element, kSnapshotFields));
}

std::vector<AXNodeSnapshot> parentChainSnapshots(const ax::Element& element, int maxDepth) {
  std::vector<AXNodeSnapshot> chain;
  auto current = axParent(element);
  while (current && static_cast<int>(chain.size()) < maxDepth) {
    chain.push_back(snapshotNode(*current));
    current = axParent(*current);
  }
  return chain;
}

std::optional<ax::Element> firstAncestorCarryingClass(const ax::Element& element,
                                                      std::string_view classToken, int maxDepth) {
  auto current = axParent(element);
  for (int tested = 0; current && tested < maxDepth; ++tested) {
    if (hasClassToken(axDomClassList(*current), classToken)) return current;
    current = axParent(*current);
  }
  return std::nullopt;
}

std::string GoogleMeetStrategy::shallowShapeSignature(const ax::Element& anchor) const {
  ShapeWalk walk{tileAnchorClass()};
  walk.walk(anchor);
  return "n" + std::to_string(walk.counter) + "a" + std::to_string(walk.nested);
}

std::string GoogleMeetStrategy::layoutShapeFingerprint(
    const std::vector<ax::Element>& anchors) const {
  std::vector<std::string> signatures;
  signatures.reserve(anchors.size());
  for (const auto& anchor : anchors)
    signatures.push_back(shallowShapeSignature(anchor));
  // Sorted so that the order of tiles on the page does not matter.
  std::sort(signatures.begin(), signatures.end());
  std::string out = "cells=" + std::to_string(anchors.size()) + "|";
  for (std::size_t i = 0; i < signatures.size(); ++i) {
    if (i > 0) out += ';';
    out += signatures[i];
  }
  return out;
}

DetailedTileInspection GoogleMeetStrategy::detailedTileInspection(const ax::Element& anchor) const {
  DetailedTileInspection result;
  DetailWalk walk{*this, result};
  walk.walk(anchor);
  if (walk.marker) {
    // A marker whose nearest anchor-carrying ancestor is another tile's anchor has bled across
    // tiles.
    if (auto carrier =
            firstAncestorCarryingClass(*walk.marker, tileAnchorClass(), MAX_TILE_DEPTH + 4)) {
      result.markerInsideOwnAnchor = *carrier == anchor;
      if (!*result.markerInsideOwnAnchor) result.markerActualAnchorDomId = axDomId(*carrier);
    }
  }
  result.anchorSnapshot = snapshotNode(anchor);
  result.parentChain = parentChainSnapshots(anchor, MEET_LAYOUT_PARENT_CHAIN_DEPTH);
  return result;
}

std::string GoogleMeetStrategy::layoutSnapshotBlock(const ax::Element& root,
                                                    const std::vector<ax::Element>& anchors,
                                                    const ax::Element& window,
                                                    std::string_view reason) const {
  std::vector<std::string> lines;
  lines.push_back("[meet-layout] reason=" + std::string(reason) +
                  " atMs=" + std::to_string(epochMs()));
  lines.push_back("windowTitle=" + quoted(axString(window, "AXTitle").value_or(std::string())) +
                  " windowSize=" + windowSizeText(window) + " webAreaDomClass=[" +
                  axDomClassList(root) + "] webAreaDomId=" + axDomId(root));

  int named = 0;
  int speaking = 0;
  for (const auto& anchor : anchors) {
    if (auto tile = inspectTile(anchor, false)) {
      ++named;
      if (tile->speaking) ++speaking;
    }
  }
  lines.push_back("cells=" + std::to_string(anchors.size()) + " named=" + std::to_string(named) +
                  " speaking=" + std::to_string(speaking));
  lines.push_back("layoutFingerprint=" + layoutShapeFingerprint(anchors));
  lines.emplace_back();

  for (const auto& anchor : anchors) {
    const DetailedTileInspection tile = detailedTileInspection(anchor);
    lines.push_back("participant=" + quoted(tile.name.value_or("<no-name-found>")));
    const AXNodeSnapshot& a = tile.anchorSnapshot;
    lines.push_back("tileAnchor: role=" + a.role + " subrole=" + a.subrole +
                    " desc=" + quoted(a.description) + " value=" + quoted(a.value) + " domClass=[" +
                    a.domClassList + "] domId=" + a.domId +
                    " children=" + std::to_string(a.childCount));

    if (tile.parentChain.empty()) {
      lines.push_back("parentChain: <none found within " +
                      std::to_string(MEET_LAYOUT_PARENT_CHAIN_DEPTH) + " levels>");
    } else {
      lines.push_back("parentChain (nearest first):");
      for (std::size_t k = 0; k < tile.parentChain.size(); ++k) {
        const AXNodeSnapshot& p = tile.parentChain[k];
        lines.push_back("  [" + std::to_string(k + 1) + "] role=" + p.role + " domClass=[" +
                        p.domClassList + "] domId=" + p.domId);
      }
    }

    if (!tile.markerDepth) {
      lines.push_back("speakingMarkerNode: none (not currently speaking)");
    } else {
      std::string verdict = !tile.markerInsideOwnAnchor   ? "unknown (no anchor ancestor found)"
                            : *tile.markerInsideOwnAnchor ? "true"
                                                          : "FALSE (cross-tile bleed)";
      std::string line = "speakingMarkerNode: depth=" + std::to_string(*tile.markerDepth) +
                         " domClass=[" + tile.markerDomClassList.value_or(std::string()) +
                         "] insideOwnAnchor=" + verdict;
      if (tile.markerActualAnchorDomId)
        line += " actualAnchorDomId=" + *tile.markerActualAnchorDomId;
      lines.push_back(std::move(line));
    }

    lines.push_back("nestedParticipantAnchors=" + std::to_string(tile.nestedAnchors.size()));
    const std::size_t shown = std::min(tile.nestedAnchors.size(), kShownNestedAnchors);
    for (std::size_t i = 0; i < shown; ++i) {
      lines.push_back("  nestedAnchor: domId=" + tile.nestedAnchors[i].domId + " domClass=[" +
                      tile.nestedAnchors[i].domClassList + "]");
    }

    lines.push_back("subtree (depth<=" + std::to_string(MAX_TILE_DEPTH) +
                    ", nodes<=" + std::to_string(MAX_TILE_NODES) + "):");
    for (const auto& line : tile.subtreeLines)
      lines.push_back("  " + line);
    lines.emplace_back();
  }
  return joinLines(lines);
}

}  // namespace orvix::observer
