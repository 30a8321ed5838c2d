// Builders for stand-in desktops used by the observer's tests and benchmark.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ax_read.h"
#include "sim/sim_accessibility.h"
#include "sim/sim_desktop.h"
#include "sim/sim_workspace.h"

namespace orvix::observer::testing {

using nlohmann::json;

inline json slackCell(const std::string& id, const std::string& name, bool speaking) {
  json overlay = {{"AXRole", "AXGroup"},
                  {"AXDOMClassList", speaking ? json::array({"overlay", "overlay--active_speaker"})
                                              : json::array({"overlay"})}};
  return {{"AXRole", "AXGroup"},
          {"AXDOMIdentifier", "huddle-grid-gridcell-" + id},
          {"children", json::array({{{"AXRole", "AXStaticText"}, {"AXValue", name}}, overlay})}};
}

inline json micButton(const std::string& description) {
  return {{"AXRole", "AXButton"}, {"AXDescription", description}};
}

// A Slack application whose one window holds a web area with the given grid cells and, when
// `micLabel` is set, a microphone button with that description.
inline json slackApp(int pid, const std::vector<json>& cells,
                     const std::optional<std::string>& micLabel = std::nullopt,
                     const std::string& title = "Huddle with Ana - Slack") {
  json grid = {{"AXRole", "AXGroup"}, {"children", cells}};
  json page = {{"AXRole", "AXWebArea"}, {"children", json::array({grid})}};
  if (micLabel) page["children"].push_back(micButton(*micLabel));
  json window = {{"AXRole", "AXWindow"}, {"AXTitle", title}, {"children", json::array({page})}};
  return {{"pid", pid},
          {"bundleId", "com.tinyspeck.slackmacgap"},
          {"name", "Slack"},
          {"windows", json::array({window})}};
}

// A desktop with one application (pid 7) whose one window holds `content`; `window` is that
// window's element.
struct OneWindow {
  sim::SimDesktop desktop;
  ax::Element window;
  explicit OneWindow(const json& content, const std::string& title = "") {
    json w = {{"AXRole", "AXWindow"}, {"children", json::array({content})}};
    if (!title.empty()) w["AXTitle"] = title;
    desktop.load({{"applications", json::array({{{"pid", 7}, {"windows", json::array({w})}}})}});
    window = axWindows(desktop.accessibility().createApplication(7)).at(0);
  }
};

inline json desktopWith(const std::vector<json>& apps) {
  return {{"trusted", true}, {"applications", apps}};
}

}  // namespace orvix::observer::testing

namespace orvix::observer::testing {

// A Google Meet tile: anchor (class "oZRSLe") with the name, optional controls and the speaking
// marker (class "kssMZb") on a deeper node.
inline json meetTile(const std::string& name, bool speaking,
                     const std::vector<std::string>& controls = {},
                     const std::vector<std::string>& extraClasses = {}) {
  json children = json::array();
  for (const auto& c : controls)
    children.push_back({{"AXRole", "AXButton"}, {"AXDescription", c}});
  children.push_back({{"AXRole", "AXStaticText"}, {"AXValue", name}});
  json classes = json::array({"tile-inner"});
  for (const auto& c : extraClasses)
    classes.push_back(c);
  if (speaking) classes.push_back("kssMZb");
  children.push_back({{"AXRole", "AXGroup"}, {"AXDOMClassList", classes}});
  return {{"AXRole", "AXGroup"},
          {"AXDOMClassList", json::array({"oZRSLe", "tile"})},
          {"children", children}};
}

inline json meetApp(int pid, const std::vector<json>& tiles,
                    const std::optional<std::string>& micLabel = std::nullopt,
                    const std::string& title = "Meet - abc-defg-hij",
                    const std::string& bundleId = "com.google.Chrome") {
  json page = {{"AXRole", "AXWebArea"},
               {"AXDOMClassList", json::array({"meet-page"})},
               {"children", json::array({{{"AXRole", "AXGroup"}, {"children", tiles}}})}};
  if (micLabel) page["children"].push_back(micButton(*micLabel));
  json window = {{"AXRole", "AXWindow"}, {"AXTitle", title}, {"children", json::array({page})}};
  return {{"pid", pid}, {"bundleId", bundleId}, {"windows", json::array({window})}};
}

}  // namespace orvix::observer::testing
