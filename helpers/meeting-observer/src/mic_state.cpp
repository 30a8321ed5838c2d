#include "mic_state.h"

#include "ax_read.h"
#include "constants.h"
#include "orvix/common/text.h"
#include "tree_walk.h"

namespace orvix::observer {

std::optional<bool> classifyMicButtonLabel(std::string_view label, const MicButtonLabels& labels) {
  const std::string trimmed = trimWhitespaceAndNewlines(label);
  auto startsWithAny = [&](const std::vector<std::string>& prefixes) {
    for (const auto& prefix : prefixes) {
      if (std::string_view(trimmed).starts_with(prefix)) return true;
    }
    return false;
  };
  if (startsWithAny(labels.muted)) return true;
  if (startsWithAny(labels.unmuted)) return false;
  return std::nullopt;
}

std::optional<bool> findMicButtonState(const ax::Element& root, const MicButtonLabels& labels) {
  // Elements just below the deepest level searched still use up this search's budget.
  const WalkLimits limits{MAX_DEPTH, MAX_NODES, /*countPastMaxDepth=*/true};
  std::optional<bool> state;
  int counter = 0;
  // The description comes in the same read as the role, though only a button's is used.
  walkTree(
      root, 0, limits, counter, [](int) { return NodeField::Role | NodeField::Description; },
      [&](const AXNode& node) {
        if (node.role() == "AXButton" && node.description())
          state = classifyMicButtonLabel(*node.description(), labels);
        return state ? WalkStep::Stop : WalkStep::Descend;
      });
  return state;
}

}  // namespace orvix::observer
