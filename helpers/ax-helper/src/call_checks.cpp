// Call presence: whether a Slack huddle or a Teams call shows, found by the control that ends it.
#include <string>

#include "handlers.h"
#include "orvix/common/text.h"

namespace orvix::axhelper {

namespace {

constexpr std::string_view kLeaveHuddle = "leave huddle";

const char* verdict(bool found) {
  return found ? "true" : "false";
}

}  // namespace

bool containsLeaveHuddleButton(const Element& element, std::int64_t depth, std::int64_t& visited) {
  if (depth > SLACK_HUDDLE_MAX_DEPTH || visited > SLACK_HUDDLE_MAX_NODES) return false;
  ++visited;
  if (auto description = axString(element, "AXDescription");
      description && toLowerFull(*description).find(kLeaveHuddle) != std::string::npos) {
    return true;
  }
  for (const Element& child : axChildren(element)) {
    if (containsLeaveHuddleButton(child, depth + 1, visited)) return true;
  }
  return false;
}

std::string slackHuddleActive(const Services& services) {
  const auto front = services.workspace.frontmostApplication();
  if (!front || front->bundleId != SLACK_HUDDLE_BUNDLE_ID) return "false";
  const auto window = focusedOrMainWindow(services.accessibility.createApplication(front->pid));
  if (!window) return "false";
  std::int64_t visited = 0;
  return verdict(containsLeaveHuddleButton(*window, 0, visited));
}

std::string slackHuddleInAnyWindow(const Services& services) {
  const auto slack =
      services.workspace.applicationsWithBundleId(std::string(SLACK_HUDDLE_BUNDLE_ID));
  if (slack.empty()) return "false";
  const Element application = services.accessibility.createApplication(slack.front().pid);
  for (const Element& window : axWindows(application)) {
    std::int64_t visited = 0;  // each window has a budget of its own
    if (containsLeaveHuddleButton(window, 0, visited)) return "true";
  }
  return "false";
}

bool containsTeamsHangupButton(const Element& element, std::int64_t depth, std::int64_t& visited,
                               bool& incomplete) {
  // Reaching the bounds is not a failed read: it leaves `incomplete` alone.
  if (depth > TEAMS_CALL_MAX_DEPTH || visited > TEAMS_CALL_MAX_NODES) return false;
  ++visited;

  ax::Value identifier;
  const ax::AXError idError = ax::copyAttributeValue(element, "AXDOMIdentifier", identifier);
  if (idError != ax::kAXErrorSuccess) {
    if (!ax::isAbsentError(idError)) incomplete = true;
  } else if (const auto* text = identifier.as<std::string>();
             text && *text == TEAMS_HANGUP_DOM_ID) {
    return true;
  }

  ax::Value children;
  const ax::AXError childrenError = ax::copyAttributeValue(element, "AXChildren", children);
  if (childrenError != ax::kAXErrorSuccess) {
    if (!ax::isAbsentError(childrenError)) incomplete = true;
    return false;
  }
  const auto* list = children.as<ax::List>();
  if (!list) return false;
  for (const ax::Value& item : *list) {
    const auto* child = item.as<Element>();
    if (!child || !*child) return false;  // not a list of elements: no children
  }
  for (const ax::Value& item : *list) {
    if (containsTeamsHangupButton(*item.as<Element>(), depth + 1, visited, incomplete)) return true;
  }
  return false;
}

std::string teamsCallActive(const Services& services) {
  const auto front = services.workspace.frontmostApplication();
  if (!front) return "unknown";
  const Element application = services.accessibility.createApplication(front->pid);
  enableManualAccessibility(application);
  const auto window = focusedOrMainWindow(application);
  if (!window) return "unknown";
  std::int64_t visited = 0;
  bool incomplete = false;
  if (containsTeamsHangupButton(*window, 0, visited, incomplete)) return "true";
  return incomplete ? "unknown" : "false";
}

}  // namespace orvix::axhelper
