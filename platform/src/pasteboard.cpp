#include "orvix/platform/pasteboard.h"

#include <algorithm>

namespace orvix::pb {

std::optional<Bytes> PasteboardItem::dataForType(std::string_view type) const {
  for (const auto& [name, data] : types) {
    if (name == type) return data;
  }
  return std::nullopt;
}

std::optional<std::string> PasteboardItem::stringForType(std::string_view type) const {
  auto data = dataForType(type);
  if (!data) return std::nullopt;
  return std::string(data->begin(), data->end());
}

void PasteboardItem::setData(std::string_view type, Bytes data) {
  auto it =
      std::find_if(types.begin(), types.end(), [&](const auto& t) { return t.first == type; });
  if (it != types.end()) {
    it->second = std::move(data);
  } else {
    types.emplace_back(std::string(type), std::move(data));
  }
}

void PasteboardItem::setString(std::string_view type, std::string_view text) {
  setData(type, Bytes(text.begin(), text.end()));
}

std::optional<std::string> Pasteboard::stringForType(std::string_view type) {
  for (const auto& item : items()) {
    if (auto text = item.stringForType(type)) return text;
  }
  return std::nullopt;
}

bool Pasteboard::setString(std::string_view text, std::string_view type) {
  PasteboardItem item;
  item.setString(type, text);
  return writeItems({std::move(item)});
}

}  // namespace orvix::pb
