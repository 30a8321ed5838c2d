#include "ax_read.h"

namespace orvix::observer {

std::optional<ax::Value> axCopy(const Element& element, std::string_view attribute) {
  ax::Value value;
  if (ax::copyAttributeValue(element, attribute, value) != ax::kAXErrorSuccess || value.empty())
    return std::nullopt;
  return value;
}

std::optional<std::string> axString(const Element& element, std::string_view attribute) {
  ax::Value value;
  if (ax::copyAttributeValue(element, attribute, value) != ax::kAXErrorSuccess) return std::nullopt;
  if (auto* text = value.as<std::string>()) return std::move(*text);
  return std::nullopt;
}

std::optional<Element> axAsElement(const ax::Value& value) {
  if (const auto* element = value.as<Element>(); element && *element) return *element;
  return std::nullopt;
}

std::optional<Element> axElement(const Element& element, std::string_view attribute) {
  ax::Value value;
  if (ax::copyAttributeValue(element, attribute, value) != ax::kAXErrorSuccess) return std::nullopt;
  return axAsElement(value);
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

std::optional<Element> axParent(const Element& element) {
  return axElement(element, "AXParent");
}

std::optional<bool> axBool(const Element& element, std::string_view attribute) {
  ax::Value value;
  if (ax::copyAttributeValue(element, attribute, value) != ax::kAXErrorSuccess) return std::nullopt;
  if (const auto* b = value.as<bool>()) return *b;
  return std::nullopt;
}

std::optional<ax::Size> axSize(const Element& element, std::string_view attribute) {
  ax::Value value;
  if (ax::copyAttributeValue(element, attribute, value) != ax::kAXErrorSuccess) return std::nullopt;
  if (const auto* size = value.as<ax::Size>()) return *size;
  return std::nullopt;
}

std::string axDomClassList(const Element& element) {
  ax::Value value;
  if (ax::copyAttributeValue(element, "AXDOMClassList", value) != ax::kAXErrorSuccess) return {};
  const auto* list = value.as<ax::List>();
  if (!list) return {};
  std::string joined;
  for (const auto& item : *list) {
    const auto* name = item.as<std::string>();
    if (!name) return {};
    if (!joined.empty()) joined += ' ';
    joined += *name;
  }
  return joined;
}

std::string axDomId(const Element& element) {
  return axString(element, "AXDOMIdentifier").value_or(std::string());
}

std::vector<std::string_view> classTokens(std::string_view joined) {
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  while (start <= joined.size()) {
    std::size_t end = joined.find(' ', start);
    if (end == std::string_view::npos) end = joined.size();
    if (end > start) tokens.push_back(joined.substr(start, end - start));
    start = end + 1;
  }
  return tokens;
}

bool hasClassToken(std::string_view joined, std::string_view token) {
  for (auto t : classTokens(joined)) {
    if (t == token) return true;
  }
  return false;
}

}  // namespace orvix::observer
