#include "arguments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "host_text.h"

namespace orvix::services {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

TEST(Arguments, HostNumberReadings) {
  EXPECT_EQ(NumberToUint32(-1), 4294967295u);
  EXPECT_EQ(NumberToUint32(4294967296.0 + 41), 41u);
  EXPECT_EQ(NumberToUint32(9.99), 9u);
  EXPECT_EQ(NumberToUint32(kNaN), 0u);
  EXPECT_EQ(NumberToUint32(-kInf), 0u);
  EXPECT_EQ(NumberToInt64(-2.7), -2);
  EXPECT_EQ(NumberToInt64(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(NumberToInt64(kInf), 0);
  EXPECT_EQ(CaretCount(-3), 0);
  EXPECT_EQ(CaretCount(10.9), 10);
}

TEST(Arguments, FnUsageTypeAcceptsOnlyTheFourIntegers) {
  for (double ok : {0.0, 1.0, 2.0, 3.0, -0.0})
    EXPECT_EQ(FnUsageTypeArgument(ok), static_cast<std::int32_t>(ok)) << ok;
  for (double bad : {4.0, -1.0, 1.5, 2.9999, kNaN, kInf, -kInf, 1e10})
    EXPECT_EQ(FnUsageTypeArgument(bad), std::nullopt) << bad;
}

TEST(Arguments, DuckLevelAndRampAreNarrowedThenClamped) {
  struct Case {
    double level;
    std::optional<float> expected;
  };
  for (const auto& c : {Case{0.2, 0.2f}, Case{5, 1.0f}, Case{-1, 0.0f}, Case{kInf, std::nullopt},
                        Case{kNaN, std::nullopt}, Case{1e39, std::nullopt},
                        Case{-1e39, std::nullopt}, Case{3.4e38, 1.0f}})
    EXPECT_EQ(DuckLevelArgument(c.level), c.expected) << c.level;

  EXPECT_EQ(DuckRampArgument(std::nullopt), 0.0f);
  EXPECT_EQ(DuckRampArgument(9), 1.0f);
  EXPECT_EQ(DuckRampArgument(0.25), 0.25f);
  EXPECT_EQ(DuckRampArgument(-3), 0.0f);
  EXPECT_EQ(DuckRampArgument(kNaN), 0.0f);
  EXPECT_EQ(DuckRampArgument(kInf), 0.0f);
  EXPECT_EQ(DuckRampArgument(1e39), 0.0f);
}

TEST(Arguments, UnduckDeviceIds) {
  EXPECT_EQ(UnduckDeviceIdArgument(41), 41u);
  EXPECT_EQ(UnduckDeviceIdArgument(4294967295.0), 4294967295u);
  for (double bad : {0.0, -0.0, -41.0, 41.5, 4294967296.0, kNaN, kInf})
    EXPECT_EQ(UnduckDeviceIdArgument(bad), std::nullopt) << bad;
}

TEST(HostText, InvalidTextIsEmptyAndValidTextEndsAtNul) {
  EXPECT_EQ(HostText("caf\xC3\xA9 \xF0\x9F\x98\x80"), "caf\xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(HostText(std::string("ab\0cd", 5)), "ab");
  // A high surrogate on its own, as a range read that cut a pair hands it over.
  EXPECT_EQ(HostText("a\xED\xA0\xBD"), "");
  EXPECT_EQ(HostText("\xC0\xAF"), "");          // overlong
  EXPECT_EQ(HostText("\xF4\x90\x80\x80"), "");  // above U+10FFFF
  EXPECT_EQ(HostText("\xE2\x82"), "");          // cut short
  EXPECT_EQ(HostTextFromUtf16(u"a\xD83D"), "");
  EXPECT_EQ(HostTextFromUtf16(u"\xDE00z"), "");
  EXPECT_EQ(HostTextFromUtf16(u"\xD83D\xDE00!"), "\xF0\x9F\x98\x80!");
}

}  // namespace
}  // namespace orvix::services
