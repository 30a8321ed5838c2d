// The accessibility reads the meeting readers share: the typed reads of the access layer, and the
// DOM class list and identifier.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvix/platform/accessibility.h"
#include "orvix/platform/ax_reads.h"

namespace orvix::observer {

using ax::Element;

using ax::axAsElement;
using ax::axBool;
using ax::axChildren;
using ax::axCopy;
using ax::axElement;
using ax::axParent;
using ax::axSize;
using ax::axString;
using ax::axWindows;

// The class names joined with single spaces; empty when unreadable, not a list of text, or empty.
std::string axDomClassList(const Element& element);
// The DOM identifier, or empty text.
std::string axDomId(const Element& element);

// The conversions of the typed reads, for a value that was read successfully some other way (a
// batched read): text as axString, an element list as axChildren, a class list as
// axDomClassList.
using ax::axElementsFrom;
using ax::axTextFrom;
std::string axClassListFrom(const ax::Value& value);

// The class list split into whole tokens (empty pieces dropped). The tokens point into `joined`,
// so a temporary string is refused: keep the class list in a variable while the tokens are used.
std::vector<std::string_view> classTokens(std::string_view joined);
std::vector<std::string_view> classTokens(std::string&& joined) = delete;
// Whether `token` is one of the whole tokens of `joined` (exact, case-sensitive).
bool hasClassToken(std::string_view joined, std::string_view token);

}  // namespace orvix::observer
