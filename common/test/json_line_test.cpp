#include "orvix/common/json_line.h"

#include <gtest/gtest.h>

#include "orvix/common/base64.h"

namespace orvix {
namespace {

TEST(JsonLine, CompactSerialisationKeepsUtf8) {
  const nlohmann::json value = {
      {"name", "Zoë 😀"}, {"list", {1, 2.5, nullptr, true}}, {"nested", {{"k", "line\nbreak"}}}};
  EXPECT_EQ(compactJson(value),
            "{\"list\":[1,2.5,null,true],\"name\":\"Zoë 😀\",\"nested\":{\"k\":\"line\\nbreak\"}}");
}

TEST(JsonLine, LineIsBase64OfCompactJson) {
  const nlohmann::json value = {{"type", "event"}, {"id", 7}, {"text", "a\nb"}};
  const std::string line = jsonLine(value);
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
  const auto decoded = base64Decode(line);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, compactJson(value));
  EXPECT_EQ(nlohmann::json::parse(*decoded), value);
}

TEST(JsonLine, InvalidUtf8YieldsEmptyStrings) {
  const nlohmann::json value = {{"ok", "fine"}, {"bad", "a\xFF"}};
  EXPECT_EQ(compactJson(value), "");
  EXPECT_EQ(jsonLine(value), "");
}

}  // namespace
}  // namespace orvix
