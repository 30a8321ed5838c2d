// Telling the user's own Meet tile apart: controls only one's own tile shows ("Reframe",
// "Backgrounds and effects") against controls only other people's tiles show.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orvix::observer {

struct SelfTileBox {
  std::optional<std::string> name;     // the user's own display name, once identified
  std::set<std::string> checkedNames;  // names already judged, not judged again
};

bool isMeetSelfControl(std::string_view description);
// True: an own-tile control; false: a control of someone else's tile; absent: says nothing.
std::optional<bool> meetTileControlVerdict(std::string_view description);

using SelfTileRecheck = std::function<std::optional<bool>(const std::string& name)>;

void updateSelfTile(SelfTileBox& box, bool searched, const std::vector<std::string>& names,
                    const std::map<std::string, bool>& firstPass, const SelfTileRecheck& recheck);

// The name to report now, or absent when nothing new is to be said.
std::optional<std::string> nextSelfTileReport(const std::optional<std::string>& last,
                                              const std::optional<std::string>& current);

}  // namespace orvix::observer
