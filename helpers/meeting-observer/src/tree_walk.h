// The bounded walk every reader of the observer uses over another application's accessibility
// tree: depth-first, pre-order, limited in depth and in nodes visited, with each node's
// attributes read in one batched call (one round trip on backends where every read is one).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvix/platform/accessibility.h"

namespace orvix::observer {

// The attributes a walk can read of a node.
enum class NodeField : std::uint8_t {
  Role,          // AXRole
  Subrole,       // AXSubrole
  Description,   // AXDescription
  Value,         // AXValue
  Title,         // AXTitle
  DomClassList,  // AXDOMClassList
  DomId,         // AXDOMIdentifier
  Children,      // AXChildren
};

// A set of NodeField.
class NodeFields {
 public:
  constexpr NodeFields() = default;
  constexpr NodeFields(NodeField field)  // NOLINT(google-explicit-constructor)
      : bits_(bit(field)) {}

  constexpr bool has(NodeField field) const { return (bits_ & bit(field)) != 0; }
  constexpr bool empty() const { return bits_ == 0; }
  // One bit per field, in NodeField order.
  constexpr unsigned bits() const { return bits_; }
  friend constexpr NodeFields operator|(NodeFields a, NodeFields b) {
    NodeFields out;
    out.bits_ = static_cast<std::uint16_t>(a.bits_ | b.bits_);
    return out;
  }
  friend constexpr bool operator==(NodeFields, NodeFields) = default;

 private:
  static constexpr std::uint16_t bit(NodeField field) {
    return static_cast<std::uint16_t>(1u << static_cast<unsigned>(field));
  }
  std::uint16_t bits_ = 0;
};

constexpr NodeFields operator|(NodeField a, NodeField b) {
  return NodeFields(a) | NodeFields(b);
}

// What one batched read found of one node. A field that was not asked for reads as unreadable.
// The values convert exactly as the typed reads do (axString, axDomClassList, axDomId,
// axChildren).
class AXNode {
 public:
  // Reads `fields` of `element` in one call; no call at all when `fields` is empty.
  static AXNode read(const ax::Element& element, NodeFields fields, int depth = 0);

  const ax::Element& element() const { return element_; }
  int depth() const { return depth_; }

  // Text attributes: absent when unreadable or not text.
  const std::optional<std::string>& role() const { return text(NodeField::Role); }
  const std::optional<std::string>& subrole() const { return text(NodeField::Subrole); }
  const std::optional<std::string>& description() const { return text(NodeField::Description); }
  const std::optional<std::string>& value() const { return text(NodeField::Value); }
  const std::optional<std::string>& title() const { return text(NodeField::Title); }
  // The class names joined with single spaces; empty when unreadable or not a list of text.
  const std::string& domClassList() const { return domClassList_; }
  // The DOM identifier, or empty text.
  const std::string& domId() const { return domId_; }
  // Empty when unreadable or when any item is not an element.
  const std::vector<ax::Element>& children() const { return children_; }

 private:
  static constexpr std::size_t kTextFields = 5;  // Role through Title
  const std::optional<std::string>& text(NodeField field) const {
    return text_[static_cast<std::size_t>(field)];
  }

  ax::Element element_;
  int depth_ = 0;
  std::array<std::optional<std::string>, kTextFields> text_;
  std::string domClassList_;
  std::string domId_;
  std::vector<ax::Element> children_;
};

// What the walk does after a node has been visited.
enum class WalkStep {
  Descend,       // visit its children
  SkipChildren,  // go on with the next node that is not below it
  Stop,          // end the whole walk
};

struct WalkLimits {
  int maxDepth = 0;  // nodes deeper than this are not visited
  int maxNodes = 0;  // the walk's counter never passes this
  // Nodes one level below maxDepth still use up the budget, unvisited and unread.
  bool countPastMaxDepth = false;
};

class TreeVisitor {
 public:
  virtual ~TreeVisitor() = default;
  // The attributes to read for the next node, at `depth`. Asked just before that node is read, so
  // the answer can depend on what earlier nodes showed. The walk adds AXChildren itself when it
  // may go below the node.
  virtual NodeFields fields(int depth) = 0;
  virtual WalkStep visit(const AXNode& node) = 0;
};

// Walks from `root`, which sits at `depth`, counting visited nodes in `counter` (which may carry
// a count from an earlier walk). A node is visited only when its depth is at most maxDepth and
// `counter` is below maxNodes at that moment; the budget is checked again before each child, so
// a spent budget ends the walk. Returns false when the visitor stopped the walk.
bool walkTree(const ax::Element& root, int depth, const WalkLimits& limits, int& counter,
              TreeVisitor& visitor);

// The same with two callables: `fields(int depth) -> NodeFields` and
// `visit(const AXNode&) -> WalkStep`.
template <typename Fields, typename Visit>
requires std::is_invocable_r_v<NodeFields, Fields&, int> &&
    std::is_invocable_r_v<WalkStep, Visit&, const AXNode&>
bool walkTree(const ax::Element& root, int depth, const WalkLimits& limits, int& counter,
              Fields&& fields, Visit&& visit) {
  struct Adapter final : TreeVisitor {
    Adapter(Fields& f, Visit& v) : fieldsFn(f), visitFn(v) {}
    NodeFields fields(int d) override { return fieldsFn(d); }
    WalkStep visit(const AXNode& node) override { return visitFn(node); }
    Fields& fieldsFn;
    Visit& visitFn;
  };
  Adapter adapter(fields, visit);
  return walkTree(root, depth, limits, counter, adapter);
}

}  // namespace orvix::observer
