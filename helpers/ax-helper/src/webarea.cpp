// Web content: finding a window's web area, and the "webarea-probe" diagnostic report.
#include <vector>

#include "handlers.h"
#include "orvix/common/text.h"

namespace orvix::axhelper {

namespace {

constexpr std::int64_t kWebAreaMaxDepth = 12;
constexpr std::int64_t kWebAreaMaxNodes = 400;
// The probe shows this many characters of the page's text.
constexpr std::int64_t kFullHeadCharacters = 160;

// One parameterized read; none on any error or when nothing comes back.
std::optional<ax::Value> axParam(const Element& element, std::string_view attribute,
                                 const ax::Value& parameter) {
  ax::Value out;
  if (ax::copyParameterizedAttributeValue(element, attribute, parameter, out) !=
          ax::kAXErrorSuccess ||
      out.empty())
    return std::nullopt;
  return out;
}

// The text of a text marker range, when the read gives text.
std::optional<std::string> stringForMarkerRange(const Element& webArea, const ax::Value& range) {
  auto text = axParam(webArea, "AXStringForTextMarkerRange", range);
  if (!text || !text->is<std::string>()) return std::nullopt;
  // A marker range may cut a surrogate pair; the orphaned half becomes U+FFFD.
  return toUtf8(fromWtf8(*text->as<std::string>()));
}

// The range from the web area's start marker to its end marker.
struct FullRange {
  bool markersPresent = false;
  std::optional<ax::Value> range;
};
FullRange fullMarkerRange(const Element& webArea) {
  auto start = ax::axCopy(webArea, "AXStartTextMarker");
  auto end = ax::axCopy(webArea, "AXEndTextMarker");
  if (!start || !end) return {};
  return {true, axParam(webArea, "AXTextMarkerRangeForUnorderedTextMarkers",
                        ax::Value(ax::List{*start, *end}))};
}

// Characters of an attribute's text; 0 when absent or not text.
std::size_t textLength(const Element& element, std::string_view attribute) {
  const auto text = axString(element, attribute);
  return text ? graphemeCount(*text) : 0;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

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

// Both texts come from parameterized reads over text markers, never from a walk of the page.
WebAreaTexts webAreaTexts(const Element& webArea) {
  std::string selected, surrounding;
  if (auto range = ax::axCopy(webArea, "AXSelectedTextMarkerRange"))
    selected = stringForMarkerRange(webArea, *range).value_or("");
  if (auto full = fullMarkerRange(webArea); full.range)
    surrounding = stringForMarkerRange(webArea, *full.range).value_or("");
  return {bounded(selected, TEXT_MAX), bounded(surrounding, WINDOW_TEXT_MAX)};
}

// The three short answers ("no-frontmost", "no-window", "no-webarea nodes=N") have no line feed;
// every line of the full report ends with one. Lengths count characters.
std::string probeWebArea(const Services& services) {
  const auto front = services.workspace.frontmostApplication();
  if (!front) return "no-frontmost";
  const Element application = services.accessibility.createApplication(front->pid);
  enableManualAccessibility(application);
  const auto window = focusedOrMainWindow(application);
  if (!window) return "no-window";
  std::int64_t counter = 0;
  const auto found = findWebArea(*window, 0, counter);
  if (!found) return "no-webarea nodes=" + std::to_string(counter);
  const Element& webArea = *found;

  std::string report = "webarea-found nodes=" + std::to_string(counter) + "\n";
  if (std::vector<std::string> names; ax::copyAttributeNames(webArea, names) == ax::kAXErrorSuccess)
    report += "attrs: " + joined(names) + "\n";
  if (std::vector<std::string> names;
      ax::copyParameterizedAttributeNames(webArea, names) == ax::kAXErrorSuccess)
    report += "params: " + joined(names) + "\n";

  if (auto focused = axElement(webArea, "AXFocusedUIElement")) {
    report += "webarea-focused role=" + axString(*focused, "AXRole").value_or("") +
              " subrole=" + axString(*focused, "AXSubrole").value_or("") +
              " valueLen=" + std::to_string(textLength(*focused, "AXValue")) + "\n";
  } else {
    report += "webarea-focused none\n";
  }

  const bool focusedFlag = ax::axBool(webArea, "AXFocused").value_or(false);
  report += "webarea AXValueLen=" + std::to_string(textLength(webArea, "AXValue")) +
            " AXSelectedTextLen=" + std::to_string(textLength(webArea, "AXSelectedText")) +
            " AXFocused=" + (focusedFlag ? "true" : "false") + "\n";

  if (auto range = ax::axCopy(webArea, "AXSelectedTextMarkerRange")) {
    const auto text = stringForMarkerRange(webArea, *range);
    report += "selMarkerRange=yes stringForSel=" +
              (text ? "len " + std::to_string(graphemeCount(*text)) : std::string("nil")) + "\n";
  } else {
    report += "selMarkerRange=nil\n";
  }

  const FullRange full = fullMarkerRange(webArea);
  if (!full.markersPresent) {
    report += "start/end markers=nil\n";
  } else if (!full.range) {
    report += "fullMarkerRange=nil (unordered-markers call failed)\n";
  } else if (const auto text = stringForMarkerRange(webArea, *full.range); !text) {
    report += "fullMarkerRange=yes stringForFull=nil\n";
  } else {
    report += "fullMarkerRange=yes stringForFull=len " + std::to_string(graphemeCount(*text)) +
              "\nfullHead=" + bounded(*text, kFullHeadCharacters) + "\n";
  }
  return report;
}

}  // namespace orvix::axhelper
