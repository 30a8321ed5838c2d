#include "context_text.h"

#include <gtest/gtest.h>

#include "ax_read.h"
#include "orvix/common/base64.h"
#include "orvix/common/text.h"

namespace orvix::axhelper {
namespace {

const std::string kEmoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
const std::string kMathA = "\xF0\x9D\x90\x80";  // U+1D400
const std::string kEAcute = "e\xCC\x81";        // e + combining acute: one character

std::string b64(std::string_view s) {
  return base64Encode(s);
}

TEST(ContextText, Utf16SliceCutsSafely) {
  const std::u16string units = toUtf16("ab" + kEmoji + "c");  // a b D83D DE00 c
  const struct {
    std::int64_t from, to;
    std::string expected;
  } cases[] = {
      {0, 5, "ab" + kEmoji + "c"},
      {-10, 2, "ab"},
      {3, 5, "c"},   // starts on a low surrogate
      {0, 3, "ab"},  // ends on a high surrogate
      {2, 4, kEmoji},
      {4, 2, ""},
      {0, 99, "ab" + kEmoji + "c"},
      {9, 12, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(utf16Slice(units, c.from, c.to), c.expected) << c.from;
  // A lone surrogate inside the slice is replaced, not dropped.
  const std::u16string lone = {u'a', 0xD800, u'b'};
  EXPECT_EQ(utf16Slice(lone, 0, 3),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(ContextText, CaretSectionFromValue) {
  const std::string text400(400, 'x');
  const struct {
    std::string value;
    std::int64_t location, length;
    std::string expected;
  } cases[] = {
      // Caret at 0: nothing before, no ends, so the section ends with a bare colon.
      {"hello world", 0, 0, "0::" + b64("hello world") + ":"},
      {text400 + "y", 400, 0, "0:" + b64(text400) + ":" + b64("y") + ":"},
      {"y" + text400 + "z", 401, 0, "1:" + b64(text400) + ":" + b64("z") + ":"},
      // A 400-unit cut starting inside an emoji drops its low half.
      {kEmoji + std::string(399, 'x'), 401, 0, "1:" + b64(std::string(399, 'x')) + "::"},
      // A 40-unit cut ending inside an emoji drops its high half.
      {std::string(39, 'x') + kEmoji, 0, 0, "0::" + b64(std::string(39, 'x')) + ":"},
      // One selected character twice; emoji ends stay whole.
      {"abc", 1, 1, "0:" + b64("a") + ":" + b64("c") + ":" + b64("bb")},
      {kEmoji + "ab" + kMathA, 0, 6, "0:::" + b64(kEmoji + kMathA)},
      {"abc", 4, 0, ""},
      {"abc", -1, 0, ""},
      {"abc", 2, 99, "0:" + b64("ab") + "::" + b64("cc")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(caretSectionFromValue(c.value, c.location, c.length), c.expected)
        << c.location << " in a value of " << c.value.size() << " bytes";
  }
}

TEST(ContextText, SurroundingTextCountsCharactersAroundTheSelection) {
  const std::string before(3000, 'b');
  const std::string after(3000, 'a');
  EXPECT_EQ(surroundingText(before + "SEL" + after, 3000, 3),
            std::string(1000, 'b') + std::string(1000, 'a'));
  // The selection is given in UTF-16 units: characters made of several units before it must not
  // shift the cut (here the caret sits right after "x", after two emoji and a combining mark).
  const std::string value = kEmoji + kEmoji + kEAcute + "x|tail";
  const auto caret = static_cast<std::int64_t>(utf16Length(kEmoji + kEmoji + kEAcute + "x"));
  EXPECT_EQ(surroundingText(value, caret, 1), kEmoji + kEmoji + kEAcute + "x" + "tail");
  EXPECT_EQ(surroundingText(value, 0, 0), value);
  EXPECT_EQ(surroundingText(value, 999, 0), value);
  EXPECT_EQ(graphemeCount(surroundingText(std::string(5000, 'q'), 2500, 0)), 2000u);
}

TEST(ContextText, FieldSection) {
  EXPECT_EQ(fieldKind("AXTextArea", ""), "multi");
  EXPECT_EQ(fieldKind("AXTextField", ""), "single");
  EXPECT_EQ(fieldKind("AXComboBox", ""), "single");
  EXPECT_EQ(fieldKind("AXGroup", "AXSearchField"), "single");
  EXPECT_EQ(fieldKind("AXStaticText", ""), "");
  EXPECT_EQ(fieldSection("multi", fieldLabel("  Message \n")), "multi:" + b64("Message"));
  EXPECT_EQ(fieldSection("single", ""), "single:");
  EXPECT_EQ(fieldLabel(" \t\n"), "");
  EXPECT_EQ(graphemeCount(fieldLabel(std::string(600, 'l'))), 512u);
  EXPECT_EQ(bounded(kEAcute + kEAcute + "x", 2), kEAcute + kEAcute);
}

}  // namespace
}  // namespace orvix::axhelper
