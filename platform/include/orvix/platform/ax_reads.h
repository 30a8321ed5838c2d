// Typed reads of one accessibility attribute, shared by every program that walks the tree. Each
// is one attribute read; an error or a value of another kind gives the stated empty result.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvix/platform/accessibility.h"

namespace orvix::ax {

// The value; nullopt on any error or when absent.
std::optional<Value> axCopy(const Element& element, std::string_view attribute);
std::optional<std::string> axString(const Element& element, std::string_view attribute);
std::optional<Element> axAsElement(const Value& value);
std::optional<Element> axElement(const Element& element, std::string_view attribute);
// Empty when unreadable or not a list of elements.
std::vector<Element> axChildren(const Element& element);
std::vector<Element> axWindows(const Element& element);
std::optional<Element> axParent(const Element& element);
std::optional<bool> axBool(const Element& element, std::string_view attribute);
std::optional<Size> axSize(const Element& element, std::string_view attribute);

}  // namespace orvix::ax
