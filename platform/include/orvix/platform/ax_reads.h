// Typed reads of one accessibility attribute, shared by every program that walks the tree. Each
// is one attribute read; an error or a value of another kind gives the stated empty result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvix/platform/accessibility.h"

namespace orvix::ax {

// The value; nullopt on any error or when absent.
std::optional<Value> axCopy(const Element& element, std::string_view attribute);
std::optional<std::string> axString(const Element& element, std::string_view attribute);
// The same conversions of a value already read (for instance one answer of a batched read).
std::optional<std::string> axTextFrom(Value&& value);
// Empty unless every item is a valid element.
std::vector<Element> axElementsFrom(Value&& value);
std::optional<Element> axAsElement(const Value& value);
std::optional<Element> axElement(const Element& element, std::string_view attribute);
// Empty when unreadable or not a list of elements.
std::vector<Element> axChildren(const Element& element);
std::vector<Element> axWindows(const Element& element);
std::optional<Element> axParent(const Element& element);
std::optional<bool> axBool(const Element& element, std::string_view attribute);
std::optional<Size> axSize(const Element& element, std::string_view attribute);
// AXSelectedTextRange as (location, length) in UTF-16 units; none when missing or not a range.
std::optional<Range> axSelectedRange(const Element& element);
// AXStringForRange of (location, length): empty text for a length below 1 (nothing is asked),
// none when the read fails or answers something other than text. The text may hold the orphaned
// half of a surrogate pair that the range cut (see accessibility.h).
std::optional<std::string> axStringForRange(const Element& element, std::int64_t location,
                                            std::int64_t length);

}  // namespace orvix::ax
