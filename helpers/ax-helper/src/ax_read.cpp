#include "ax_read.h"

#include <cmath>

#include "orvix/common/text.h"

namespace orvix::axhelper {

std::optional<std::int64_t> axInteger(const Element& element, std::string_view attribute) {
  ax::Value value;
  if (ax::copyAttributeValue(element, attribute, value) != ax::kAXErrorSuccess) return std::nullopt;
  const auto* number = value.as<ax::Number>();
  // Doubles beyond ±2^63 do not convert; no text length comes near them.
  if (!number || !std::isfinite(number->value) || std::fabs(number->value) >= 9.2e18)
    return std::nullopt;
  return static_cast<std::int64_t>(number->value);
}

std::optional<Element> focusedOrMainWindow(const Element& application) {
  if (auto window = axElement(application, "AXFocusedWindow")) return window;
  return axElement(application, "AXMainWindow");
}

void enableManualAccessibility(const Element& application) {
  (void)ax::setAttributeValue(application, "AXManualAccessibility", ax::Value(true));
}

std::string bounded(std::string_view text, std::int64_t limit) {
  if (limit <= 0) return {};
  return graphemePrefix(text, static_cast<std::size_t>(limit));
}

}  // namespace orvix::axhelper
