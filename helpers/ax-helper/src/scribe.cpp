// The focused field as a document: "scribe-snapshot" and "scribe-select-range".
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "handlers.h"
#include "orvix/common/json_line.h"
#include "orvix/common/text.h"

namespace orvix::axhelper {

namespace {

using nlohmann::json;

constexpr std::string_view kSecureSubrole = "AXSecureTextField";

// A coordinate truncated toward zero, as an integer ("-0.5" gives "0").
std::string truncatedCoordinate(double coordinate) {
  const double whole = std::trunc(coordinate);
  constexpr double kInt64Bound = 9223372036854775808.0;  // 2^63
  if (whole > -kInt64Bound && whole < kInt64Bound)
    return std::to_string(static_cast<std::int64_t>(whole));
  char text[400];
  std::snprintf(text, sizeof text, "%.0f", whole);
  return text;
}

// The element's AXPosition as "<x>,<y>", both truncated toward zero; empty when it cannot be read
// as a point with finite coordinates.
std::string positionString(const Element& element) {
  const auto value = ax::axCopy(element, "AXPosition");
  const ax::Point* point = value ? value->as<ax::Point>() : nullptr;
  if (!point || !std::isfinite(point->x) || !std::isfinite(point->y)) return {};
  return truncatedCoordinate(point->x) + "," + truncatedCoordinate(point->y);
}

std::string failure(std::string_view reason) {
  return R"({"ok":false,"reason":")" + std::string(reason) + R"("})";
}

}  // namespace

std::optional<Element> focusedElement(const Services& services) {
  auto front = services.workspace.frontmostApplication();
  if (!front) return std::nullopt;
  const Element application = services.accessibility.createApplication(front->pid);
  enableManualAccessibility(application);
  if (auto element = axElement(services.accessibility.createSystemWide(), "AXFocusedUIElement"))
    return element;
  return axElement(application, "AXFocusedUIElement");
}

std::string scribeSnapshot(const Services& services) {
  json out = {{"ok", false}};
  const auto serialized = [&out] {
    std::string text = compactJson(out);
    return text.empty() ? std::string(JSON_FAILURE_REPLY) : text;
  };

  const auto front = services.workspace.frontmostApplication();
  if (!front) return serialized();
  out["app"] = front->localizedName.value_or("");
  out["bundleId"] = front->bundleId.value_or("");
  out["pid"] = static_cast<std::int64_t>(front->pid);

  const Element application = services.accessibility.createApplication(front->pid);
  enableManualAccessibility(application);
  if (auto window = focusedOrMainWindow(application))
    out["windowTitle"] = axString(*window, "AXTitle").value_or("");

  const auto element = focusedElement(services);
  if (!element) return serialized();

  const std::string role = axString(*element, "AXRole").value_or("");
  const std::string subrole = axString(*element, "AXSubrole").value_or("");
  out["role"] = role;
  out["elementId"] = role + ":" + subrole + ":" + positionString(*element);
  out["selectionRangeAvailable"] = false;

  // Nothing of a password field is read: not its value, selection or selected text.
  if (subrole == kSecureSubrole) {
    out["secure"] = true;
    out["ok"] = true;
    return serialized();
  }

  out["secure"] = false;
  out["editable"] = role == "AXTextArea" || role == "AXTextField" || role == "AXComboBox";

  const std::string value = axString(*element, "AXValue").value_or("");
  const std::size_t valueLength = graphemeCount(value);
  out["value"] = bounded(value, WINDOW_TEXT_MAX);
  out["valueLength"] = static_cast<std::int64_t>(valueLength);
  out["valueTruncated"] = valueLength > static_cast<std::size_t>(WINDOW_TEXT_MAX);

  if (const auto range = axSelectedRange(*element)) {
    out["selectionRangeAvailable"] = true;
    out["selStart"] = range->location;
    out["selLen"] = range->length;
    out["selectedText"] =
        bounded(axString(*element, "AXSelectedText").value_or(""), WINDOW_TEXT_MAX);
  } else {
    out["selStart"] = 0;
    out["selLen"] = 0;
  }

  out["ok"] = true;
  return serialized();
}

std::string scribeSelectRange(const Services& services, std::string_view line) {
  const auto arguments = parseSelectRangeArguments(line);
  if (!arguments) return failure("bad-args");

  const auto element = focusedElement(services);
  if (!element) return failure("no-focus");
  if (axString(*element, "AXSubrole") == kSecureSubrole) return failure("secure");

  // Any non-negative 64-bit start and length fits the range value, so making it cannot fail and
  // there is no "axvalue" answer.
  static_assert(std::is_same_v<decltype(ax::Range::location), std::int64_t> &&
                std::is_same_v<decltype(ax::Range::length), std::int64_t>);
  const ax::AXError error = ax::setAttributeValue(*element, "AXSelectedTextRange",
                                                  ax::Range{arguments->start, arguments->length});
  if (error != ax::kAXErrorSuccess) return failure("set-failed-" + std::to_string(error));
  return R"({"ok":true})";
}

}  // namespace orvix::axhelper
