// The general pasteboard, modelled on NSPasteboard: a change count that moves whenever the
// pasteboard changes owner, and a list of items, each holding its data in one or more types
// (uniform type identifiers such as "public.utf8-plain-text"), in the order of preference.
//
// As on the platform, writing is two steps: clearContents() takes ownership (and moves the change
// count), then writeItems() adds items; writes without a clearContents() first add to what is
// there and leave the count alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvix::pb {

// NSPasteboardTypeString.
inline constexpr std::string_view kPasteboardTypeString = "public.utf8-plain-text";

using Bytes = std::vector<std::uint8_t>;

// One pasteboard item (NSPasteboardItem): its types in order of preference, each with its data.
struct PasteboardItem {
  std::vector<std::pair<std::string, Bytes>> types;

  // The data of `type`, or nullopt when the item does not hold it (dataForType:).
  std::optional<Bytes> dataForType(std::string_view type) const;
  // The data of `type` as UTF-8 text (stringForType:).
  std::optional<std::string> stringForType(std::string_view type) const;
  // Sets or replaces the data of `type` (setData:forType:, setString:forType:).
  void setData(std::string_view type, Bytes data);
  void setString(std::string_view type, std::string_view text);

  friend bool operator==(const PasteboardItem&, const PasteboardItem&) = default;
};

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;

  // changeCount
  virtual std::int64_t changeCount() = 0;
  // pasteboardItems, each with all its types and their data, in pasteboard order.
  virtual std::vector<PasteboardItem> items() = 0;
  // clearContents: empties the pasteboard and takes ownership; answers the new change count.
  virtual std::int64_t clearContents() = 0;
  // writeObjects: appends the items; false when the pasteboard refused them (nothing written).
  virtual bool writeItems(const std::vector<PasteboardItem>& items) = 0;

  // stringForType: on the pasteboard: the first item holding `type`, as text.
  std::optional<std::string> stringForType(std::string_view type);
  // Writes one item holding `text` as `type` (setString:forType: right after clearContents).
  bool setString(std::string_view text, std::string_view type);
};

}  // namespace orvix::pb
