// Web content: finding a window's web area, and the "webarea-probe" diagnostic report.
#include "handlers.h"

namespace orvix::axhelper {

namespace {

constexpr std::int64_t kWebAreaMaxDepth = 12;
constexpr std::int64_t kWebAreaMaxNodes = 400;

}  // namespace

std::optional<Element> findWebArea(const Element& element, std::int64_t depth,
                                   std::int64_t& counter) {
  if (depth > kWebAreaMaxDepth || counter >= kWebAreaMaxNodes) return std::nullopt;
  ++counter;
  if (axString(element, "AXRole") == "AXWebArea") return element;
  for (const Element& child : axChildren(element)) {
    if (counter >= kWebAreaMaxNodes) break;
    if (auto found = findWebArea(child, depth + 1, counter)) return found;
  }
  return std::nullopt;
}

std::string pageAddress(const Element& webArea) {
  ax::Value value;
  if (ax::copyAttributeValue(webArea, "AXURL", value) != ax::kAXErrorSuccess) return {};
  if (const auto* url = value.as<ax::Url>()) return url->text;
  if (const auto* text = value.as<std::string>()) return *text;
  return {};
}

// Not read yet: both texts empty.
WebAreaTexts webAreaTexts(const Element& /*webArea*/) {
  return {};
}

// Without a frontmost application the report is "no-frontmost"; the probe of the web area itself
// is not written yet, so with an application it answers as if no window could be read.
std::string probeWebArea(const Services& services) {
  if (!services.workspace.frontmostApplication()) return "no-frontmost";
  return "no-window";
}

}  // namespace orvix::axhelper
