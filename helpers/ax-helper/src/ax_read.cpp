#include "ax_read.h"

#include "orvix/common/text.h"

namespace orvix::axhelper {

std::optional<std::string> axString(const Element& element, std::string_view attribute) {
  ax::Value value;
  if (ax::copyAttributeValue(element, attribute, value) != ax::kAXErrorSuccess) return std::nullopt;
  if (auto* text = value.as<std::string>()) return std::move(*text);
  return std::nullopt;
}

std::optional<Element> axElement(const Element& element, std::string_view attribute) {
  ax::Value value;
  if (ax::copyAttributeValue(element, attribute, value) != ax::kAXErrorSuccess) return std::nullopt;
  if (const auto* found = value.as<Element>(); found && *found) return *found;
  return std::nullopt;
}

namespace {

std::vector<Element> elementList(const Element& element, std::string_view attribute) {
  ax::Value value;
  if (ax::copyAttributeValue(element, attribute, value) != ax::kAXErrorSuccess) return {};
  auto* list = value.as<ax::List>();
  if (!list) return {};
  std::vector<Element> out;
  out.reserve(list->size());
  for (auto& item : *list) {
    auto* child = item.as<Element>();
    if (!child || !*child) return {};
    out.push_back(std::move(*child));
  }
  return out;
}

}  // namespace

std::vector<Element> axChildren(const Element& element) {
  return elementList(element, "AXChildren");
}

std::vector<Element> axWindows(const Element& element) {
  return elementList(element, "AXWindows");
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
