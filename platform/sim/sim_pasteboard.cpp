#include "sim/sim_pasteboard.h"

#include <nlohmann/json.hpp>

#include "orvix/common/base64.h"

namespace orvix::sim {

namespace {

// One type of an item: {"type": T, "text": "..."} or {"type": T, "base64": "..."}.
bool parseType(const nlohmann::json& j, pb::PasteboardItem& item, std::string& why) {
  if (!j.is_object() || !j.contains("type") || !j["type"].is_string()) {
    why = "a type entry needs a \"type\" string";
    return false;
  }
  const std::string type = j["type"].get<std::string>();
  if (j.contains("text") && j["text"].is_string()) {
    item.setString(type, j["text"].get<std::string>());
    return true;
  }
  if (j.contains("base64") && j["base64"].is_string()) {
    auto bytes = base64Decode(j["base64"].get<std::string>());
    if (!bytes) {
      why = "\"" + type + "\": base64 is not valid";
      return false;
    }
    item.setData(type, pb::Bytes(bytes->begin(), bytes->end()));
    return true;
  }
  why = "\"" + type + "\" needs \"text\" or \"base64\"";
  return false;
}

}  // namespace

std::vector<std::string> SimPasteboard::load(const nlohmann::json& section) {
  std::vector<std::string> warnings;
  if (section.is_null()) return warnings;
  std::lock_guard lock(mutex_);
  if (seeded_) return warnings;
  seeded_ = true;
  if (!section.is_object()) {
    warnings.push_back("pasteboard: expected an object; left empty");
    return warnings;
  }
  if (section.contains("changeCount")) {
    if (section["changeCount"].is_number_integer()) {
      changeCount_ = section["changeCount"].get<std::int64_t>();
    } else {
      warnings.push_back("pasteboard: changeCount must be an integer; 0 used");
    }
  }
  if (!section.contains("items")) return warnings;
  if (!section["items"].is_array()) {
    warnings.push_back("pasteboard: items must be a list");
    return warnings;
  }
  for (std::size_t i = 0; i < section["items"].size(); ++i) {
    const auto& entry = section["items"][i];
    const std::string where = "pasteboard items[" + std::to_string(i) + "]";
    if (!entry.is_array()) {
      warnings.push_back(where + ": an item must be a list of types; skipped");
      continue;
    }
    pb::PasteboardItem item;
    for (const auto& type : entry) {
      std::string why;
      if (!parseType(type, item, why)) warnings.push_back(where + ": " + why + "; type skipped");
    }
    items_.push_back(std::move(item));
  }
  return warnings;
}

std::int64_t SimPasteboard::changeCount() {
  std::lock_guard lock(mutex_);
  return changeCount_;
}

std::vector<pb::PasteboardItem> SimPasteboard::items() {
  std::lock_guard lock(mutex_);
  return items_;
}

std::int64_t SimPasteboard::clearContents() {
  std::lock_guard lock(mutex_);
  items_.clear();
  return ++changeCount_;
}

std::int64_t SimPasteboard::prepareForNewContents(bool currentHostOnly) {
  std::lock_guard lock(mutex_);
  preparations_.push_back(currentHostOnly);
  items_.clear();
  return ++changeCount_;
}

std::vector<bool> SimPasteboard::preparations() {
  std::lock_guard lock(mutex_);
  return preparations_;
}

bool SimPasteboard::writeItems(const std::vector<pb::PasteboardItem>& items) {
  std::lock_guard lock(mutex_);
  items_.insert(items_.end(), items.begin(), items.end());
  return true;
}

void SimPasteboard::copyText(std::string_view text) {
  pb::PasteboardItem item;
  item.setString(pb::kPasteboardTypeString, text);
  std::lock_guard lock(mutex_);
  items_.assign(1, std::move(item));
  ++changeCount_;
}

}  // namespace orvix::sim
