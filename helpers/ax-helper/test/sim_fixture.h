// Stand-in desktops for the handler tests: one in-process desktop and the services over it, and
// builders for applications, windows and trees of a given depth or width.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "services.h"
#include "sim/sim_accessibility.h"
#include "sim/sim_audio.h"
#include "sim/sim_desktop.h"
#include "sim/sim_event_posting.h"
#include "sim/sim_pasteboard.h"
#include "sim/sim_workspace.h"

namespace orvix::axhelper::testing {

using nlohmann::json;

// The helper's services over a stand-in desktop; `accessibility` is the desktop's own or a wrapper
// around it.
inline Services servicesOver(sim::SimDesktop& desktop, ax::Accessibility& accessibility) {
  return {
      .accessibility = accessibility,
      .workspace = desktop.workspace(),
      .pasteboard = desktop.pasteboard(),
      .eventPosting = desktop.eventPosting(),
      .audio = [&desktop]() -> audio::AudioHardware& { return desktop.audio(); },
      .axDebug = false,
      .responsiblePid = {},
  };
}

struct Desk {
  sim::SimDesktop desktop;
  Services services = servicesOver(desktop, desktop.accessibility());
  explicit Desk(const json& doc) {
    desktop.load(doc);
    services.responsiblePid = desktop.workspace().responsiblePidFunction();
  }
  ax::Element application(int pid) { return desktop.accessibility().createApplication(pid); }
};

// A window (identity `id`) holding `children`.
inline json window(const std::string& id, json children, const std::string& title = "") {
  json w = {{"id", id}, {"AXRole", "AXWindow"}, {"children", std::move(children)}};
  if (!title.empty()) w["AXTitle"] = title;
  return w;
}

// An application whose focused window is its first one (when it has any).
inline json app(int pid, const std::string& bundleId, const std::string& name,
                const std::vector<json>& windows) {
  json a = {{"pid", pid}, {"bundleId", bundleId}, {"name", name}, {"windows", windows}};
  if (!windows.empty()) a["AXFocusedWindow"] = {{"element", windows.front().at("id")}};
  return a;
}

// `leaf` at `depth` levels below a window (a child of the window is at depth 1), inside a chain of
// groups; the chain's top node is returned.
inline json atDepth(json leaf, int depth) {
  for (int level = depth; level > 1; --level)
    leaf = {{"AXRole", "AXGroup"}, {"children", json::array({std::move(leaf)})}};
  return leaf;
}

// `fillers` empty groups followed by `leaf`, as a window's children: the window is the first
// element a depth-first walk examines, so `leaf` is element fillers + 2.
inline json afterFillers(json leaf, int fillers) {
  json children = json::array();
  for (int i = 0; i < fillers; ++i)
    children.push_back({{"AXRole", "AXGroup"}});
  children.push_back(std::move(leaf));
  return children;
}

// What a process that is not trusted gets back from an application element.
inline json untrusted(json application) {
  const json refused = {{"error", -25211}};
  application["AXFocusedWindow"] = refused;
  application["AXMainWindow"] = refused;
  application["AXWindows"] = refused;
  return application;
}

}  // namespace orvix::axhelper::testing
