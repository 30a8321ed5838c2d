#include "self_tile.h"

namespace orvix::observer {

bool isMeetSelfControl(std::string_view description) {
  return description == "Backgrounds and effects" || description == "Reframe";
}

std::optional<bool> meetTileControlVerdict(std::string_view description) {
  if (isMeetSelfControl(description)) return true;
  if (description.starts_with("Pin ") && description.ends_with(" to your main screen"))
    return false;
  if (description.starts_with("You can't remotely mute ")) return false;
  if (description == "You can't unmute someone else") return false;
  return std::nullopt;
}

void updateSelfTile(SelfTileBox& box, bool searched, const std::vector<std::string>& names,
                    const std::map<std::string, bool>& firstPass, const SelfTileRecheck& recheck) {
  for (const auto& name : names) {
    std::optional<bool> verdict;
    if (searched) {
      // Every tile was already judged by this poll's walk.
      auto it = firstPass.find(name);
      if (it == firstPass.end()) continue;
      verdict = it->second;
    } else {
      // An own name is known: only names never judged get an extra walk.
      if (box.checkedNames.count(name)) continue;
      verdict = recheck(name);
      if (!verdict) continue;
    }
    box.checkedNames.insert(name);
    if (*verdict) box.name = name;
  }
}

std::optional<std::string> nextSelfTileReport(const std::optional<std::string>& last,
                                              const std::optional<std::string>& current) {
  if (!current || last == current) return std::nullopt;
  return current;
}

}  // namespace orvix::observer
