#include "context_text.h"

#include <algorithm>
#include <vector>

#include "ax_read.h"
#include "orvix/common/base64.h"
#include "orvix/common/text.h"
#include "protocol.h"

namespace orvix::axhelper {

namespace {

bool isHighSurrogate(char16_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool isLowSurrogate(char16_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

}  // namespace

std::string utf16Slice(std::u16string_view units, std::int64_t from, std::int64_t to) {
  const auto size = static_cast<std::int64_t>(units.size());
  from = std::clamp<std::int64_t>(from, 0, size);
  to = std::min(to, size);
  if (to <= from) return {};
  std::u16string_view slice =
      units.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
  if (!slice.empty() && isLowSurrogate(slice.front())) slice.remove_prefix(1);
  if (!slice.empty() && isHighSurrogate(slice.back())) slice.remove_suffix(1);
  return toUtf8(slice);
}

std::string caretSection(std::string_view before, std::string_view after, bool cut,
                         std::string_view selection) {
  std::string ends;
  if (!selection.empty()) ends = graphemePrefix(selection, 1) + graphemeSuffix(selection, 1);
  std::string section = cut ? "1:" : "0:";
  section += base64Encode(before);
  section += ':';
  section += base64Encode(after);
  section += ':';
  section += base64Encode(ends);
  return section;
}

std::string caretSectionFromValue(std::u16string_view units, std::int64_t location,
                                  std::int64_t length) {
  const auto count = static_cast<std::int64_t>(units.size());
  if (location < 0 || location > count) return {};
  const std::int64_t end = std::min(location + std::max<std::int64_t>(length, 0), count);
  return caretSection(utf16Slice(units, location - TEXT_BEFORE_CARET_READ, location),
                      utf16Slice(units, end, end + TEXT_AFTER_CARET_READ),
                      location > TEXT_BEFORE_CARET_READ, utf16Slice(units, location, end));
}

std::string caretSectionFromValue(std::string_view value, std::int64_t location,
                                  std::int64_t length) {
  return caretSectionFromValue(toUtf16(value), location, length);
}

std::string surroundingText(std::u16string_view units, std::int64_t location, std::int64_t length) {
  const auto unitCount = static_cast<std::int64_t>(units.size());
  const std::int64_t start = std::clamp<std::int64_t>(location, 0, unitCount);
  const std::int64_t end =
      std::clamp<std::int64_t>(start + std::max<std::int64_t>(length, 0), start, unitCount);
  // The characters wholly before the start, and those from the first one starting at or after
  // the end; only this neighbourhood of the value is segmented.
  const GraphemeWindow w =
      graphemeWindow(units, static_cast<std::size_t>(start), static_cast<std::size_t>(end),
                     SURROUND_SIDE, SURROUND_SIDE);
  return bounded(toUtf8(units.substr(w.start, w.spanStart - w.start)) +
                     toUtf8(units.substr(w.spanEnd, w.end - w.spanEnd)),
                 TEXT_MAX);
}

std::string surroundingText(std::string_view value, std::int64_t location, std::int64_t length) {
  return surroundingText(toUtf16(value), location, length);
}

std::string_view fieldKind(std::string_view role, std::string_view subrole) {
  if (role == "AXTextArea") return "multi";
  if (role == "AXTextField" || role == "AXComboBox" || subrole == "AXSearchField") return "single";
  return {};
}

std::string fieldLabel(std::string_view candidate) {
  return bounded(trimWhitespaceAndNewlines(candidate), FIELD_LABEL_MAX);
}

std::string fieldSection(std::string_view kind, std::string_view label) {
  std::string section(kind);
  section += ':';
  section += base64Encode(label);
  return section;
}

}  // namespace orvix::axhelper
