#include "tree_walk.h"

#include <array>
#include <string_view>

#include "ax_read.h"

namespace orvix::observer {

namespace {

constexpr std::size_t kFieldSets = std::size_t{1} << 8;

constexpr NodeField kAllFields[] = {NodeField::Role,  NodeField::Subrole, NodeField::Description,
                                    NodeField::Value, NodeField::Title,   NodeField::DomClassList,
                                    NodeField::DomId, NodeField::Children};

static_assert(std::size(kAllFields) == 8, "one bit of kFieldSets per field");

constexpr std::string_view attributeName(NodeField field) {
  switch (field) {
    case NodeField::Role:
      return "AXRole";
    case NodeField::Subrole:
      return "AXSubrole";
    case NodeField::Description:
      return "AXDescription";
    case NodeField::Value:
      return "AXValue";
    case NodeField::Title:
      return "AXTitle";
    case NodeField::DomClassList:
      return "AXDOMClassList";
    case NodeField::DomId:
      return "AXDOMIdentifier";
    case NodeField::Children:
      return "AXChildren";
  }
  return {};
}

class Walk {
 public:
  Walk(const WalkLimits& limits, int& counter, TreeVisitor& visitor)
      : limits_(limits), counter_(counter), visitor_(visitor) {}

  // False when the visitor stopped the walk.
  bool node(const ax::Element& element, int depth) {
    if (depth > limits_.maxDepth) {
      if (limits_.countPastMaxDepth && counter_ < limits_.maxNodes) ++counter_;
      return true;
    }
    if (counter_ >= limits_.maxNodes) return true;
    ++counter_;
    // The children are worth reading only when one of them can still be counted.
    const bool mayDescend =
        (depth < limits_.maxDepth || limits_.countPastMaxDepth) && counter_ < limits_.maxNodes;
    NodeFields fields = visitor_.fields(depth);
    if (mayDescend) fields = fields | NodeField::Children;
    const AXNode read = AXNode::read(element, fields, depth);
    switch (visitor_.visit(read)) {
      case WalkStep::Stop:
        return false;
      case WalkStep::SkipChildren:
        return true;
      case WalkStep::Descend:
        break;
    }
    if (!mayDescend) return true;
    for (const auto& child : read.children()) {
      if (counter_ >= limits_.maxNodes) break;
      if (!node(child, depth + 1)) return false;
    }
    return true;
  }

 private:
  const WalkLimits& limits_;
  int& counter_;
  TreeVisitor& visitor_;
};

}  // namespace

AXNode AXNode::read(const ax::Element& element, NodeFields fields, int depth) {
  AXNode node;
  node.element_ = element;
  node.depth_ = depth;
  if (fields.empty()) return node;

  // Walks read many thousands of nodes per poll: the attribute names of each set of fields are
  // built once, and the answers reuse one buffer per thread (a read never nests in another).
  static const auto kNames = [] {
    std::array<std::vector<std::string_view>, kFieldSets> names;
    for (std::size_t bits = 0; bits < kFieldSets; ++bits) {
      for (NodeField field : kAllFields) {
        if (bits & (1u << static_cast<unsigned>(field)))
          names[bits].push_back(attributeName(field));
      }
    }
    return names;
  }();
  thread_local std::vector<ax::AttributeAnswer> answers;

  const auto& names = kNames[fields.bits()];
  // Each answer carries its own code; a failed call as a whole leaves every field unreadable.
  if (ax::copyMultipleAttributeValues(element, names, false, answers) != ax::kAXErrorSuccess ||
      answers.size() != names.size()) {
    answers.clear();
    return node;
  }

  std::size_t i = 0;
  for (NodeField field : kAllFields) {
    if (!fields.has(field)) continue;
    ax::AttributeAnswer& answer = answers[i++];
    if (answer.error != ax::kAXErrorSuccess) continue;
    ax::Value& value = answer.value;
    switch (field) {
      case NodeField::Role:
      case NodeField::Subrole:
      case NodeField::Description:
      case NodeField::Value:
      case NodeField::Title:
        node.text_[static_cast<std::size_t>(field)] = axTextFrom(std::move(value));
        break;
      case NodeField::DomClassList:
        node.domClassList_ = axClassListFrom(value);
        break;
      case NodeField::DomId:
        node.domId_ = axTextFrom(std::move(value)).value_or(std::string());
        break;
      case NodeField::Children:
        node.children_ = axElementsFrom(std::move(value));
        break;
    }
  }
  // The buffer keeps its room but no element handles past the read.
  answers.clear();
  return node;
}

bool walkTree(const ax::Element& root, int depth, const WalkLimits& limits, int& counter,
              TreeVisitor& visitor) {
  return Walk(limits, counter, visitor).node(root, depth);
}

}  // namespace orvix::observer
