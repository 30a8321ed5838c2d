#include "orvix/platform/ax_reads.h"

namespace orvix::ax {

std::optional<Value> axCopy(const Element& element, std::string_view attribute) {
  Value value;
  if (copyAttributeValue(element, attribute, value) != kAXErrorSuccess || value.empty())
    return std::nullopt;
  return value;
}

std::optional<std::string> axTextFrom(Value&& value) {
  if (auto* text = value.as<std::string>()) return std::move(*text);
  return std::nullopt;
}

std::optional<std::string> axString(const Element& element, std::string_view attribute) {
  Value value;
  if (copyAttributeValue(element, attribute, value) != kAXErrorSuccess) return std::nullopt;
  return axTextFrom(std::move(value));
}

std::optional<Range> axSelectedRange(const Element& element) {
  Value value;
  if (copyAttributeValue(element, "AXSelectedTextRange", value) != kAXErrorSuccess)
    return std::nullopt;
  if (const auto* range = value.as<Range>()) return *range;
  return std::nullopt;
}

std::optional<std::string> axStringForRange(const Element& element, std::int64_t location,
                                            std::int64_t length) {
  if (length < 1) return std::string();
  Value value;
  if (copyParameterizedAttributeValue(element, "AXStringForRange", Range{location, length},
                                      value) != kAXErrorSuccess)
    return std::nullopt;
  if (auto* text = value.as<std::string>()) return std::move(*text);
  return std::nullopt;
}

std::optional<Element> axAsElement(const Value& value) {
  if (const auto* element = value.as<Element>(); element && *element) return *element;
  return std::nullopt;
}

std::optional<Element> axElement(const Element& element, std::string_view attribute) {
  Value value;
  if (copyAttributeValue(element, attribute, value) != kAXErrorSuccess) return std::nullopt;
  return axAsElement(value);
}

std::vector<Element> axElementsFrom(Value&& value) {
  auto* list = value.as<List>();
  if (!list) return {};
  std::vector<Element> out;
  out.reserve(list->size());
  for (auto& item : *list) {
    // One item that is not an element makes the whole list unreadable.
    auto* child = item.as<Element>();
    if (!child || !*child) return {};
    out.push_back(std::move(*child));
  }
  return out;
}

namespace {

std::vector<Element> elementList(const Element& element, std::string_view attribute) {
  Value value;
  if (copyAttributeValue(element, attribute, value) != kAXErrorSuccess) return {};
  return axElementsFrom(std::move(value));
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
  Value value;
  if (copyAttributeValue(element, attribute, value) != kAXErrorSuccess) return std::nullopt;
  if (const auto* b = value.as<bool>()) return *b;
  return std::nullopt;
}

std::optional<Size> axSize(const Element& element, std::string_view attribute) {
  Value value;
  if (copyAttributeValue(element, attribute, value) != kAXErrorSuccess) return std::nullopt;
  if (const auto* size = value.as<Size>()) return *size;
  return std::nullopt;
}

}  // namespace orvix::ax
