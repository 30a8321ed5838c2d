// The "context", "context-clip" and "caret" readings over stand-in desktops.
#include <gtest/gtest.h>

#include "context_text.h"
#include "handlers.h"
#include "orvix/common/base64.h"
#include "orvix/common/text.h"
#include "sim_fixture.h"

namespace orvix::axhelper {
namespace {

using namespace testing;

constexpr int kPid = 7;
const std::string kEmoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
const std::string kEAcute = "e\xCC\x81";        // e + combining acute: one character

// One editor whose focused element is `field` inside a window titled "Draft".
json editorDesktop(json field, json extraWindowChildren = json::array()) {
  field["id"] = "field";
  json children = json::array({field});
  for (auto& child : extraWindowChildren)
    children.push_back(child);
  json editor = app(kPid, "com.example.editor", "Editor", {window("w", children, "Draft")});
  editor["AXFocusedUIElement"] = {{"element", "field"}};
  return {{"frontmost", kPid}, {"applications", json::array({editor})}};
}

json textArea(const std::string& value, std::int64_t location, std::int64_t length) {
  return {{"AXRole", "AXTextArea"},
          {"AXValue", value},
          {"AXSelectedTextRange", {{"range", {location, length}}}}};
}

// The sections of a context payload, by marker.
struct Sections {
  std::string head, sel, surround, win, purpose, url, field, caret;
};

Sections split(const std::string& payload) {
  Sections s;
  std::string* slots[] = {&s.head,    &s.sel, &s.surround, &s.win,
                          &s.purpose, &s.url, &s.field,    &s.caret};
  const std::string_view markers[] = {SEL, SURROUND, WIN, PURPOSE, PAGEURL, FIELD, CARET};
  std::size_t at = 0;
  for (int i = 0; i < 7; ++i) {
    const std::size_t next = payload.find(markers[i], at);
    EXPECT_NE(next, std::string::npos) << "missing " << markers[i];
    if (next == std::string::npos) return s;
    *slots[i] = payload.substr(at, next - at);
    at = next + markers[i].size();
  }
  s.caret = payload.substr(at);
  return s;
}

Sections contextOf(Desk& desk, bool clip = false) {
  return split(readContext(desk.services, clip).payload);
}

// The caret reply's field and caret sections ("" when the reply has none).
std::string caretReplySection(Desk& desk) {
  const std::string reply = readCaret(desk.services);
  const std::size_t at = reply.find(CARET);
  return at == std::string::npos ? "" : reply.substr(at + CARET.size());
}

std::string section(bool cut, const std::string& before, const std::string& after,
                    const std::string& ends) {
  return std::string(cut ? "1:" : "0:") + base64Encode(before) + ":" + base64Encode(after) + ":" +
         base64Encode(ends);
}

// The ranged caret reads must give what the whole value gives, including every cut rule; with
// AXValue made unreadable they must still answer, so the whole value is never needed.
TEST(Caret, RangedReadsMatchTheWholeValue) {
  const std::string text400 = std::string(399, 'a') + kEmoji;  // 401 units, pair at 399/400
  struct Case {
    const char* name;
    std::string value;
    std::int64_t location, length;
  };
  const std::vector<Case> cases = {
      {"caret at 0", "hello world", 0, 0},
      {"caret at 400", std::string(500, 'x'), 400, 0},
      {"caret at 401", std::string(500, 'y'), 401, 0},
      {"before cut inside a pair", "b" + text400 + "tail", 402, 0},
      {"after cut inside a pair", std::string(39, 'c') + kEmoji + "z", 0, 0},
      {"one selected character", "abcdef", 2, 1},
      {"emoji at both ends of the selection", "x" + kEmoji + "mid" + kEmoji + "y", 1, 7},
      {"selection ending in a combining mark", "go " + kEAcute + "!", 3, 2},
      {"selection past the end", "short", 3, 50},
      {"caret at the end", "end", 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected = caretSectionFromValue(c.value, c.location, c.length);
    ASSERT_FALSE(expected.empty());
    Desk desk(editorDesktop(textArea(c.value, c.location, c.length)));
    EXPECT_EQ(caretReplySection(desk), expected);
    EXPECT_EQ(contextOf(desk).caret, expected);

    json field = textArea(c.value, c.location, c.length);
    field["unsupported"] = {"AXValue"};
    Desk ranged(editorDesktop(field));
    EXPECT_EQ(caretReplySection(ranged), expected);
  }
}

TEST(Caret, WithoutRangedReadsOrLength) {
  const std::string before = "hello ";
  struct Case {
    const char* name;
    json field;
    std::string expected;
  };
  auto field = [](const std::string& value, std::int64_t location, json extra) {
    json f = textArea(value, location, 0);
    f.update(extra);
    return f;
  };
  const std::string big(200000, 'q'), bigger(200001, 'q');
  const std::vector<Case> cases = {
      {"no length: nothing after the caret is read",
       field("hello world", 6, {{"unsupported", {"AXNumberOfCharacters"}}}),
       section(false, before, "", "")},
      {"length read failing",
       field("hello world", 6, {{"AXNumberOfCharacters", {{"error", -25204}}}}),
       section(false, before, "", "")},
      {"ranged reads unsupported, 200000 units: from the value",
       field(big, 1000, {{"unsupported", {"AXStringForRange"}}}),
       section(true, std::string(400, 'q'), std::string(40, 'q'), "")},
      {"ranged reads unsupported, 200001 units: nothing",
       field(bigger, 1000, {{"unsupported", {"AXStringForRange"}}}), ""},
      {"ranged reads and length unsupported: nothing",
       field("hello", 1, {{"unsupported", {"AXStringForRange", "AXNumberOfCharacters"}}}), ""},
      {"length below the caret", field("hello", 4, {{"AXNumberOfCharacters", 2}}), ""},
      {"negative location", field("hello", -1, json::object()), ""},
      {"no range", {{"AXRole", "AXTextArea"}, {"AXValue", "hello"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Desk desk(editorDesktop(c.field));
    EXPECT_EQ(caretReplySection(desk), c.expected);
  }
}

TEST(Caret, Reply) {
  const json field = {{"AXRole", "AXTextArea"},
                      {"AXPlaceholderValue", "  Message  "},
                      {"AXValue", "hi there"},
                      {"AXSelectedTextRange", {{"range", {2, 0}}}}};
  Desk desk(editorDesktop(field));
  EXPECT_EQ(readCaret(desk.services), "Editor\ncom.example.editor\n7\n0" + std::string(FIELD) +
                                          "multi:" + base64Encode("Message") + std::string(CARET) +
                                          section(false, "hi", " there", ""));

  // Nothing frontmost; no focused element; a secure field; an element of another process.
  Desk none(json{{"applications", json::array()}});
  EXPECT_EQ(readCaret(none.services), "\n\n0\n0");

  json unfocused = editorDesktop(field);
  unfocused["applications"][0].erase("AXFocusedUIElement");
  Desk nothingFocused(unfocused);
  EXPECT_EQ(readCaret(nothingFocused.services), "Editor\ncom.example.editor\n7\n0");

  Desk secure(editorDesktop({{"AXRole", "AXTextField"},
                             {"AXSubrole", "AXSecureTextField"},
                             {"AXValue", "hunter2"},
                             {"AXSelectedTextRange", {{"range", {3, 0}}}}}));
  EXPECT_EQ(readCaret(secure.services), "Editor\ncom.example.editor\n7\n1");

  json twoApps = editorDesktop(field);
  twoApps["applications"].push_back(
      app(8, "com.example.panel", "Panel",
          {window("pw", {{{"id", "other"}, {"AXRole", "AXTextField"}, {"AXValue", "x"}}})}));
  twoApps["systemWide"] = {{"AXFocusedUIElement", {{"element", "other"}}}};
  Desk foreign(twoApps);
  EXPECT_EQ(readCaret(foreign.services), "Editor\ncom.example.editor\n7\n0");
}

TEST(Context, FieldReading) {
  // 3000 characters (with emoji and combining marks) on each side of a 3-unit selection.
  std::string left, right;
  for (int i = 0; i < 1000; ++i)
    left += "a" + kEmoji + kEAcute;  // 3 characters, 5 units
  for (int i = 0; i < 1000; ++i)
    right += kEAcute + "bc";
  const std::string value = left + "SEL" + right;
  json field = textArea(value, static_cast<std::int64_t>(utf16Length(left)), 3);
  field["AXSelectedText"] = "SEL";
  field["AXDescription"] = "Body";
  Desk desk(editorDesktop(field));
  const Sections s = contextOf(desk);
  EXPECT_EQ(s.head, "Editor\ncom.example.editor\nDraft");
  EXPECT_EQ(s.sel, "SEL");
  EXPECT_EQ(s.surround, graphemeSuffix(left, 1000) + graphemePrefix(right, 1000));
  EXPECT_EQ(s.win, bounded(value, WINDOW_TEXT_MAX));
  EXPECT_EQ(s.purpose, "AXTextArea");
  EXPECT_EQ(s.url, "");
  EXPECT_EQ(s.field, "multi:" + base64Encode("Body"));
  EXPECT_EQ(s.caret, caretSectionFromValue(value, utf16Length(left), 3));
}

TEST(Context, WindowTextWalk) {
  auto staticText = [](const std::string& v) {
    return json{{"AXRole", "AXStaticText"}, {"AXValue", v}};
  };
  const json emptyField = {{"AXRole", "AXTextField"}, {"AXValue", ""}};

  // The focused element's subtree first; the window's when that is empty.
  json withChildren = emptyField;
  withChildren["children"] = {staticText("inside")};
  Desk own(editorDesktop(withChildren, {staticText("outside")}));
  EXPECT_EQ(contextOf(own).win, "inside");

  // A secure field anywhere in the window is skipped with everything below it, and the walk
  // stops at depth 16 and after 600 elements.
  json secure = {{"AXRole", "AXTextField"},
                 {"AXSubrole", "AXSecureTextField"},
                 {"AXValue", "hunter2"},
                 {"children", {staticText("below the password")}}};
  json many = json::array({staticText("one"), secure, atDepth(staticText("depth 16"), 16),
                           atDepth(staticText("depth 17"), 17)});
  for (int i = 0; i < 700; ++i)
    many.push_back(staticText("n" + std::to_string(i)));
  Desk window(editorDesktop(emptyField, many));
  const std::string win = contextOf(window).win;
  EXPECT_EQ(win.rfind("one\ndepth 16\nn0\n", 0), 0u) << win.substr(0, 40);
  EXPECT_EQ(win.find("hunter2"), std::string::npos);
  EXPECT_EQ(win.find("below"), std::string::npos);
  EXPECT_EQ(win.find("depth 17"), std::string::npos);
  // Window, field, "one", the secure field, the 16 elements down to depth 16 and the 16 groups
  // above the leaf at depth 17: 36 elements, so 564 of the static texts are read.
  EXPECT_NE(win.find("\nn563"), std::string::npos);
  EXPECT_EQ(win.find("n564"), std::string::npos);

  // At most 4000 characters.
  json long_ = json::array();
  for (int i = 0; i < 10; ++i)
    long_.push_back(staticText(std::string(999, 'w')));
  Desk big(editorDesktop(emptyField, long_));
  EXPECT_EQ(graphemeCount(contextOf(big).win), 4000u);
}

TEST(Context, WebAreaFallbackAndPageAddress) {
  std::string page;
  for (int i = 0; i < 30; ++i)
    page += "Paragraph " + std::to_string(i) + " of the page. ";
  const json web = {{"id", "page"},
                    {"AXRole", "AXWebArea"},
                    {"AXURL", {{"url", "https://example.com/a"}}},
                    {"children", {{{"AXRole", "AXStaticText"}, {"AXValue", page}}}}};
  json browser = app(kPid, "com.google.Chrome", "Chrome", {window("w", {web}, "Tab")});
  browser["AXFocusedUIElement"] = {{"element", "page"}};
  Desk desk(json{{"frontmost", kPid}, {"applications", {browser}}});
  const Sections s = contextOf(desk);
  EXPECT_EQ(s.purpose, "AXWebArea");
  EXPECT_EQ(s.win, page);  // the flat walk gives the same text here; it is long enough
  EXPECT_EQ(s.url, "https://example.com/a");

  // Nothing focused: the window text can only come from the web area; the address is found
  // from the window.
  browser.erase("AXFocusedUIElement");
  Desk unfocused(json{{"frontmost", kPid}, {"applications", {browser}}});
  const Sections u = contextOf(unfocused);
  EXPECT_EQ(u.purpose, "");
  EXPECT_EQ(u.field, "");
  EXPECT_EQ(u.win, page);
  EXPECT_EQ(u.url, "https://example.com/a");
}

TEST(Context, SecureAndEmptyCases) {
  const json secure = {{"AXRole", "AXTextField"},     {"AXSubrole", "AXSecureTextField"},
                       {"AXValue", "hunter2"},        {"AXSelectedText", "hunter2"},
                       {"AXDescription", "Password"}, {"AXSelectedTextRange", {{"range", {2, 3}}}}};
  const json web = {{"AXRole", "AXWebArea"}, {"AXURL", {{"url", "https://bank.example"}}}};
  Desk desk(editorDesktop(secure, {web}));
  const std::string payload = readContext(desk.services, true).payload;
  EXPECT_EQ(payload, "Editor\ncom.example.editor\nDraft" + std::string(SEL) +
                         std::string(SURROUND) + std::string(WIN) + std::string(PURPOSE) +
                         "secure" + std::string(PAGEURL) + std::string(FIELD) + std::string(CARET));
  EXPECT_TRUE(desk.desktop.eventPosting().posted().empty());

  Desk none(json{{"applications", json::array()}});
  const ContextReading empty = readContext(none.services, false);
  EXPECT_EQ(empty.payload, "\n\n" + std::string(SEL) + std::string(SURROUND) + std::string(WIN) +
                               std::string(PURPOSE) + std::string(PAGEURL) + std::string(FIELD) +
                               std::string(CARET));

  json locked = editorDesktop(textArea("text", 1, 0));
  locked["applications"][0] = untrusted(locked["applications"][0]);
  locked["applications"][0]["AXFocusedUIElement"] = {{"error", -25211}};
  Desk refused(locked);
  EXPECT_EQ(readContext(refused.services, false).payload,
            "Editor\ncom.example.editor\n" + empty.payload.substr(2));
}

TEST(Context, Diagnostics) {
  json field = textArea("hello world", 5, 0);
  field["AXSelectedText"] = "";
  Desk desk(editorDesktop(field));
  desk.services.axDebug = true;
  EXPECT_EQ(readContext(desk.services, false).diagnostics,
            "app=Editor pid=7 trusted=true focusedWindowErr=0 focusedElemErr=0 role=AXTextArea "
            "titleLen=5 winTextLen=11 selLen=0 surrLen=11 caretLen=" +
                std::to_string(caretSectionFromValue("hello world", 5, 0).size()));

  json locked = editorDesktop(field);
  locked["applications"][0] = untrusted(locked["applications"][0]);
  locked["applications"][0]["AXFocusedUIElement"] = {{"error", -25211}};
  locked["systemWide"] = {{"AXFocusedUIElement", {{"error", -25211}}}};
  locked["trusted"] = false;
  Desk refused(locked);
  refused.services.axDebug = true;
  EXPECT_EQ(readContext(refused.services, false).diagnostics,
            "app=Editor pid=7 trusted=false focusedWindowErr=-25211 focusedElemErr=-25211 role= "
            "titleLen=0 winTextLen=0 selLen=0 surrLen=0 caretLen=0");

  Desk none(json{{"applications", json::array()}});
  none.services.axDebug = true;
  EXPECT_EQ(readContext(none.services, false).diagnostics, "no frontmost application");
  desk.services.axDebug = false;
  EXPECT_EQ(readContext(desk.services, false).diagnostics, "");
}

// The copy fallback: the chord is posted, the copied text is the selection, and whatever the
// pasteboard held before (several items, several types) is all there again afterwards; when the
// chord copied nothing, the pasteboard was never touched.
TEST(ContextClip, CopiesTheSelectionAndPutsThePasteboardBack) {
  const json saved = {{"changeCount", 7},
                      {"items",
                       {{{{"type", "public.utf8-plain-text"}, {"text", "earlier"}},
                         {{"type", "public.html"}, {"text", "<b>earlier</b>"}}},
                        {{{"type", "public.png"}, {"base64", "iVBORw0KGgo="}}}}}};
  struct Case {
    const char* name;
    json copy;          // the application's answer to the chord; null: it ignores it
    json eventPosting;  // the desktop's event posting section
    std::string expectedSelection;
    bool posted;
  };
  const std::vector<Case> cases = {
      {"copies", {{"text", "copied words"}}, json::object(), "copied words", true},
      {"copies late", {{"text", "late"}, {"delayMs", 400}}, json::object(), "", true},
      {"ignores the chord", nullptr, json::object(), "", true},
      {"no event source", {{"text", "x"}}, {{"source", "unavailable"}}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json doc = editorDesktop({{"AXRole", "AXTextField"}, {"AXValue", "some text"}});
    if (!c.copy.is_null()) doc["applications"][0]["copy"] = c.copy;
    doc["pasteboard"] = saved;
    doc["eventPosting"] = c.eventPosting;
    Desk desk(doc);
    const std::vector<pb::PasteboardItem> before = desk.desktop.pasteboard().items();
    ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(contextOf(desk, true).sel, c.expectedSelection);
    while (desk.desktop.eventPosting().copiesPending() > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (std::string(c.name) != "copies late") {
      EXPECT_EQ(desk.desktop.pasteboard().items(), before);
    }
    // A chord that copied nothing leaves the pasteboard alone: its owner keeps it.
    if (std::string(c.name) == "ignores the chord") {
      EXPECT_EQ(desk.desktop.pasteboard().changeCount(), 7);
    }

    const auto posted = desk.desktop.eventPosting().posted();
    if (!c.posted) {
      EXPECT_TRUE(posted.empty());
      EXPECT_EQ(desk.desktop.pasteboard().changeCount(), 7);
      continue;
    }
    ASSERT_EQ(posted.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(posted[i].event.keyCode, events::kVK_ANSI_C);
      EXPECT_EQ(posted[i].event.keyDown, i == 0);
      EXPECT_EQ(posted[i].event.flags, events::kCGEventFlagMaskCommand);
      EXPECT_EQ(posted[i].tap, events::EventTapLocation::HIDEventTap);
    }
  }

  // Only text fields, text areas, combo boxes and content lists are copied from, and only when
  // the accessible selection is empty.
  for (json field : {json{{"AXRole", "AXStaticText"}, {"AXValue", "label"}},
                     json{{"AXRole", "AXTextArea"}, {"AXSelectedText", "chosen"}}}) {
    json doc = editorDesktop(field);
    doc["applications"][0]["copy"] = {{"text", "copied"}};
    Desk desk(doc);
    EXPECT_NE(contextOf(desk, true).sel, "copied");
    EXPECT_TRUE(desk.desktop.eventPosting().posted().empty());
  }
}

}  // namespace
}  // namespace orvix::axhelper
