// Finding the meeting application and its call window, the page's web area inside it, and the
// guard that switches Chromium browsers' enhanced accessibility interface on and back off.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "orvix/platform/accessibility.h"
#include "orvix/platform/workspace.h"
#include "strategy.h"

namespace orvix::observer {

// Chromium-based browsers build their accessibility tree only when asked to. The guard asks each
// browser process once and remembers which ones it switched on, to switch them off at shutdown.
class EnhancedUserInterfaceGuard {
 public:
  using Log = std::function<void(const std::string&)>;
  explicit EnhancedUserInterfaceGuard(Log log);

  // Does nothing once restoreAll has begun, so that nothing is left switched on at shutdown.
  void enableIfNeeded(const ws::RunningApplication& app, const ax::Element& appElement);
  // Switches the flag off again wherever this process switched it on; from then on the guard
  // switches nothing on.
  void restoreAll();

  static bool isChromiumBundleId(std::string_view bundleId);

 private:
  Log log_;
  std::mutex lock_;
  std::map<pid_t, ax::Element> touched_;
  std::set<pid_t> seen_;
  bool restoring_ = false;
};

struct Target {
  ws::RunningApplication app;
  ax::Element window;
};

// Searches the strategy's applications in priority order. A window whose title matches wins over
// every fallback; among fallbacks (focused or main window) the earliest application wins.
std::optional<Target> resolveTarget(ws::Workspace& workspace, ax::Accessibility& accessibility,
                                    const PlatformStrategy& strategy,
                                    EnhancedUserInterfaceGuard& enhancedUI);

std::optional<ax::Element> resolveWindowIn(const ax::Element& appElement,
                                           const PlatformStrategy& strategy);

// Depth-first, pre-order search for the first element of role AXWebArea, bounded in depth and
// in elements visited; `nodesScanned` counts the visited elements.
std::optional<ax::Element> findWebArea(const ax::Element& element, int depth, int& nodesScanned);

}  // namespace orvix::observer
