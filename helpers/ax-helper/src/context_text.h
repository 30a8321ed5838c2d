// The text pieces of the context and caret replies: safe UTF-16 slicing, character-bounded text,
// the caret section, the text around a selection and the field section. Pure functions over
// strings; the readers that fetch the strings live elsewhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvix::axhelper {

// The UTF-16 units [from, to) of `units` as UTF-8, cut safely: `from` clamped to [0, size], `to` to
// at most size (an end below the start gives empty text); an orphaned low surrogate at the start
// and an orphaned high surrogate at the end are dropped; any other lone surrogate becomes U+FFFD.
std::string utf16Slice(std::u16string_view units, std::int64_t from, std::int64_t to);

// "<cut>:<before64>:<after64>:<ends64>", where ends is the first character of `selection`
// followed by its last one (the same one twice for a one-character selection; empty when nothing
// is selected). Base64 of UTF-8, standard alphabet with padding.
std::string caretSection(std::string_view before, std::string_view after, bool cut,
                         std::string_view selection = {});

// The caret section cut from a whole value around the selection (location, length) in UTF-16
// units: 400 units before, 40 after. Empty when the location is outside the value.
std::string caretSectionFromValue(std::string_view value, std::int64_t location,
                                  std::int64_t length);
std::string caretSectionFromValue(std::u16string_view units, std::int64_t location,
                                  std::int64_t length);

// Up to 1000 characters before the selection followed by up to 1000 after it (the selection left
// out), at most 2000 characters. The selection comes in UTF-16 units and is mapped onto
// characters: the characters wholly before its start, and those from the first one that starts at
// or after its end.
std::string surroundingText(std::string_view value, std::int64_t location, std::int64_t length);
std::string surroundingText(std::u16string_view units, std::int64_t location, std::int64_t length);

// "multi" for a text area, "single" for a text field, combo box or search field, else empty.
std::string_view fieldKind(std::string_view role, std::string_view subrole);

// A label candidate trimmed of white space and line breaks at both ends and cut to 512
// characters; empty when nothing is left.
std::string fieldLabel(std::string_view candidate);

// "<kind>:<base64 of the label>".
std::string fieldSection(std::string_view kind, std::string_view label);

}  // namespace orvix::axhelper
