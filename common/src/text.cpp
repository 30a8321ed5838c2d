#include "orvix/common/text.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace orvix {
namespace {

constexpr char kReplacementUtf8[] = "\xEF\xBF\xBD";

const std::uint8_t* bytesOf(std::string_view s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

bool isAscii(std::string_view s) {
  const std::uint8_t* p = bytesOf(s);
  std::size_t i = 0;
  const std::size_t n = s.size();
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (word & 0x8080808080808080ULL) return false;
  }
  for (; i < n; ++i) {
    if (p[i] & 0x80) return false;
  }
  return true;
}

// Copies s, replacing each maximal ill-formed subsequence with U+FFFD.
std::string sanitizeUtf8(std::string_view s) {
  const std::uint8_t* p = bytesOf(s);
  const std::size_t n = s.size();
  std::string out;
  out.reserve(n + 8);
  std::size_t i = 0;
  while (i < n) {
    const std::size_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) {
      out.append(kReplacementUtf8, 3);
    } else {
      out.append(s.data() + start, i - start);
    }
  }
  return out;
}

// A view of the input that is guaranteed to be well-formed UTF-8: the input itself when it
// already is, otherwise a sanitized copy owned by this object.
class ValidUtf8 {
 public:
  explicit ValidUtf8(std::string_view s) : view_(s) {
    if (!isValidUtf8(s)) {
      storage_ = sanitizeUtf8(s);
      view_ = storage_;
    }
  }
  ValidUtf8(const ValidUtf8&) = delete;
  ValidUtf8& operator=(const ValidUtf8&) = delete;

  std::string_view view() const { return view_; }

 private:
  std::string storage_;
  std::string_view view_;
};

void appendUtf8(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  std::size_t len = 0;
  U8_APPEND_UNSAFE(buf, len, c);
  out.append(buf, len);
}

inline bool isAsciiWhiteSpace(std::uint8_t b) {
  return b == ' ' || (b >= 0x09 && b <= 0x0D);
}

// ---- Grapheme clusters ----------------------------------------------------------------------

// Returns this thread's character break iterator, or nullptr if ICU could not create one (e.g.
// missing data). Each thread clones a shared prototype once: break iterators are not thread-safe
// and creating one from rules per call is expensive.
icu::BreakIterator* characterBreaker() {
  static std::mutex prototypeMutex;
  // Intentionally leaked so threads still running during static destruction can clone it.
  static icu::BreakIterator* const prototype = [] {
    UErrorCode status = U_ZERO_ERROR;
    icu::BreakIterator* bi =
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status);
    if (U_FAILURE(status)) {
      delete bi;
      return static_cast<icu::BreakIterator*>(nullptr);
    }
    return bi;
  }();
  thread_local std::unique_ptr<icu::BreakIterator> local;
  if (!local && prototype != nullptr) {
    std::lock_guard<std::mutex> lock(prototypeMutex);
    local.reset(prototype->clone());
  }
  return local.get();
}

// Points the thread's break iterator at well-formed UTF-8 text; boundaries are byte offsets.
class GraphemeBreaks {
 public:
  explicit GraphemeBreaks(std::string_view valid) : breaker_(characterBreaker()) {
    if (breaker_ == nullptr) return;
    UErrorCode status = U_ZERO_ERROR;
    utext_openUTF8(&text_, valid.data(), static_cast<std::int64_t>(valid.size()), &status);
    if (U_SUCCESS(status)) breaker_->setText(&text_, status);
    if (U_FAILURE(status)) breaker_ = nullptr;
  }
  ~GraphemeBreaks() { utext_close(&text_); }
  GraphemeBreaks(const GraphemeBreaks&) = delete;
  GraphemeBreaks& operator=(const GraphemeBreaks&) = delete;

  // nullptr when ICU is unusable; callers then fall back to one cluster per code point.
  icu::BreakIterator* get() const { return breaker_; }

 private:
  UText text_ = UTEXT_INITIALIZER;
  icu::BreakIterator* breaker_;
};

// In ASCII text every character is its own cluster except CR LF, which forms one.
inline std::size_t asciiClusterLength(std::string_view s, std::size_t i) {
  return s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
}

// Byte offset just past the first n clusters of valid UTF-8.
std::size_t prefixEnd(std::string_view valid, std::size_t n) {
  if (isAscii(valid)) {
    std::size_t i = 0;
    for (; n > 0 && i < valid.size(); --n)
      i += asciiClusterLength(valid, i);
    return i;
  }
  GraphemeBreaks breaks(valid);
  if (icu::BreakIterator* bi = breaks.get()) {
    std::int32_t pos = bi->first();
    for (; n > 0; --n) {
      const std::int32_t next = bi->next();
      if (next == icu::BreakIterator::DONE) break;
      pos = next;
    }
    return static_cast<std::size_t>(pos);
  }
  std::size_t i = 0;
  for (; n > 0 && i < valid.size(); --n)
    U8_FWD_1_UNSAFE(valid.data(), i);
  return i;
}

// Byte offset where the last n clusters of valid UTF-8 begin.
std::size_t suffixStart(std::string_view valid, std::size_t n) {
  if (isAscii(valid)) {
    std::size_t i = valid.size();
    for (; n > 0 && i > 0; --n) {
      i -= i >= 2 && valid[i - 2] == '\r' && valid[i - 1] == '\n' ? 2 : 1;
    }
    return i;
  }
  GraphemeBreaks breaks(valid);
  if (icu::BreakIterator* bi = breaks.get()) {
    std::int32_t pos = bi->last();
    for (; n > 0; --n) {
      const std::int32_t prev = bi->previous();
      if (prev == icu::BreakIterator::DONE) break;
      pos = prev;
    }
    return static_cast<std::size_t>(pos);
  }
  std::size_t i = valid.size();
  for (; n > 0 && i > 0; --n)
    U8_BACK_1_UNSAFE(valid.data(), i);
  return i;
}

}  // namespace

bool isValidUtf8(std::string_view s) {
  const std::uint8_t* p = bytesOf(s);
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

std::vector<std::size_t> graphemeBoundaries(std::u16string_view utf16) {
  std::vector<std::size_t> bounds{0};
  if (utf16.empty()) return bounds;
  icu::BreakIterator* bi = characterBreaker();
  UText text = UTEXT_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  if (bi != nullptr) {
    utext_openUChars(&text, reinterpret_cast<const UChar*>(utf16.data()),
                     static_cast<std::int64_t>(utf16.size()), &status);
    if (U_SUCCESS(status)) bi->setText(&text, status);
  }
  if (bi != nullptr && U_SUCCESS(status)) {
    bi->first();
    for (std::int32_t next = bi->next(); next != icu::BreakIterator::DONE; next = bi->next())
      bounds.push_back(static_cast<std::size_t>(next));
  } else {
    // Without ICU: one cluster per code point.
    std::size_t i = 0;
    while (i < utf16.size()) {
      U16_FWD_1_UNSAFE(utf16.data(), i);
      bounds.push_back(std::min(i, utf16.size()));
    }
  }
  utext_close(&text);
  return bounds;
}

namespace {

// UTF-8 -> UTF-16. With `surrogateSequences`, a three-byte sequence encoding a surrogate reads as
// that single unit (generalised UTF-8); otherwise it is ill-formed like any other.
std::u16string decodeUtf8(std::string_view utf8, bool surrogateSequences) {
  const std::uint8_t* p = bytesOf(utf8);
  const std::size_t n = utf8.size();
  std::u16string out;
  out.reserve(n);  // never more UTF-16 units than UTF-8 bytes
  std::size_t i = 0;
  while (i < n) {
    if (surrogateSequences && p[i] == 0xED && i + 2 < n && (p[i + 1] & 0xE0) == 0xA0 &&
        (p[i + 2] & 0xC0) == 0x80) {
      out.push_back(static_cast<char16_t>(0xD000 | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F)));
      i += 3;
      continue;
    }
    UChar32 c;
    U8_NEXT_OR_FFFD(p, i, n, c);
    if (c <= 0xFFFF) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      out.push_back(static_cast<char16_t>(U16_LEAD(c)));
      out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
  }
  return out;
}

// UTF-16 -> UTF-8. An unpaired surrogate becomes U+FFFD, or with `keepSurrogates` its own
// three-byte sequence.
std::string encodeUtf8(std::u16string_view utf16, bool keepSurrogates) {
  const char16_t* p = utf16.data();
  const std::size_t n = utf16.size();
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    UChar32 c;
    U16_NEXT(p, i, n, c);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (U_IS_SURROGATE(c) && keepSurrogates) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      appendUtf8(out, U_IS_SURROGATE(c) ? 0xFFFD : c);
    }
  }
  return out;
}

}  // namespace

std::u16string toUtf16(std::string_view utf8) {
  return decodeUtf8(utf8, false);
}
std::u16string fromWtf8(std::string_view wtf8) {
  return decodeUtf8(wtf8, true);
}
std::string toUtf8(std::u16string_view utf16) {
  return encodeUtf8(utf16, false);
}
std::string toWtf8(std::u16string_view utf16) {
  return encodeUtf8(utf16, true);
}

GraphemeWindow graphemeWindow(std::u16string_view utf16, std::size_t from, std::size_t to,
                              std::size_t back, std::size_t ahead) {
  const std::size_t size = utf16.size();
  if (size == 0) return {};
  from = std::min(from, size);
  to = std::clamp(to, from, size);
  icu::BreakIterator* bi = size > INT32_MAX ? nullptr : characterBreaker();
  UText text = UTEXT_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  if (bi != nullptr) {
    utext_openUChars(&text, reinterpret_cast<const UChar*>(utf16.data()),
                     static_cast<std::int64_t>(size), &status);
    if (U_SUCCESS(status)) bi->setText(&text, status);
  }
  GraphemeWindow w;
  if (bi != nullptr && U_SUCCESS(status)) {
    // ICU moves an offset inside a surrogate pair to the pair's start before looking for a
    // boundary; offsets are moved to a code point edge here first (down for the span's start, up
    // for its end), so that a boundary at that edge counts.
    const auto insidePair = [&](std::size_t o) {
      return o > 0 && o < size && U16_IS_TRAIL(utf16[o]) && U16_IS_LEAD(utf16[o - 1]);
    };
    auto o = static_cast<std::int32_t>(insidePair(from) ? from - 1 : from);
    std::int32_t pos = bi->isBoundary(o) ? o : bi->preceding(o);
    if (pos == icu::BreakIterator::DONE) pos = 0;
    w.spanStart = static_cast<std::size_t>(pos);
    for (std::size_t i = 0; i < back && pos > 0; ++i)
      pos = bi->previous();
    w.start = static_cast<std::size_t>(std::max(pos, 0));
    o = static_cast<std::int32_t>(insidePair(to) ? to + 1 : to);
    pos = bi->isBoundary(o) ? o : bi->following(o);
    if (pos == icu::BreakIterator::DONE) pos = static_cast<std::int32_t>(size);
    w.spanEnd = static_cast<std::size_t>(pos);
    for (std::size_t i = 0; i < ahead && static_cast<std::size_t>(pos) < size; ++i)
      pos = bi->next();
    w.end = pos == icu::BreakIterator::DONE ? size : static_cast<std::size_t>(pos);
  } else {
    const std::vector<std::size_t> bounds = graphemeBoundaries(utf16);
    const auto p = std::upper_bound(bounds.begin(), bounds.end(), from) - 1;
    const auto q = std::lower_bound(bounds.begin(), bounds.end(), to);
    w = {*(p - std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(back), p - bounds.begin())), *p,
         *q,
         *(q + std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(ahead), bounds.end() - 1 - q))};
  }
  utext_close(&text);
  return w;
}

std::optional<std::string> utf16SubstringAsWtf8(std::string_view utf8, std::int64_t start,
                                                std::int64_t length) {
  if (start < 0 || length < 0 || length > INT64_MAX - start) return std::nullopt;
  const std::int64_t end = start + length;
  const std::uint8_t* p = bytesOf(utf8);
  const std::size_t n = utf8.size();
  std::u16string slice;
  std::int64_t unit = 0;  // UTF-16 offset of the code point at byte i
  std::size_t i = 0;
  while (i < n && unit < end) {
    UChar32 c;
    if (p[i] < 0x80) {
      c = p[i++];
    } else {
      U8_NEXT_OR_FFFD(p, i, n, c);
    }
    if (c <= 0xFFFF) {
      if (unit >= start) slice.push_back(static_cast<char16_t>(c));
      ++unit;
    } else {
      if (unit >= start) slice.push_back(static_cast<char16_t>(U16_LEAD(c)));
      if (unit + 1 >= start && unit + 1 < end) slice.push_back(static_cast<char16_t>(U16_TRAIL(c)));
      unit += 2;
    }
  }
  if (unit < end) return std::nullopt;
  return toWtf8(slice);
}

std::size_t utf16Length(std::string_view utf8) {
  const std::uint8_t* p = bytesOf(utf8);
  const std::size_t n = utf8.size();
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      ++units;
      continue;
    }
    UChar32 c;
    U8_NEXT_OR_FFFD(p, i, n, c);
    units += U16_LENGTH(c);
  }
  return units;
}

std::size_t graphemeCount(std::string_view utf8) {
  if (isAscii(utf8)) {
    std::size_t count = utf8.size();
    for (std::size_t i = 0; i + 1 < utf8.size(); ++i) {
      if (utf8[i] == '\r' && utf8[i + 1] == '\n') --count;
    }
    return count;
  }
  const ValidUtf8 valid(utf8);
  GraphemeBreaks breaks(valid.view());
  std::size_t count = 0;
  if (icu::BreakIterator* bi = breaks.get()) {
    bi->first();
    while (bi->next() != icu::BreakIterator::DONE)
      ++count;
    return count;
  }
  const std::string_view v = valid.view();
  for (std::size_t i = 0; i < v.size(); ++count)
    U8_FWD_1_UNSAFE(v.data(), i);
  return count;
}

std::string graphemePrefix(std::string_view utf8, std::size_t n) {
  if (n == 0) return {};
  const ValidUtf8 valid(utf8);
  const std::string_view v = valid.view();
  return std::string(v.substr(0, prefixEnd(v, n)));
}

std::string graphemeSuffix(std::string_view utf8, std::size_t n) {
  if (n == 0) return {};
  const ValidUtf8 valid(utf8);
  const std::string_view v = valid.view();
  return std::string(v.substr(suffixStart(v, n)));
}

std::string toLowerFull(std::string_view utf8) {
  if (isAscii(utf8)) {
    std::string out(utf8);
    for (char& ch : out) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + ('a' - 'A'));
    }
    return out;
  }

  const ValidUtf8 valid(utf8);
  std::string_view rest = valid.view();
  std::string out;
  out.reserve(rest.size());
  icu::StringByteSink<std::string> sink(&out);
  // ICU lengths are int32_t; split huge inputs at code point boundaries.
  constexpr std::size_t kMaxPiece = INT32_MAX / 2;
  while (!rest.empty()) {
    std::size_t piece = rest.size();
    if (piece > kMaxPiece) {
      piece = kMaxPiece;
      while (U8_IS_TRAIL(static_cast<std::uint8_t>(rest[piece])))
        --piece;
    }
    UErrorCode status = U_ZERO_ERROR;
    // "" selects the root locale: no Turkic or Lithuanian special cases.
    icu::CaseMap::utf8ToLower("", 0,
                              icu::StringPiece(rest.data(), static_cast<std::int32_t>(piece)), sink,
                              nullptr, status);
    if (U_FAILURE(status)) return std::string(valid.view());
    rest.remove_prefix(piece);
  }
  return out;
}

bool isLetterCodePoint(char32_t c) {
  if (c < 0x80) return static_cast<char32_t>((c | 0x20) - U'a') < 26;
  if (c > 0x10FFFF) return false;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK)) != 0;
}

bool containsLetter(std::string_view utf8) {
  const std::uint8_t* p = bytesOf(utf8);
  const std::size_t n = utf8.size();
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      if (isLetterCodePoint(p[i])) return true;
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT_OR_FFFD(p, i, n, c);
    if (isLetterCodePoint(static_cast<char32_t>(c))) return true;
  }
  return false;
}

std::string trimWhitespaceAndNewlines(std::string_view utf8) {
  const ValidUtf8 valid(utf8);
  const std::string_view v = valid.view();
  const std::uint8_t* p = bytesOf(v);
  const std::size_t n = v.size();

  std::size_t begin = 0;
  while (begin < n) {
    if (p[begin] < 0x80) {
      if (!isAsciiWhiteSpace(p[begin])) break;
      ++begin;
      continue;
    }
    std::size_t next = begin;
    UChar32 c;
    U8_NEXT_UNSAFE(p, next, c);
    if (!u_isUWhiteSpace(c)) break;
    begin = next;
  }

  std::size_t end = n;
  while (end > begin) {
    if (p[end - 1] < 0x80) {
      if (!isAsciiWhiteSpace(p[end - 1])) break;
      --end;
      continue;
    }
    std::size_t prev = end;
    UChar32 c;
    U8_PREV_UNSAFE(p, prev, c);
    if (!u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return std::string(v.substr(begin, end - begin));
}

std::string toNfc(std::string_view utf8) {
  const ValidUtf8 valid(utf8);
  const std::string_view v = valid.view();
  if (isAscii(v)) return std::string(v);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || v.size() > INT32_MAX / 2) return std::string(v);
  std::string out;
  out.reserve(v.size());
  icu::StringByteSink<std::string> sink(&out);
  nfc->normalizeUTF8(0, icu::StringPiece(v.data(), static_cast<std::int32_t>(v.size())), sink,
                     nullptr, status);
  if (U_FAILURE(status)) return std::string(v);
  return out;
}

std::vector<std::string> splitOnWhitespace(std::string_view utf8) {
  const ValidUtf8 valid(utf8);
  const std::string_view v = valid.view();
  const std::uint8_t* p = bytesOf(v);
  const std::size_t n = v.size();
  std::vector<std::string> pieces;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < n) {
    const std::size_t here = i;
    bool space;
    if (p[i] < 0x80) {
      space = isAsciiWhiteSpace(p[i]);
      ++i;
    } else {
      UChar32 c;
      U8_NEXT_UNSAFE(p, i, c);
      space = u_isUWhiteSpace(c);
    }
    if (!space) continue;
    if (here > start) pieces.emplace_back(v.substr(start, here - start));
    start = i;
  }
  if (n > start) pieces.emplace_back(v.substr(start));
  return pieces;
}

}  // namespace orvix
