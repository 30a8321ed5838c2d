#include "orvix/common/text.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace orvix {
namespace {

const std::string kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
const std::string kFrance = "\U0001F1EB\U0001F1F7";
const std::string kGermany = "\U0001F1E9\U0001F1EA";
const std::string kEAcute = "e\u0301";  // e + combining acute accent
const std::string kFffd = "\uFFFD";

// Ill-formed UTF-8 and the text it is read as: one U+FFFD per maximal invalid subsequence.
const struct {
  std::string bytes;
  std::string readAs;
} kIllFormed[] = {
    {"a\xFF"
     "b",
     "a" + kFffd + "b"},
    {"\xE2\x82", kFffd},                                  // truncated 3-byte sequence
    {"\xF0\x9F\x98", kFffd},                              // truncated 4-byte sequence
    {"\xE2\x82z", kFffd + "z"},                           // truncated, then ASCII
    {"\xC0\xAF", kFffd + kFffd},                          // overlong encoding
    {"\xED\xA0\x80", kFffd + kFffd + kFffd},              // encoded surrogate
    {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
    {"\x80\x80", kFffd + kFffd},                          // stray continuation bytes
};

TEST(Text, Utf16RoundTrip) {
  const std::string samples[] = {"", "ascii", "caf\u00E9", "\u4E2D\u6587", "\U0001F600!", kFamily};
  for (const auto& s : samples) {
    const std::u16string u16 = toUtf16(s);
    EXPECT_EQ(u16.size(), utf16Length(s)) << s;
    EXPECT_EQ(toUtf8(u16), s);
  }
  EXPECT_EQ(toUtf16("\U0001F600"), u"\U0001F600");
  EXPECT_EQ(utf16Length("\U0001F600"), 2u);
}

TEST(Text, IllFormedUtf8ReadsAsReplacementCharacters) {
  for (const auto& c : kIllFormed) {
    EXPECT_EQ(toUtf16(c.bytes), toUtf16(c.readAs));
    EXPECT_EQ(utf16Length(c.bytes), utf16Length(c.readAs));
    EXPECT_EQ(graphemeCount(c.bytes), graphemeCount(c.readAs));
    EXPECT_EQ(graphemePrefix(c.bytes, 100), c.readAs);
    EXPECT_EQ(graphemeSuffix(c.bytes, 100), c.readAs);
    EXPECT_EQ(toLowerFull(c.bytes), toLowerFull(c.readAs));
    EXPECT_EQ(trimWhitespaceAndNewlines(" " + c.bytes + " "), c.readAs);
  }
}

TEST(Text, LoneSurrogatesBecomeReplacementCharacters) {
  const std::u16string lead(1, u'\xD83D');
  const std::u16string trail(1, u'\xDE00');
  EXPECT_EQ(toUtf8(u"a" + lead + u"b"), "a" + kFffd + "b");
  EXPECT_EQ(toUtf8(trail + lead), kFffd + kFffd);  // reversed pair
  EXPECT_EQ(toUtf8(u"x" + lead), "x" + kFffd);     // lead at the very end
  EXPECT_EQ(toUtf8(lead + trail), "\U0001F600");
}

TEST(Text, GraphemeCount) {
  const struct {
    std::string text;
    std::size_t count;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"\r\n", 1},
      {"a\r\nb\n\r", 5},
      {kEAcute, 1},
      {kFamily, 1},
      {kFrance, 1},
      {kFrance + kGermany, 2},
      {"\U0001F44D\U0001F3FD", 1},  // thumbs up + skin tone modifier
      {"\u1100\u1161\u11A8", 1},    // Hangul syllable from conjoining jamo
      {"a" + kEAcute + kFamily, 3},
      {"\u0301", 1},  // a lone combining mark is its own cluster
  };
  for (const auto& c : cases)
    EXPECT_EQ(graphemeCount(c.text), c.count) << c.text;
}

TEST(Text, GraphemePrefixAndSuffix) {
  const std::string text = "a" + kEAcute + kFrance + kFamily + "z";
  EXPECT_EQ(graphemePrefix(text, 0), "");
  EXPECT_EQ(graphemePrefix(text, 2), "a" + kEAcute);
  EXPECT_EQ(graphemePrefix(text, 4), "a" + kEAcute + kFrance + kFamily);
  EXPECT_EQ(graphemePrefix(text, 5), text);
  EXPECT_EQ(graphemePrefix(text, 99), text);
  EXPECT_EQ(graphemeSuffix(text, 0), "");
  EXPECT_EQ(graphemeSuffix(text, 2), kFamily + "z");
  EXPECT_EQ(graphemeSuffix(text, 3), kFrance + kFamily + "z");
  EXPECT_EQ(graphemeSuffix(text, 99), text);
  EXPECT_EQ(graphemePrefix("", 3), "");
  EXPECT_EQ(graphemeSuffix("", 3), "");
  // CR LF is one cluster on the ASCII path as well.
  EXPECT_EQ(graphemePrefix("a\r\nb", 2), "a\r\n");
  EXPECT_EQ(graphemeSuffix("a\r\nb", 2), "\r\nb");
  EXPECT_EQ(graphemeSuffix("a\r\n", 1), "\r\n");
}

TEST(Text, PrefixAndSuffixPartitionEveryText) {
  const std::string samples[] = {"plain ascii\r\nline",
                                 "a" + kEAcute + kFrance + kGermany + kFamily + "\r\n" + kEAcute,
                                 "x\xFF" + kEAcute + "\xE2\x82"};
  for (const auto& s : samples) {
    const std::string whole = graphemePrefix(s, SIZE_MAX);
    const std::size_t count = graphemeCount(s);
    for (std::size_t k = 0; k <= count; ++k) {
      const std::string head = graphemePrefix(s, k);
      const std::string tail = graphemeSuffix(s, count - k);
      EXPECT_EQ(graphemeCount(head), k);
      EXPECT_EQ(head + tail, whole) << "k=" << k;
    }
  }
}

TEST(Text, GraphemesFromManyThreads) {
  const std::string text = kEAcute + kFamily + kFrance + "abc";
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (graphemeCount(text) != 6 || graphemeSuffix(text, 3) != "abc") ++failures[t];
      }
    });
  }
  for (auto& th : threads)
    th.join();
  for (int f : failures)
    EXPECT_EQ(f, 0);
}

TEST(Text, ToLowerFull) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"Hello, WORLD 42", "hello, world 42"},
      {"\u00C0B",
       "\u00E0"
       "b"},
      {"\u0130", "i\u0307"},             // dotted capital I, root locale
      {"I", "i"},                        // no Turkic dotless i in the root locale
      {"\u0391\u03A3", "\u03B1\u03C2"},  // final sigma
      {"\u03A3\u0391", "\u03C3\u03B1"},  // non-final sigma
      {"\u1E9E", "\u00DF"},              // capital sharp s
      {"\u0414\u041E\u041C", "\u0434\u043E\u043C"},
      {"A\xFF", "a" + kFffd},
  };
  for (const auto& c : cases)
    EXPECT_EQ(toLowerFull(c.in), c.out) << c.in;
}

TEST(Text, IsLetterCodePoint) {
  const struct {
    char32_t c;
    bool letter;
  } cases[] = {
      {U'a', true},      {U'Z', true},        {U'0', false},   {U' ', false},
      {U'_', false},     {U'@', false},       {U'[', false},   {U'`', false},
      {0x00E9, true},    {0x00AA, true},      {0x02B0, true},  {0x0301, true},   // Lo, Lm, Mn
      {0x0903, true},    {0x20DD, true},      {0x4E2D, true},  {0x0660, false},  // Mc, Me
      {0x00A0, false},   {0x1F600, false},    {0xFFFD, false}, {0xD800, false},
      {0x110000, false}, {0xFFFFFFFF, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isLetterCodePoint(c.c), c.letter) << std::hex << static_cast<std::uint32_t>(c.c);
  }
}

TEST(Text, ContainsLetter) {
  EXPECT_FALSE(containsLetter(""));
  EXPECT_FALSE(containsLetter("123 !? \t"));
  EXPECT_FALSE(containsLetter("\u0661\u0662 \U0001F600 \xFF"));
  EXPECT_TRUE(containsLetter("12a"));
  EXPECT_TRUE(containsLetter("42 \u4E2D"));
  EXPECT_TRUE(containsLetter("1\u0301"));  // a mark counts
}

TEST(Text, TrimWhitespaceAndNewlines) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\n\tx\r\n", "x"},
      {"\u00A0\u3000x y\u2028\u0085\u2029", "x y"},
      {"\u2003\u00A0", ""},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero width space is not White_Space
      {"\x1F"
       "a\x1C",
       "\x1F"
       "a\x1C"},                 // neither are the ASCII separators
      {"a\u00A0b", "a\u00A0b"},  // interior white space is kept
  };
  for (const auto& c : cases)
    EXPECT_EQ(trimWhitespaceAndNewlines(c.in), c.out) << c.in;
}

TEST(Text, ToNfcComposes) {
  EXPECT_EQ(toNfc("Cafe\xCC\x81"), "Caf\xC3\xA9");  // e + combining acute
  EXPECT_EQ(toNfc("Caf\xC3\xA9"), "Caf\xC3\xA9");   // already composed
  EXPECT_EQ(toNfc("A\xCC\x8A"
                  "B"),
            "\xC3\x85"
            "B");  // A + ring above
  EXPECT_EQ(toNfc("plain"), "plain");
  EXPECT_EQ(toNfc("\xFF"), "\xEF\xBF\xBD");  // ill-formed byte
}

TEST(Text, SplitOnWhitespace) {
  using V = std::vector<std::string>;
  EXPECT_EQ(splitOnWhitespace(""), V{});
  EXPECT_EQ(splitOnWhitespace(" \t\n "), V{});
  EXPECT_EQ(splitOnWhitespace("  USB  Mic\t(2) "), (V{"USB", "Mic", "(2)"}));
  // No-break space, ideographic space and line separator split too.
  EXPECT_EQ(splitOnWhitespace("a\xC2\xA0"
                              "b\xE3\x80\x80"
                              "c\xE2\x80\xA8"
                              "d"),
            (V{"a", "b", "c", "d"}));
  // Zero-width space is not white space.
  EXPECT_EQ(splitOnWhitespace("a\xE2\x80\x8B"
                              "b"),
            (V{"a\xE2\x80\x8B"
               "b"}));
}

TEST(Wtf8, KeepsUnpairedSurrogatesThroughARoundTrip) {
  const std::u16string cases[] = {u"plain",
                                  u"\U0001F600",
                                  std::u16string(1, u'\xDC00') + u"x",
                                  u"x" + std::u16string(1, u'\xD83D'),
                                  std::u16string(1, u'\xDBFF') + u"\u00e9",
                                  std::u16string({u'\xDE00', u'\xD83D'})};
  for (const std::u16string& units : cases) {
    EXPECT_EQ(fromWtf8(toWtf8(units)), units);
  }
  EXPECT_EQ(toWtf8(u"a\U0001F600"), toUtf8(u"a\U0001F600"));
  EXPECT_EQ(toWtf8(std::u16string(1, u'\xD83D')), "\xED\xA0\xBD");
  // Ill-formed bytes still read as U+FFFD; a cut three-byte sequence is not a surrogate.
  EXPECT_EQ(fromWtf8("\xED\xA0"), toUtf16("\xED\xA0"));
  EXPECT_EQ(fromWtf8("\xFFz"), u"\uFFFDz");
}

TEST(Wtf8, Utf16SubstringMatchesSlicingTheWholeText) {
  const std::string text =
      "a\xF0\x9F\x98\x80"
      "b\xCC\x81\xFF"
      "c";  // a U+1F600 b U+0301 FFFD c
  const std::u16string units = toUtf16(text);
  const auto size = static_cast<std::int64_t>(units.size());
  for (std::int64_t start = 0; start <= size; ++start) {
    for (std::int64_t length = 0; start + length <= size; ++length) {
      EXPECT_EQ(utf16SubstringAsWtf8(text, start, length),
                toWtf8(std::u16string_view(units).substr(start, length)))
          << start << "+" << length;
    }
  }
  for (auto [start, length] : {std::pair<std::int64_t, std::int64_t>{size + 1, 0},
                               {0, size + 1},
                               {-1, 1},
                               {1, -1},
                               {2, INT64_MAX}})
    EXPECT_EQ(utf16SubstringAsWtf8(text, start, length), std::nullopt) << start << "+" << length;
}

// The window found locally matches the one read off a full segmentation, at every offset,
// including inside surrogate pairs, flag pairs, joined emoji, CR LF and Hangul syllables.
TEST(Text, GraphemeWindowMatchesFullSegmentation) {
  const std::u16string texts[] = {
      u"",
      u"abc",
      u"\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7x\U0001F1FA",  // DE FR x + a lone indicator
      u"a\U0001F468\u200D\U0001F469\u200D\U0001F467b",
      u"e\u0301\u0302\r\n\u1100\u1161\u11A8!",
      std::u16string(1, u'\xDC00') + u"z" + std::u16string(1, u'\xD800')};
  for (const std::u16string& text : texts) {
    const std::vector<std::size_t> b = graphemeBoundaries(text);
    for (std::size_t from = 0; from <= text.size() + 1; ++from) {
      for (std::size_t to = from; to <= text.size() + 1; ++to) {
        for (std::size_t n : {0u, 1u, 2u, 9u}) {
          const std::size_t f = std::min(from, text.size()), t = std::min(to, text.size());
          const auto p = std::upper_bound(b.begin(), b.end(), f) - 1 - b.begin();
          const auto q = std::lower_bound(b.begin(), b.end(), t) - b.begin();
          const auto last = static_cast<std::ptrdiff_t>(b.size()) - 1;
          const GraphemeWindow w = graphemeWindow(text, from, to, n, n);
          const auto k = static_cast<std::ptrdiff_t>(n);
          EXPECT_EQ(w.start, b[std::max<std::ptrdiff_t>(p - k, 0)]);
          EXPECT_EQ(w.spanStart, b[p]) << toUtf8(text) << "|" << from << " " << to << " " << n;
          EXPECT_EQ(w.spanEnd, b[q]);
          EXPECT_EQ(w.end, b[std::min(q + k, last)]) << from << " " << to << " " << n;
        }
      }
    }
  }
}

TEST(TextTest, IsValidUtf8IsStrict) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},  // é € 😀
      {"\xc0\xaf", false},                             // overlong "/"
      {"\xe0\x80\xaf", false},                         // overlong, three bytes
      {"\xed\xa0\x80", false},                         // surrogate
      {"\xf4\x90\x80\x80", false},                     // above U+10FFFF
      {"\xe2\x82", false},                             // cut short
      {"\x80", false},                                 // lone continuation
      {"\xf8\x88\x80\x80\x80", false},                 // five bytes
  };
  for (const auto& c : cases)
    EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << c.bytes.size();
}

}  // namespace
}  // namespace orvix
