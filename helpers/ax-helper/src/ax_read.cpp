#include "ax_read.h"

#include "orvix/common/text.h"

namespace orvix::axhelper {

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
