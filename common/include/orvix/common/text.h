#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvix {

// Unicode text helpers. Every function accepts arbitrary bytes: each ill-formed UTF-8 sequence
// (maximal invalid subpart) is read as one U+FFFD, and strings returned are always valid UTF-8.

// True when the bytes are well-formed UTF-8 (no surrogates, no over-long forms).
bool isValidUtf8(std::string_view bytes);

// UTF-8 -> UTF-16.
std::u16string toUtf16(std::string_view utf8);
// UTF-16 -> UTF-8; unpaired surrogates become U+FFFD.
std::string toUtf8(std::u16string_view utf16);

// Generalised UTF-8: UTF-8 in which an unpaired surrogate is kept as its own three-byte sequence
// (0xED 0xA0..0xBF 0x80..0xBF) instead of becoming U+FFFD, so that text cut out of a UTF-16
// string in the middle of a surrogate pair keeps the orphaned half for the reader to deal with.
// fromWtf8 reads such sequences back as single units; everything else as toUtf16 does.
std::string toWtf8(std::u16string_view utf16);
std::u16string fromWtf8(std::string_view wtf8);

// The UTF-16 units [start, start + length) of toUtf16(utf8), as generalised UTF-8 (a surrogate
// pair cut by either end keeps its half), decoding only the text up to the end of the range; none
// when the range does not lie within the text.
std::optional<std::string> utf16SubstringAsWtf8(std::string_view utf8, std::int64_t start,
                                                std::int64_t length);

// Number of UTF-16 code units toUtf16(utf8) would produce, without building it.
std::size_t utf16Length(std::string_view utf8);

// Number of extended grapheme clusters (user-perceived characters), root locale rules.
std::size_t graphemeCount(std::string_view utf8);
// The first n grapheme clusters (the whole string when it has n or fewer).
std::string graphemePrefix(std::string_view utf8, std::size_t n);
// The last n grapheme clusters (the whole string when it has n or fewer).
std::string graphemeSuffix(std::string_view utf8, std::size_t n);

// The UTF-16 offsets of the extended grapheme cluster boundaries of utf16: 0, then the end of each
// cluster (n + 1 offsets for n clusters, the last being utf16.size()). Empty text gives {0}.
std::vector<std::size_t> graphemeBoundaries(std::u16string_view utf16);

// Grapheme cluster boundaries around the span [from, to) of utf16 (both clamped to the text, `to`
// to at least `from`), found without segmenting the rest of the text: spanStart is the last
// boundary at or before `from`, spanEnd the first at or after `to`; start lies `back` boundaries
// before spanStart (or at 0), end `ahead` boundaries after spanEnd (or at the end).
struct GraphemeWindow {
  std::size_t start = 0, spanStart = 0, spanEnd = 0, end = 0;
};
GraphemeWindow graphemeWindow(std::u16string_view utf16, std::size_t from, std::size_t to,
                              std::size_t back, std::size_t ahead);

// Full Unicode lower-casing with root-locale rules (may change the length, e.g. U+0130 becomes
// "i" + U+0307; a final capital sigma becomes U+03C2).
std::string toLowerFull(std::string_view utf8);

// True for code points whose general category is a letter (L*) or a mark (M*).
bool isLetterCodePoint(char32_t c);
// True when any code point of utf8 satisfies isLetterCodePoint.
bool containsLetter(std::string_view utf8);

// Removes every leading and trailing code point with the Unicode White_Space property (spaces,
// tabs, CR, LF, U+0085, U+00A0, U+2028, U+3000, ...).
std::string trimWhitespaceAndNewlines(std::string_view utf8);

// Unicode canonical composition (NFC): "e" + U+0301 becomes U+00E9.
std::string toNfc(std::string_view utf8);

// The pieces between runs of White_Space code points, without empty pieces: "  a \u3000 b " gives
// {"a", "b"}.
std::vector<std::string> splitOnWhitespace(std::string_view utf8);

}  // namespace orvix
