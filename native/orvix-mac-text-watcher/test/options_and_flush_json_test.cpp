// The options parser (over JSON, as the fuzzer drives it) and the flush JSON's escaping.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "flush_json.h"
#include "json_option_value.h"

namespace orvix::textwatch {
namespace {

using nlohmann::json;

OptionsError parse(const char* document, WatchOptions& out) {
  const json doc = json::parse(document);
  return ParseWatchOptions(&doc, out);
}

TEST(WatchOptions, ArgumentErrors) {
  WatchOptions options;
  EXPECT_EQ(ParseWatchOptions(nullptr, options), OptionsError::kNotAnObject);
  for (const char* document : {"5", "\"text\"", "null", "true"})
    EXPECT_EQ(parse(document, options), OptionsError::kNotAnObject) << document;
  for (const char* document : {"{}", R"({"emit": "text"})", R"({"emit": null})", "[]"})
    EXPECT_EQ(parse(document, options), OptionsError::kEmitNotAFunction) << document;
  EXPECT_STREQ(OptionsErrorMessage(OptionsError::kNotAnObject),
               "startFocusedTextWatch requires an options object");
  EXPECT_STREQ(OptionsErrorMessage(OptionsError::kEmitNotAFunction),
               "options.emit must be a function");
}

TEST(WatchOptions, DefaultsAndPid) {
  struct Case {
    const char* fields;
    double idleMs, deadlineMs;
    std::int32_t pid;
  };
  const Case cases[] = {
      {"", 1500, 60000, 0},
      {R"("idleMs": "200", "deadlineMs": null)", 1500, 60000, 0},
      {R"("idleMs": 20.5, "deadlineMs": -3)", 20.5, -3, 0},
      {R"("pid": 0)", 1500, 60000, 0},
      {R"("pid": -1)", 1500, 60000, 0},
      {R"("pid": 1.5e10)", 1500, 60000, 0},
      {R"("pid": "123")", 1500, 60000, 0},
      {R"("pid": 0.5)", 1500, 60000, 0},
      {R"("pid": 123.9)", 1500, 60000, 123},
      {R"("pid": 2147483647)", 1500, 60000, 2147483647},
      {R"("pid": 2147483648)", 1500, 60000, 0},
  };
  for (const Case& c : cases) {
    std::string document =
        std::string(R"({"emit": {"$function": true})") + (*c.fields ? ", " : "") + c.fields + "}";
    WatchOptions options;
    ASSERT_EQ(parse(document.c_str(), options), OptionsError::kNone) << document;
    EXPECT_EQ(options.idleMs, c.idleMs) << document;
    EXPECT_EQ(options.deadlineMs, c.deadlineMs) << document;
    EXPECT_EQ(options.pid, c.pid) << document;
  }
  EXPECT_EQ(PidFromNumber(std::nan("")), 0);
}

TEST(FlushJson, EscapesByteByByte) {
  // Quote, backslash, tab, bell, an accented letter; then every other special byte.
  EXPECT_EQ(EscapeFlushText("a\"b\\c\td\ae\xC3\xA9"), "a\\\"b\\\\c\\td\\u0007e\xC3\xA9");
  EXPECT_EQ(EscapeFlushText(std::string("\n\r\b\f\x1f\x7f\xff", 7) + std::string(1, '\0')),
            "\\n\\r\\u0008\\u000c\\u001f\x7f\xff\\u0000");
  EXPECT_EQ(BuildFlushJson("idle", "say \"hi\""), R"({"reason":"idle","text":"say \"hi\""})");
}

TEST(FlushJson, ValidJsonForEveryByteBelow0x80) {
  std::string text;
  for (int byte = 0; byte < 0x80; ++byte)
    text += static_cast<char>(byte);
  text += "é 😀";
  const json parsed = json::parse(BuildFlushJson("deadline", text));
  EXPECT_EQ(parsed, json({{"reason", "deadline"}, {"text", text}}));
  EXPECT_EQ(parsed.begin().key(), "reason");
}

}  // namespace
}  // namespace orvix::textwatch
