// The small accessibility reads every reader shares. Each is one attribute read; an error or a
// value of another kind gives the stated empty result.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvix/platform/accessibility.h"

namespace orvix::observer {

using ax::Element;

std::optional<ax::Value> axCopy(const Element& element, std::string_view attribute);
std::optional<std::string> axString(const Element& element, std::string_view attribute);
std::optional<Element> axAsElement(const ax::Value& value);
std::optional<Element> axElement(const Element& element, std::string_view attribute);
// Empty when unreadable or not a list of elements.
std::vector<Element> axChildren(const Element& element);
std::vector<Element> axWindows(const Element& element);
std::optional<Element> axParent(const Element& element);
std::optional<bool> axBool(const Element& element, std::string_view attribute);
std::optional<ax::Size> axSize(const Element& element, std::string_view attribute);
// The class names joined with single spaces; empty when unreadable, not a list of text, or empty.
std::string axDomClassList(const Element& element);
// The DOM identifier, or empty text.
std::string axDomId(const Element& element);

// The class list split into whole tokens (empty pieces dropped). The tokens point into `joined`,
// so a temporary string is refused: keep the class list in a variable while the tokens are used.
std::vector<std::string_view> classTokens(std::string_view joined);
std::vector<std::string_view> classTokens(std::string&& joined) = delete;
// Whether `token` is one of the whole tokens of `joined` (exact, case-sensitive).
bool hasClassToken(std::string_view joined, std::string_view token);

}  // namespace orvix::observer
