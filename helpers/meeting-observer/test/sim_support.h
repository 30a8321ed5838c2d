// Builders for stand-in desktops used by the observer's tests and benchmark.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

inline json desktopWith(const std::vector<json>& apps) {
  return {{"trusted", true}, {"applications", apps}};
}

}  // namespace orvix::observer::testing
