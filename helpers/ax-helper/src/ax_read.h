// Small accessibility reads the handlers share. Each is one attribute read; an error or a value of
// another kind gives the stated empty result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvix/platform/accessibility.h"
#include "orvix/platform/ax_reads.h"
#include "orvix/platform/workspace.h"

namespace orvix::axhelper {

using ax::Element;

using ax::axChildren;
using ax::axElement;
using ax::axString;
using ax::axWindows;

// AXSelectedTextRange as (location, length) in UTF-16 units; none when missing or not a range.
std::optional<ax::Range> axSelectedRange(const Element& element);
// AXStringForRange of (location, length): empty text for a length below 1 (nothing is asked),
// none when the read fails or answers something other than text. The text may hold the orphaned
// half of a surrogate pair that the range cut (see accessibility.h).
std::optional<std::string> axStringForRange(const Element& element, std::int64_t location,
                                            std::int64_t length);
// A numeric attribute as an integer (truncated toward zero); none when unreadable, not a number
// or not finite.
std::optional<std::int64_t> axInteger(const Element& element, std::string_view attribute);

// The application's focused window, else its main window.
std::optional<Element> focusedOrMainWindow(const Element& application);
// Sets AXManualAccessibility on an application element, which makes Chromium-based applications
// build their accessibility tree; the result is ignored.
void enableManualAccessibility(const Element& application);

// Text cut to its first `limit` characters (extended grapheme clusters).
std::string bounded(std::string_view text, std::int64_t limit);

}  // namespace orvix::axhelper
