#include <gtest/gtest.h>

#include "handlers.h"
#include "sim_fixture.h"

namespace orvix::axhelper {
namespace {

using namespace testing;

constexpr int kPid = 9;

// Notes in front, with window "w" titled "Draft" holding `field` (identity "field"), focused.
json notesWith(json field, bool focused = true) {
  json notes = app(kPid, "com.example.notes", "Notes", {window("w", {field}, "Draft")});
  if (focused) notes["AXFocusedUIElement"] = {{"element", "field"}};
  return {{"applications", json::array({notes})}, {"frontmost", kPid}};
}

json textArea(json extra = json::object()) {
  json field = {{"id", "field"}, {"AXRole", "AXTextArea"}, {"AXValue", "Hello world"}};
  field.update(extra);
  return field;
}

json passwordField() {
  return {{"id", "field"},
          {"AXRole", "AXTextField"},
          {"AXSubrole", "AXSecureTextField"},
          {"AXValue", "hunter2-value"},
          {"AXSelectedText", "hunter2-selected"},
          {"AXSelectedTextRange", {{"range", {0, 7}}}},
          {"AXTitle", "hunter2-label"},
          {"AXDescription", "hunter2-label"},
          {"AXPlaceholderValue", "hunter2-label"},
          {"AXPosition", {{"point", {10, 20}}}}};
}

json snapshotOf(const json& doc) {
  Desk desk(doc);
  return json::parse(scribeSnapshot(desk.services));
}

std::string repeated(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i)
    out += piece;
  return out;
}

TEST(ScribeSnapshot, Objects) {
  const json notesApp = {{"app", "Notes"}, {"bundleId", "com.example.notes"}, {"pid", kPid}};
  const auto with = [&](json more) {
    json out = notesApp;
    out.update(more);
    return out;
  };
  const json refused = {{"error", -25211}};
  json untrustedDoc = notesWith(textArea());
  untrustedDoc["applications"][0] = untrusted(untrustedDoc["applications"][0]);
  untrustedDoc["applications"][0]["AXFocusedUIElement"] = refused;
  untrustedDoc["systemWide"] = {{"AXFocusedUIElement", refused}};
  json windowless = notesWith(textArea());
  windowless["applications"][0].erase("AXFocusedWindow");

  struct Case {
    const char* name;
    json doc;
    json expected;
  };
  const std::vector<Case> cases = {
      {"no frontmost application",
       {{"applications", json::array({app(kPid, "com.example.notes", "Notes", {})})}},
       {{"ok", false}}},
      {"application without a focused element", notesWith(textArea(), false),
       with({{"ok", false}, {"windowTitle", "Draft"}})},
      {"untrusted", untrustedDoc, with({{"ok", false}})},
      {"application without name or bundle identifier",
       {{"applications", json::array({{{"pid", kPid}}})}, {"frontmost", kPid}},
       {{"ok", false}, {"app", ""}, {"bundleId", ""}, {"pid", kPid}}},
      {"text area with a selection",
       notesWith(textArea({{"AXSubrole", "AXContentArea"},
                           {"AXPosition", {{"point", {120.9, 340.2}}}},
                           {"AXSelectedTextRange", {{"range", {6, 5}}}},
                           {"AXSelectedText", "world"}})),
       with({{"ok", true},
             {"windowTitle", "Draft"},
             {"role", "AXTextArea"},
             {"elementId", "AXTextArea:AXContentArea:120,340"},
             {"selectionRangeAvailable", true},
             {"secure", false},
             {"editable", true},
             {"value", "Hello world"},
             {"valueLength", 11},
             {"valueTruncated", false},
             {"selStart", 6},
             {"selLen", 5},
             {"selectedText", "world"}})},
      {"no range, no position, no window", windowless,
       with({{"ok", true},
             {"role", "AXTextArea"},
             {"elementId", "AXTextArea::"},
             {"selectionRangeAvailable", false},
             {"secure", false},
             {"editable", true},
             {"value", "Hello world"},
             {"valueLength", 11},
             {"valueTruncated", false},
             {"selStart", 0},
             {"selLen", 0}})},
      {"static text: range of another kind, value not text, no selected text",
       notesWith({{"id", "field"},
                  {"AXRole", "AXStaticText"},
                  {"AXValue", 42},
                  {"AXSelectedTextRange", {{"point", {1, 2}}}},
                  {"AXPosition", {{"point", {-0.5, -3.9}}}}}),
       with({{"ok", true},
             {"windowTitle", "Draft"},
             {"role", "AXStaticText"},
             {"elementId", "AXStaticText::0,-3"},
             {"selectionRangeAvailable", false},
             {"secure", false},
             {"editable", false},
             {"value", ""},
             {"valueLength", 0},
             {"valueTruncated", false},
             {"selStart", 0},
             {"selLen", 0}})},
      {"range without selected text",
       notesWith({{"id", "field"},
                  {"AXRole", "AXComboBox"},
                  {"AXSelectedTextRange", {{"range", {0, 0}}}},
                  {"AXPosition", {{"size", {1, 2}}}}}),
       with({{"ok", true},
             {"windowTitle", "Draft"},
             {"role", "AXComboBox"},
             {"elementId", "AXComboBox::"},
             {"selectionRangeAvailable", true},
             {"secure", false},
             {"editable", true},
             {"value", ""},
             {"valueLength", 0},
             {"valueTruncated", false},
             {"selStart", 0},
             {"selLen", 0},
             {"selectedText", ""}})},
      {"secure field", notesWith(passwordField()),
       with({{"ok", true},
             {"windowTitle", "Draft"},
             {"role", "AXTextField"},
             {"elementId", "AXTextField:AXSecureTextField:10,20"},
             {"selectionRangeAvailable", false},
             {"secure", true}})},
  };
  for (const auto& c : cases)
    EXPECT_EQ(snapshotOf(c.doc), c.expected) << c.name;
}

TEST(ScribeSnapshot, ValueAndSelectionCutTo4000Characters) {
  // Characters are grapheme clusters: each "e" + U+0301 is one character of two UTF-16 units.
  const std::string character = "e\u0301";
  struct Case {
    int characters;
    bool truncated;
  };
  for (const Case c : {Case{4000, false}, Case{4001, true}}) {
    const std::string value = repeated(character, c.characters);
    const json snapshot =
        snapshotOf(notesWith(textArea({{"AXValue", value},
                                       {"AXSelectedText", value},
                                       {"AXSelectedTextRange", {{"range", {0, 1}}}}})));
    EXPECT_EQ(snapshot["value"], repeated(character, 4000)) << c.characters;
    EXPECT_EQ(snapshot["valueLength"], c.characters);
    EXPECT_EQ(snapshot["valueTruncated"], c.truncated);
    EXPECT_EQ(snapshot["selectedText"], repeated(character, 4000)) << c.characters;
  }
}

TEST(ScribeSnapshot, InvalidTextGivesTheFailureObject) {
  // The application's name cannot be written as JSON text.
  json doc = notesWith(textArea());
  doc["applications"][0]["name"] = "bad \xff name";
  Desk desk(doc);
  EXPECT_EQ(scribeSnapshot(desk.services), R"({"ok":false})");
}

// The field's selection as the stand-in holds it after the command.
std::optional<ax::Value> selectionAfter(Desk& desk) {
  return ax::axCopy(*focusedElement(desk.services), "AXSelectedTextRange");
}

TEST(ScribeSelectRange, Arguments) {
  const std::string ok = R"({"ok":true})";
  const std::string badArgs = R"({"ok":false,"reason":"bad-args"})";
  struct Case {
    std::string line;
    std::string reply;
    std::optional<ax::Range> range;  // the selection afterwards; none: left as it was
  };
  const std::vector<Case> cases = {
      {"scribe-select-range 5 0", ok, ax::Range{5, 0}},
      {"scribe-select-range  7   2  ", ok, ax::Range{7, 2}},
      {"scribe-select-range 1 2 3", ok, ax::Range{1, 2}},
      {"scribe-select-range +4 -0", ok, ax::Range{4, 0}},
      {"scribe-select-range 007 9223372036854775807", ok, ax::Range{7, INT64_MAX}},
      {"scribe-select-range 5", badArgs, std::nullopt},
      {"scribe-select-range ", badArgs, std::nullopt},
      {"scribe-select-range a 2", badArgs, std::nullopt},
      {"scribe-select-range -1 2", badArgs, std::nullopt},
      {"scribe-select-range 3 -2", badArgs, std::nullopt},
      {"scribe-select-range 9223372036854775808 0", badArgs, std::nullopt},
      {"scribe-select-range 0 -9223372036854775809", badArgs, std::nullopt},
      {"scribe-select-range 99999999999999999999 1", badArgs, std::nullopt},
      {"scribe-select-range 2x 1", badArgs, std::nullopt},
      {"scribe-select-range 1.5 2", badArgs, std::nullopt},
      {"scribe-select-range + 1", badArgs, std::nullopt},
      {"scribe-select-range +-1 1", badArgs, std::nullopt},
      {"scribe-select-range --1 1", badArgs, std::nullopt},
      {"scribe-select-range 1\t2 3", badArgs, std::nullopt},
  };
  for (const auto& c : cases) {
    Desk desk(notesWith(textArea({{"AXSelectedTextRange", {{"range", {11, 0}}}}})));
    EXPECT_EQ(scribeSelectRange(desk.services, c.line), c.reply) << c.line;
    EXPECT_EQ(selectionAfter(desk), ax::Value(c.range.value_or(ax::Range{11, 0}))) << c.line;
  }
}

TEST(ScribeSelectRange, Refusals) {
  json noFrontmost = notesWith(textArea());
  noFrontmost.erase("frontmost");
  const std::string caretAt5 = "scribe-select-range 5 0";
  struct Case {
    const char* name;
    json doc;
    std::string line;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"no focused element", notesWith(textArea(), false), caretAt5,
       R"({"ok":false,"reason":"no-focus"})"},
      {"no frontmost application", noFrontmost, caretAt5, R"({"ok":false,"reason":"no-focus"})"},
      {"password field", notesWith(passwordField()), caretAt5, R"({"ok":false,"reason":"secure"})"},
      {"the platform refuses",
       notesWith(textArea({{"setErrors", {{"AXSelectedTextRange", -25200}}}})), caretAt5,
       R"({"ok":false,"reason":"set-failed--25200"})"},
      {"the platform refuses with another code",
       notesWith(textArea({{"setErrors", {{"AXSelectedTextRange", -25205}}}})), caretAt5,
       R"({"ok":false,"reason":"set-failed--25205"})"},
      {"bad arguments come before the focus", notesWith(textArea(), false),
       "scribe-select-range x 1", R"({"ok":false,"reason":"bad-args"})"},
  };
  for (const auto& c : cases) {
    Desk desk(c.doc);
    EXPECT_EQ(scribeSelectRange(desk.services, c.line), c.reply) << c.name;
  }
}

TEST(ScribeSelectRange, PasswordSelectionUntouched) {
  Desk desk(notesWith(passwordField()));
  scribeSelectRange(desk.services, "scribe-select-range 2 3");
  EXPECT_EQ(selectionAfter(desk), ax::Value(ax::Range{0, 7}));
}

TEST(Scribe, SecureFieldNeverAppearsInAReply) {
  // The password field sits in a page, so the web-area readings pass over it too.
  json area = {{"id", "page"},
               {"AXRole", "AXWebArea"},
               {"AXSelectedTextRange", {{"range", {0, 4}}}},
               {"AXFocusedUIElement", {{"element", "field"}}},
               {"children", json::array({{{"AXRole", "AXStaticText"}, {"AXValue", "Sign in"}},
                                         passwordField()})}};
  json doc = notesWith(area);
  doc["applications"][0]["AXFocusedUIElement"] = {{"element", "field"}};
  Desk desk(doc);
  std::int64_t counter = 0;
  const auto webArea = findWebArea(*focusedOrMainWindow(desk.application(kPid)), 0, counter);
  ASSERT_TRUE(webArea);
  const WebAreaTexts texts = webAreaTexts(*webArea);
  for (const std::string& reply :
       {scribeSnapshot(desk.services), scribeSelectRange(desk.services, "scribe-select-range 0 3"),
        probeWebArea(desk.services), texts.selected, texts.surrounding}) {
    EXPECT_EQ(reply.find("hunter2"), std::string::npos) << reply;
  }
  EXPECT_EQ(texts.surrounding, "Sign in");
}

}  // namespace
}  // namespace orvix::axhelper
