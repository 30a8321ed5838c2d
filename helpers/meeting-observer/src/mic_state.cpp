#include "mic_state.h"

#include "ax_read.h"
#include "constants.h"
#include "orvix/common/text.h"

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

namespace {

std::optional<bool> visitForMicButton(const ax::Element& element, int depth, int& counter,
                                      const MicButtonLabels& labels) {
  ++counter;
  if (counter > MAX_NODES || depth > MAX_DEPTH) return std::nullopt;
  if (axString(element, "AXRole") == "AXButton") {
    if (auto description = axString(element, "AXDescription")) {
      if (auto state = classifyMicButtonLabel(*description, labels)) return state;
    }
  }
  for (const auto& child : axChildren(element)) {
    // Once the budget is spent every further element yields nothing: stop reading.
    if (counter >= MAX_NODES) break;
    if (auto state = visitForMicButton(child, depth + 1, counter, labels)) return state;
  }
  return std::nullopt;
}

}  // namespace

std::optional<bool> findMicButtonState(const ax::Element& root, const MicButtonLabels& labels) {
  int counter = 0;
  return visitForMicButton(root, 0, counter, labels);
}

}  // namespace orvix::observer
