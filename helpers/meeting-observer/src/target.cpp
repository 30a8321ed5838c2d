#include "target.h"

#include <array>

#include "ax_read.h"
#include "constants.h"
#include "tree_walk.h"

namespace orvix::observer {

namespace {

constexpr std::array<std::string_view, 4> kChromiumBundleIds{
    "com.google.Chrome", "com.microsoft.edgemac", "com.brave.Browser",
    "company.thebrowser.Browser"};

constexpr std::string_view kEnhancedUserInterface = "AXEnhancedUserInterface";

std::string titleOf(const ax::Element& window) {
  return axString(window, "AXTitle").value_or(std::string());
}

}  // namespace

EnhancedUserInterfaceGuard::EnhancedUserInterfaceGuard(Log log) : log_(std::move(log)) {}

bool EnhancedUserInterfaceGuard::isChromiumBundleId(std::string_view bundleId) {
  for (auto id : kChromiumBundleIds) {
    if (id == bundleId) return true;
  }
  return false;
}

void EnhancedUserInterfaceGuard::enableIfNeeded(const ws::RunningApplication& app,
                                                const ax::Element& appElement) {
  if (!app.bundleId || !isChromiumBundleId(*app.bundleId)) return;
  std::lock_guard guard(lock_);
  // The poll may still meet a new browser while shutdown restores the others; switching it on
  // now would leave it on for good.
  if (restoring_) return;
  if (!seen_.insert(app.pid).second) return;
  // Someone else switched it on: leave it to them, and never switch it off.
  if (axBool(appElement, kEnhancedUserInterface) == true) return;
  const ax::AXError error = ax::setAttributeValue(appElement, kEnhancedUserInterface, true);
  if (error != ax::kAXErrorSuccess) {
    // Nothing was switched on (a desktop without the switch exposes everything anyway), so
    // there is nothing to switch off later either.
    if (log_)
      log_(std::string(LOG_PREFIX) + "could not enable AXEnhancedUserInterface on " +
           *app.bundleId + " (error " + std::to_string(error) + ")");
    return;
  }
  touched_[app.pid] = appElement;
  if (log_) log_(std::string(LOG_PREFIX) + "enabled AXEnhancedUserInterface on " + *app.bundleId);
}

void EnhancedUserInterfaceGuard::restoreAll() {
  std::lock_guard guard(lock_);
  restoring_ = true;
  for (const auto& [pid, element] : touched_) {
    ax::setAttributeValue(element, kEnhancedUserInterface, false);
  }
  touched_.clear();
}

namespace {

std::optional<ax::Element> focusedOrMainWindow(const ax::Element& appElement) {
  if (auto focused = axElement(appElement, "AXFocusedWindow")) return focused;
  return axElement(appElement, "AXMainWindow");
}

}  // namespace

std::optional<ax::Element> resolveWindowIn(const ax::Element& appElement,
                                           const PlatformStrategy& strategy) {
  for (const auto& window : axWindows(appElement)) {
    if (strategy.matchesWindowTitle(titleOf(window))) return window;
  }
  return focusedOrMainWindow(appElement);
}

std::optional<Target> resolveTarget(ws::Workspace& workspace, ax::Accessibility& accessibility,
                                    const PlatformStrategy& strategy,
                                    EnhancedUserInterfaceGuard& enhancedUI) {
  const auto running = workspace.runningApplications();
  std::optional<Target> fallback;
  for (const auto& bundleId : strategy.bundleIds()) {
    // Only the first instance of each application is considered.
    const ws::RunningApplication* app = nullptr;
    for (const auto& candidate : running) {
      if (candidate.bundleId == bundleId) {
        app = &candidate;
        break;
      }
    }
    if (!app) continue;
    ax::Element appElement = accessibility.createApplication(app->pid);
    ax::setAttributeValue(appElement, "AXManualAccessibility", true);
    enhancedUI.enableIfNeeded(*app, appElement);
    for (const auto& window : axWindows(appElement)) {
      if (strategy.matchesWindowTitle(titleOf(window))) return Target{*app, window};
    }
    // resolveWindowIn's own title pass has just been done above and found nothing, so only its
    // focused/main window steps remain.
    if (!fallback) {
      if (auto window = focusedOrMainWindow(appElement)) fallback = Target{*app, *window};
    }
  }
  return fallback;
}

std::optional<ax::Element> findWebArea(const ax::Element& element, int depth, int& nodesScanned) {
  std::optional<ax::Element> found;
  walkTree(
      element, depth, {WEB_AREA_MAX_DEPTH, WEB_AREA_MAX_NODES}, nodesScanned,
      [](int) { return NodeField::Role; },
      [&](const AXNode& node) {
        if (node.role() != "AXWebArea") return WalkStep::Descend;
        found = node.element();
        return WalkStep::Stop;
      });
  return found;
}

}  // namespace orvix::observer
