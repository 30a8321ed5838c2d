#include <gtest/gtest.h>

#include "handlers.h"
#include "orvix/common/text.h"
#include "sim_fixture.h"

namespace orvix::axhelper {
namespace {

using namespace testing;

constexpr int kPid = 7;

json front(json application) {
  return {{"applications", json::array({std::move(application)})}, {"frontmost", kPid}};
}

json browser(json windowChildren) {
  return front(app(kPid, "com.google.Chrome", "Chrome", {window("w", std::move(windowChildren))}));
}

// A web area whose text is the text of its one paragraph.
json page(const std::string& text, json extra = json::object()) {
  json area = {{"id", "page"},
               {"AXRole", "AXWebArea"},
               {"children", json::array({{{"AXRole", "AXStaticText"}, {"AXValue", text}}})}};
  area.update(extra);
  return area;
}

std::vector<std::string> lines(const std::string& report) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t end; (end = report.find('\n', at)) != std::string::npos; at = end + 1)
    out.push_back(report.substr(at, end - at));
  EXPECT_EQ(at, report.size()) << "the report ends with a line feed";
  return out;
}

std::string repeated(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i)
    out += piece;
  return out;
}

TEST(WebAreaProbe, ShortAnswersWithoutTheReport) {
  json noWindow = app(kPid, "com.google.Chrome", "Chrome", {});
  struct Case {
    const char* name;
    json doc;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no frontmost application",
       {{"applications", json::array({app(kPid, "com.google.Chrome", "Chrome", {})})}},
       "no-frontmost"},
      {"no window", front(noWindow), "no-window"},
      {"untrusted",
       front(untrusted(app(kPid, "com.google.Chrome", "Chrome", {window("w", {page("hi")})}))),
       "no-window"},
      {"no web area", browser(afterFillers({{"AXRole", "AXButton"}}, 3)), "no-webarea nodes=5"},
      {"deeper than 12 levels", browser({atDepth(page("deep"), 13)}), "no-webarea nodes=13"},
      {"400 elements before it", browser(afterFillers(page("late"), 399)), "no-webarea nodes=400"},
  };
  for (const auto& c : cases) {
    Desk desk(c.doc);
    EXPECT_EQ(probeWebArea(desk.services), c.expected) << c.name;
  }
}

TEST(WebAreaProbe, FindsTheWebAreaAtItsBounds) {
  struct Case {
    const char* name;
    json children;
    std::string firstLine;
  };
  const std::vector<Case> cases = {
      {"12 levels deep", json::array({atDepth(page("deep"), 12)}), "webarea-found nodes=13"},
      {"the 400th element", afterFillers(page("late"), 398), "webarea-found nodes=400"},
      {"a child of the window", json::array({page("top")}), "webarea-found nodes=2"},
  };
  for (const auto& c : cases) {
    Desk desk(browser(c.children));
    EXPECT_EQ(lines(probeWebArea(desk.services)).at(0), c.firstLine) << c.name;
  }
}

TEST(WebAreaProbe, FullReport) {
  json area = page("Hello wörld", {{"AXSelectedTextRange", {{"range", {0, 5}}}},
                                   {"AXFocused", true},
                                   {"AXSelectedText", "Hello"},
                                   {"AXFocusedUIElement", {{"element", "search"}}}});
  area["children"].push_back({{"id", "search"},
                              {"AXRole", "AXTextField"},
                              {"AXSubrole", "AXSearchField"},
                              {"AXValue", "cafe\u0301"}});
  Desk desk(browser({area}));
  const auto report = lines(probeWebArea(desk.services));
  ASSERT_EQ(report.size(), 9u);
  EXPECT_EQ(report[0], "webarea-found nodes=2");
  EXPECT_EQ(report[1].rfind("attrs: ", 0), 0u);
  for (const char* name : {"AXRole", "AXStartTextMarker", "AXSelectedTextMarkerRange"})
    EXPECT_NE(report[1].find(name), std::string::npos) << name;
  EXPECT_EQ(report[1].find(' ', 7), std::string::npos) << "names joined without blanks";
  EXPECT_EQ(report[2].rfind("params: ", 0), 0u);
  EXPECT_NE(report[2].find(",AXTextMarkerRangeForUnorderedTextMarkers"), std::string::npos);
  EXPECT_EQ(report[3], "webarea-focused role=AXTextField subrole=AXSearchField valueLen=4");
  // The page's text is its two nodes' texts joined by a line feed: 11 + 1 + 4 characters.
  EXPECT_EQ(report[4], "webarea AXValueLen=0 AXSelectedTextLen=5 AXFocused=true");
  EXPECT_EQ(report[5], "selMarkerRange=yes stringForSel=len 5");
  EXPECT_EQ(report[6], "fullMarkerRange=yes stringForFull=len 16");
  EXPECT_EQ(report[7], "fullHead=Hello wörld");
  EXPECT_EQ(report[8], "cafe\u0301");
}

// Each case changes the plain page "Hello" and checks one line of the report.
TEST(WebAreaProbe, MissingAndFailedReads) {
  struct Case {
    const char* name;
    json extra;
    std::size_t line;  // counted from "webarea-focused"
    std::string expected;
  };
  const json refused = {{"error", -25200}};
  const std::vector<Case> cases = {
      {"no focused element", json::object(), 0, "webarea-focused none"},
      {"focused element without subrole",
       {{"AXFocusedUIElement", {{"element", "page/0"}}}},
       0,
       "webarea-focused role=AXStaticText subrole= valueLen=5"},
      {"focus names a value, not an element",
       {{"AXFocusedUIElement", "page/0"}},
       0,
       "webarea-focused none"},
      {"flag of another kind and values not text",
       {{"AXFocused", 1}, {"AXValue", 3}, {"AXSelectedText", refused}},
       1,
       "webarea AXValueLen=0 AXSelectedTextLen=0 AXFocused=false"},
      {"nothing selected", json::object(), 2, "selMarkerRange=nil"},
      {"selection text unreadable",
       {{"AXSelectedTextMarkerRange", {{"markerRange", {0, 2}}}},
        {"parameterized", {{"AXStringForTextMarkerRange", refused}}}},
       2,
       "selMarkerRange=yes stringForSel=nil"},
      {"start marker without end marker",
       {{"unsupported", {"AXEndTextMarker"}}},
       3,
       "start/end markers=nil"},
      {"end marker without start marker",
       {{"AXStartTextMarker", {{"error", -25212}}}},
       3,
       "start/end markers=nil"},
      {"unordered-markers call fails",
       {{"parameterized", {{"AXTextMarkerRangeForUnorderedTextMarkers", refused}}}},
       3,
       "fullMarkerRange=nil (unordered-markers call failed)"},
      {"whole text unreadable",
       {{"parameterized", {{"AXStringForTextMarkerRange", 12}}}},
       3,
       "fullMarkerRange=yes stringForFull=nil"},
  };
  for (const auto& c : cases) {
    Desk desk(browser({page("Hello", c.extra)}));
    const auto report = lines(probeWebArea(desk.services));
    std::size_t focusedLine = 1;
    while (focusedLine < report.size() && report[focusedLine].rfind("webarea-focused", 0) != 0)
      ++focusedLine;
    ASSERT_LT(focusedLine + c.line, report.size()) << c.name;
    EXPECT_EQ(report[focusedLine + c.line], c.expected) << c.name;
    if (c.line == 3) {
      EXPECT_EQ(focusedLine + 4, report.size()) << c.name << ": last line";
    }
  }
}

TEST(WebAreaProbe, FullHeadIsTheFirst160Characters) {
  const std::string twenty =
      "a\u0301b😀c👩‍👩‍👧d" + std::string(14, 'x');  // 20 characters
  ASSERT_EQ(graphemeCount(twenty), 20u);
  const std::string longPage = repeated("e\u0301😀", 150);  // 300 characters
  struct Case {
    std::string text;
    std::string lengthLine;
    std::string head;
  };
  const std::vector<Case> cases = {
      {twenty, "fullMarkerRange=yes stringForFull=len 20", twenty},
      {longPage, "fullMarkerRange=yes stringForFull=len 300", repeated("e\u0301😀", 80)},
  };
  for (const auto& c : cases) {
    Desk desk(browser({page(c.text)}));
    const auto report = lines(probeWebArea(desk.services));
    ASSERT_GE(report.size(), 2u);
    EXPECT_EQ(report[report.size() - 2], c.lengthLine);
    EXPECT_EQ(report.back(), "fullHead=" + c.head);
  }
}

TEST(WebAreaProbe, SetsManualAccessibility) {
  Desk desk(browser({page("hi")}));
  probeWebArea(desk.services);
  ax::Value manual;
  ASSERT_EQ(ax::copyAttributeValue(desk.application(kPid), "AXManualAccessibility", manual), 0);
  EXPECT_EQ(manual, ax::Value(true));
}

WebAreaTexts textsOf(const json& area) {
  Desk desk(browser({area}));
  std::int64_t counter = 0;
  const auto found = findWebArea(*focusedOrMainWindow(desk.application(kPid)), 0, counter);
  EXPECT_TRUE(found.has_value());
  return found ? webAreaTexts(*found) : WebAreaTexts{"not found", "not found"};
}

TEST(WebAreaTexts, SelectedAndWholeText) {
  const std::string longText = repeated("o\u0308", 4100);  // 4100 characters, 8200 UTF-16 units
  const json refused = {{"error", -25200}};
  struct Case {
    const char* name;
    json area;
    std::string selected;
    std::string surrounding;
  };
  const std::vector<Case> cases = {
      {"selection", page("Hello world", {{"AXSelectedTextRange", {{"range", {6, 5}}}}}), "world",
       "Hello world"},
      {"nothing selected, long page cut to 4000 characters", page(longText), "",
       repeated("o\u0308", 4000)},
      {"selection cut to 2000 characters",
       page(longText, {{"AXSelectedTextRange", {{"range", {0, 6000}}}}}), repeated("o\u0308", 2000),
       repeated("o\u0308", 4000)},
      {"no text markers at all",
       {{"AXRole", "AXWebArea"}, {"AXSelectedTextMarkerRange", {{"markerRange", {0, 1}}}}},
       "",
       ""},
      {"marker string reads fail",
       page("Hello", {{"AXSelectedTextRange", {{"range", {0, 5}}}},
                      {"parameterized", {{"AXStringForTextMarkerRange", refused}}}}),
       "", ""},
      {"marker string reads give another kind",
       page("Hello", {{"AXSelectedTextRange", {{"range", {0, 5}}}},
                      {"parameterized", {{"AXStringForTextMarkerRange", 5}}}}),
       "", ""},
      {"unordered-markers call fails",
       page("Hello", {{"parameterized", {{"AXTextMarkerRangeForUnorderedTextMarkers", refused}}}}),
       "", ""},
      {"end marker missing", page("Hello", {{"unsupported", {"AXEndTextMarker"}}}), "", ""},
  };
  for (const auto& c : cases) {
    const WebAreaTexts texts = textsOf(c.area);
    EXPECT_EQ(texts.selected, c.selected) << c.name;
    EXPECT_EQ(texts.surrounding, c.surrounding) << c.name;
  }
}

TEST(WebAreaTexts, MarkersPassedInEitherOrder) {
  // Start and end swapped: the unordered-markers read still gives the whole text.
  const WebAreaTexts texts = textsOf(page(
      "Hello", {{"AXStartTextMarker", {{"marker", 5}}}, {"AXEndTextMarker", {{"marker", 0}}}}));
  EXPECT_EQ(texts.surrounding, "Hello");
}

}  // namespace
}  // namespace orvix::axhelper
