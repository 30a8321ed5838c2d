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
using ax::axSelectedRange;
using ax::axString;
using ax::axStringForRange;
using ax::axWindows;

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
