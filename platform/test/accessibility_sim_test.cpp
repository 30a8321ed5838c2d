// The stand-in desktop's accessibility and workspace: what a document describes is what the
// accessibility calls answer, across reloads, writes, slow answers and notifications.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvix/platform/accessibility.h"
#include "orvix/platform/workspace.h"
#include "sim/sim_accessibility.h"
#include "sim/sim_desktop.h"
#include "sim/sim_workspace.h"

namespace orvix::ax {

// Readable failure messages: values in the file's own notation.
static void PrintTo(const Value& value, std::ostream* os) {
  *os << sim::valueToJson(value).dump();
}

}  // namespace orvix::ax

namespace orvix::sim {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// One application (pid 42) in front, with a window holding a text area ("field", which has a
// child of its own), an unnamed group and a button ("other"); two more applications behind it.
json baseDesktop() {
  return json::parse(R"({
    "frontmost": 42,
    "applications": [
      {"pid": 42, "bundleId": "com.example.chat", "name": "Chat", "AXTitle": "Chat",
       "AXFocusedUIElement": {"element": "field"},
       "windows": [
         {"AXRole": "AXWindow", "AXTitle": "Main", "children": [
           {"id": "field", "AXRole": "AXTextArea", "AXValue": "héllo 👋 world",
            "children": [{"AXRole": "AXStaticText", "AXValue": "inner"}]},
           {"AXRole": "AXGroup", "AXValue": 3},
           {"id": "other", "AXRole": "AXButton"}
         ]}
       ]},
      {"pid": 43, "bundleId": "com.example.mail", "name": "Mail"},
      {"pid": 44, "bundleId": "com.example.chat", "name": "Chat 2"}
    ]
  })");
}

json& window(json& doc) {
  return doc["applications"][0]["windows"][0];
}
json& field(json& doc) {
  return window(doc)["children"][0];
}

struct Read {
  ax::AXError code;
  ax::Value value;
};

Read get(const ax::Element& element, std::string_view attribute) {
  Read r;
  r.code = ax::copyAttributeValue(element, attribute, r.value);
  return r;
}

Read getParam(const ax::Element& element, std::string_view attribute, const ax::Value& param) {
  Read r;
  r.code = ax::copyParameterizedAttributeValue(element, attribute, param, r.value);
  return r;
}

ax::Element elementAt(const Read& read, std::size_t i) {
  const auto* list = read.value.as<ax::List>();
  if (!list || i >= list->size() || !(*list)[i].is<ax::Element>()) return {};
  return *(*list)[i].as<ax::Element>();
}

std::vector<pid_t> pids(const std::vector<ws::RunningApplication>& apps) {
  std::vector<pid_t> out;
  for (const auto& app : apps)
    out.push_back(app.pid);
  return out;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "orvix-ax-sim-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Replaces the file the way writers are asked to: a complete temporary file renamed over it.
void writeAtomically(const fs::path& path, const std::string& text) {
  fs::path temp = path;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  fs::rename(temp, path);
}

std::vector<json> readLines(const fs::path& path) {
  std::vector<json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    out.push_back(json::parse(line));
  return out;
}

template <typename Predicate>
bool eventually(Predicate done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class SimAxTest : public ::testing::Test {
 protected:
  void SetUp() override { desktop.load(baseDesktop()); }

  ax::Element el(std::string_view identity) {
    return desktop.accessibility().elementWithIdentity(identity);
  }
  ax::Element app(pid_t pid) { return desktop.accessibility().createApplication(pid); }
  ax::Element systemWide() { return desktop.accessibility().createSystemWide(); }

  SimDesktop desktop;
};

TEST_F(SimAxTest, EveryValueKindReadsBackAsWritten) {
  json doc = baseDesktop();
  field(doc).update(json::parse(R"({
    "AXString": "plain", "AXTextObject": {"text": "boxed"},
    "AXReal": 2.5, "AXInteger": 7, "AXNumberObject": {"number": -3},
    "AXFlag": true, "AXMixed": ["a", 1, false, {"url": "u:1"}],
    "AXURL": {"url": "https://example.com/x"}, "AXVisibleCharacterRange": {"range": [2, 3]},
    "AXPosition": {"point": [1.5, -2]}, "AXSize": {"size": [800, 600]},
    "AXMarkerInt": {"marker": 4}, "AXMarkerText": {"marker": "opaque"},
    "AXSelectedTextMarkerRange": {"markerRange": [1, 5]},
    "AXTitleUIElement": {"element": "other"}, "AXLinked": {"elements": ["other", "field"]},
    "AXNothing": {"elements": []},
    "AXBusy": {"error": -25204}, "AXHelp": {"error": -25212}
  })"));
  desktop.load(doc);

  const struct {
    const char* attribute;
    ax::AXError code;
    ax::Value value;
  } cases[] = {
      {"AXString", 0, "plain"},
      {"AXTextObject", 0, "boxed"},
      {"AXReal", 0, ax::Number{2.5}},
      {"AXInteger", 0, ax::Number{7}},
      {"AXNumberObject", 0, ax::Number{-3}},
      {"AXFlag", 0, true},
      {"AXMixed", 0, ax::List{"a", ax::Number{1}, false, ax::Url{"u:1"}}},
      {"AXURL", 0, ax::Url{"https://example.com/x"}},
      {"AXVisibleCharacterRange", 0, ax::Range{2, 3}},
      {"AXPosition", 0, ax::Point{1.5, -2}},
      {"AXSize", 0, ax::Size{800, 600}},
      {"AXMarkerInt", 0, ax::TextMarker{"4"}},
      {"AXMarkerText", 0, ax::TextMarker{"opaque"}},
      {"AXSelectedTextMarkerRange", 0, ax::TextMarkerRange{{"1"}, {"5"}}},
      {"AXTitleUIElement", 0, el("other")},
      {"AXLinked", 0, ax::List{el("other"), el("field")}},
      {"AXNothing", 0, ax::List{}},
      {"AXBusy", ax::kAXErrorCannotComplete, {}},
      {"AXHelp", ax::kAXErrorNoValue, {}},
      {"AXNeverMentioned", ax::kAXErrorAttributeUnsupported, {}},
  };
  ax::Element f = el("field");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attribute);
    Read r = get(f, c.attribute);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.value, c.value);
  }

  // One batched read answers exactly what the single reads answered, in one round trip.
  std::vector<std::string_view> names;
  for (const auto& c : cases)
    names.push_back(c.attribute);
  std::vector<ax::AttributeAnswer> answers;
  desktop.accessibility().resetReadCount();
  ASSERT_EQ(ax::copyMultipleAttributeValues(f, names, false, answers), ax::kAXErrorSuccess);
  EXPECT_EQ(desktop.accessibility().readCount(), 1u);
  ASSERT_EQ(answers.size(), std::size(cases));
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(cases[i].attribute);
    EXPECT_EQ(answers[i].error, cases[i].code);
    EXPECT_EQ(answers[i].value, cases[i].value);
  }
  // Stopping on an error gives that error and no answers; an absent attribute counts as one.
  EXPECT_EQ(ax::copyMultipleAttributeValues(f, {"AXString", "AXBusy", "AXFlag"}, true, answers),
            ax::kAXErrorCannotComplete);
  EXPECT_TRUE(answers.empty());
  EXPECT_EQ(ax::copyMultipleAttributeValues(f, {"AXString", "AXHelp"}, true, answers),
            ax::kAXErrorNoValue);
  EXPECT_EQ(ax::copyMultipleAttributeValues(ax::Element(), {"AXString"}, false, answers),
            ax::kAXErrorIllegalArgument);

  // Element values are live handles into the desktop.
  Read title = get(f, "AXTitleUIElement");
  ASSERT_TRUE(title.value.is<ax::Element>());
  EXPECT_EQ(get(*title.value.as<ax::Element>(), "AXRole").value, ax::Value("AXButton"));
}

TEST_F(SimAxTest, TreeStructureIsImplied) {
  ax::Element chat = app(42);
  Read windows = get(chat, "AXWindows");
  ASSERT_EQ(windows.code, 0);
  EXPECT_EQ(windows.value, get(chat, "AXChildren").value);
  ax::Element win = elementAt(windows, 0);
  ASSERT_TRUE(win);

  EXPECT_EQ(get(chat, "AXRole").value, ax::Value("AXApplication"));
  EXPECT_EQ(get(chat, "AXTitle").value, ax::Value("Chat"));
  EXPECT_EQ(get(chat, "AXParent").code, ax::kAXErrorNoValue);
  EXPECT_EQ(get(win, "AXParent").value, ax::Value(chat));
  EXPECT_EQ(get(win, "AXChildren").value, (ax::List{el("field"), el("app:42/w0/1"), el("other")}));
  EXPECT_EQ(get(el("field"), "AXParent").value, ax::Value(win));
  EXPECT_EQ(get(el("other"), "AXChildren").value, ax::Value(ax::List{}));
  EXPECT_EQ(get(win, "AXWindows").code, ax::kAXErrorAttributeUnsupported);

  // Unnamed nodes are known by their path from the application or the nearest named ancestor.
  EXPECT_EQ(win, el("app:42/w0"));
  EXPECT_EQ(get(el("app:42/w0/1"), "AXRole").value, ax::Value("AXGroup"));
  EXPECT_EQ(get(el("field/0"), "AXValue").value, ax::Value("inner"));
  EXPECT_EQ(get(el("app:42/w0/0"), "AXRole").code, ax::kAXErrorInvalidUIElement);

  pid_t pid = 0;
  EXPECT_EQ(ax::getPid(el("field/0"), pid), 0);
  EXPECT_EQ(pid, 42);

  std::vector<std::string> names;
  ASSERT_EQ(ax::copyAttributeNames(chat, names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"AXChildren", "AXFocusedUIElement", "AXRole",
                                             "AXTitle", "AXWindows"}));
}

TEST_F(SimAxTest, SystemWideElementAndWorkspaceFollowTheFrontmostApplication) {
  ax::Element sys = systemWide();  // made once, read across reloads
  ws::Workspace& workspace = desktop.workspace();
  EXPECT_TRUE(desktop.accessibility().isProcessTrusted());
  EXPECT_EQ(get(sys, "AXRole").value, ax::Value("AXSystemWide"));
  EXPECT_EQ(get(sys, "AXFocusedApplication").value, ax::Value(app(42)));
  EXPECT_EQ(get(sys, "AXFocusedUIElement").value, ax::Value(el("field")));
  EXPECT_EQ(pids(workspace.runningApplications()), (std::vector<pid_t>{42, 43, 44}));
  EXPECT_EQ(pids(workspace.applicationsWithBundleId("com.example.chat")),
            (std::vector<pid_t>{42, 44}));
  ASSERT_TRUE(workspace.frontmostApplication());
  EXPECT_EQ(workspace.frontmostApplication()->localizedName, "Chat");
  EXPECT_EQ(workspace.applicationWithPid(43)->bundleId, "com.example.mail");

  json doc = baseDesktop();
  doc["frontmost"] = 43;
  doc["trusted"] = false;
  desktop.load(doc);
  EXPECT_FALSE(desktop.accessibility().isProcessTrusted());
  EXPECT_EQ(get(sys, "AXFocusedApplication").value, ax::Value(app(43)));
  EXPECT_TRUE(ax::isAbsentError(get(sys, "AXFocusedUIElement").code));  // 43 has no focus
  EXPECT_EQ(workspace.frontmostApplication()->pid, 43);

  for (json front : {json(99), json(nullptr)}) {  // not running / nobody in front
    doc["frontmost"] = front;
    desktop.load(doc);
    EXPECT_EQ(get(sys, "AXFocusedApplication").code, ax::kAXErrorNoValue);
    EXPECT_EQ(get(sys, "AXFocusedUIElement").code, ax::kAXErrorNoValue);
    EXPECT_FALSE(workspace.frontmostApplication());
  }

  // The file can override what the system-wide element answers.
  doc["frontmost"] = 42;
  doc["systemWide"] = {{"AXFocusedUIElement", {{"error", -25204}}}};
  desktop.load(doc);
  EXPECT_EQ(get(sys, "AXFocusedUIElement").code, ax::kAXErrorCannotComplete);
  EXPECT_EQ(get(sys, "AXFocusedApplication").value, ax::Value(app(42)));
}

TEST_F(SimAxTest, HandlesAreEqualByIdentityAcrossReloads) {
  ax::Element before = el("field");
  ax::Element viaTree = elementAt(get(el("app:42/w0"), "AXChildren"), 0);
  EXPECT_EQ(before, viaTree);
  EXPECT_NE(before, el("other"));
  EXPECT_NE(before, ax::Element());
  EXPECT_EQ(systemWide(), systemWide());
  EXPECT_NE(app(42), app(43));

  json doc = baseDesktop();
  field(doc)["AXValue"] = "changed";
  desktop.load(doc);
  ax::Element after = el("field");
  EXPECT_EQ(before, after);
  EXPECT_EQ(before.hash(), after.hash());
  std::unordered_set<ax::Element> set{before, viaTree, after, el("other")};
  EXPECT_EQ(set.size(), 2u);

  // Handles made before the reload see the new version.
  EXPECT_EQ(get(before, "AXValue").value, ax::Value("changed"));
  EXPECT_EQ(get(viaTree, "AXValue").value, ax::Value("changed"));

  // A different desktop's element is never equal, even with the same identity.
  SimDesktop second;
  second.load(baseDesktop());
  EXPECT_NE(before, second.accessibility().elementWithIdentity("field"));
}

TEST_F(SimAxTest, ElementsOfVanishedNodesAndApplications) {
  ax::Element f = el("field");
  ax::Element chat = app(42);
  ax::Element ghost = app(99);  // not running yet
  EXPECT_EQ(get(ghost, "AXRole").code, ax::kAXErrorInvalidUIElement);

  json doc = baseDesktop();
  window(doc)["children"].erase(0);
  doc["applications"].erase(0);
  doc["applications"].push_back({{"pid", 99}, {"AXTitle", "Late"}});
  desktop.load(doc);

  EXPECT_EQ(get(f, "AXValue").code, ax::kAXErrorInvalidUIElement);
  EXPECT_EQ(ax::setAttributeValue(f, "AXValue", "x"), ax::kAXErrorInvalidUIElement);
  EXPECT_EQ(getParam(f, "AXStringForRange", ax::Range{0, 1}).code, ax::kAXErrorInvalidUIElement);
  EXPECT_EQ(get(chat, "AXRole").code, ax::kAXErrorInvalidUIElement);
  pid_t pid = 0;
  EXPECT_EQ(ax::getPid(f, pid), ax::kAXErrorInvalidUIElement);
  // An application element keeps its process id after the process is gone.
  EXPECT_EQ(ax::getPid(chat, pid), 0);
  EXPECT_EQ(pid, 42);

  EXPECT_EQ(get(ghost, "AXTitle").value, ax::Value("Late"));
  EXPECT_EQ(ghost, app(99));
}

TEST_F(SimAxTest, WritesAreKeptAcrossReloadsAndLogged) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  fs::path log = dir.path() / "writes.log";
  json doc = baseDesktop();
  doc["writeLog"] = log.string();
  window(doc)["children"][2]["setErrors"] = {{"AXValue", -25205}};
  desktop.load(doc);

  ax::Element f = el("field");
  ASSERT_EQ(ax::setAttributeValue(f, "AXValue", "typed"), 0);
  ASSERT_EQ(ax::setAttributeValue(f, "AXSelectedTextRange", ax::Range{1, 2}), 0);
  ASSERT_EQ(ax::setAttributeValue(el("app:42/w0/1"), "AXValue", ax::Number{4}), 0);
  EXPECT_EQ(get(f, "AXValue").value, ax::Value("typed"));
  std::vector<std::string> names;
  ax::copyAttributeNames(f, names);
  EXPECT_NE(std::find(names.begin(), names.end(), "AXSelectedTextRange"), names.end());

  // The button refuses the write and keeps its (absent) value; the system-wide element cannot
  // be written.
  EXPECT_EQ(ax::setAttributeValue(el("other"), "AXValue", "no"), ax::kAXErrorAttributeUnsupported);
  EXPECT_EQ(get(el("other"), "AXValue").code, ax::kAXErrorAttributeUnsupported);
  EXPECT_EQ(ax::setAttributeValue(systemWide(), "AXValue", "no"), ax::kAXErrorIllegalArgument);

  // Reloading the same file (which still says the old value) keeps the written values, for
  // named and unnamed nodes alike.
  desktop.load(doc);
  EXPECT_EQ(get(f, "AXValue").value, ax::Value("typed"));
  EXPECT_EQ(get(f, "AXSelectedTextRange").value, ax::Value(ax::Range{1, 2}));
  EXPECT_EQ(get(el("app:42/w0/1"), "AXValue").value, ax::Value(ax::Number{4}));
  EXPECT_EQ(getParam(f, "AXStringForRange", ax::Range{0, 2}).value, ax::Value("ty"));

  std::vector<json> lines = readLines(log);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], json::parse(R"({"element":"field","attribute":"AXValue","value":"typed"})"));
  EXPECT_EQ(lines[1], json::parse(R"({"element":"field","attribute":"AXSelectedTextRange",
                                      "value":{"range":[1,2]}})"));
  EXPECT_EQ(lines[2]["element"], "app:42/w0/1");
  EXPECT_EQ(lines[2]["value"], 4);
}

TEST_F(SimAxTest, SlowElementGivesUpAtTheMessagingTimeout) {
  json doc = baseDesktop();
  field(doc)["delayMs"] = 200;
  desktop.load(doc);

  ax::Element f = el("field");
  ASSERT_EQ(ax::setMessagingTimeout(f, 0.05f), 0);
  EXPECT_EQ(get(f, "AXValue").code, ax::kAXErrorCannotComplete);
  EXPECT_EQ(getParam(f, "AXStringForRange", ax::Range{0, 1}).code, ax::kAXErrorCannotComplete);
  EXPECT_EQ(ax::setAttributeValue(f, "AXValue", "x"), ax::kAXErrorCannotComplete);
  EXPECT_EQ(get(el("other"), "AXRole").code, 0);  // only the slow node is slow
  // A batched read waits once and gives up as a whole.
  std::vector<ax::AttributeAnswer> answers;
  ASSERT_EQ(ax::copyMultipleAttributeValues(f, {"AXValue", "AXRole"}, false, answers), 0);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].error, ax::kAXErrorCannotComplete);
  EXPECT_EQ(answers[1].error, ax::kAXErrorCannotComplete);

  // Without a limit the answer arrives late but complete; the write above did not happen.
  ax::Element fresh = el("field");
  EXPECT_EQ(get(fresh, "AXValue").value, ax::Value("héllo 👋 world"));

  // A default set on the system-wide element applies to every element without its own limit.
  ASSERT_EQ(ax::setMessagingTimeout(systemWide(), 0.05f), 0);
  EXPECT_EQ(get(fresh, "AXValue").code, ax::kAXErrorCannotComplete);
  ASSERT_EQ(ax::setMessagingTimeout(fresh, 5.0f), 0);
  EXPECT_EQ(get(fresh, "AXValue").code, 0);
  EXPECT_EQ(ax::setMessagingTimeout(fresh, -1.0f), ax::kAXErrorIllegalArgument);
}

TEST_F(SimAxTest, ParameterizedReads) {
  json doc = baseDesktop();
  window(doc)["children"][2]["parameterized"] = {{"AXLineForIndex", 3},
                                                 {"AXStringForRange", {{"error", -25200}}}};
  desktop.load(doc);
  using ax::TextMarker;
  using ax::TextMarkerRange;
  constexpr std::int64_t kHuge = std::numeric_limits<std::int64_t>::max();

  // "héllo 👋 world": the emoji takes UTF-16 units 6 and 7, the text is 14 units long.
  const struct {
    const char* element;
    const char* attribute;
    ax::Value parameter;
    ax::AXError code;
    ax::Value value;
  } cases[] = {
      {"field", "AXStringForRange", ax::Range{0, 5}, 0, "héllo"},
      {"field", "AXStringForRange", ax::Range{6, 2}, 0, "👋"},
      {"field", "AXStringForRange", ax::Range{9, 5}, 0, "world"},
      {"field", "AXStringForRange", ax::Range{14, 0}, 0, ""},
      {"field", "AXStringForRange", ax::Range{9, 6}, ax::kAXErrorIllegalArgument, {}},
      {"field", "AXStringForRange", ax::Range{15, 0}, ax::kAXErrorIllegalArgument, {}},
      {"field", "AXStringForRange", ax::Range{-1, 2}, ax::kAXErrorIllegalArgument, {}},
      {"field", "AXStringForRange", ax::Range{1, kHuge}, ax::kAXErrorIllegalArgument, {}},
      {"field", "AXStringForRange", "0-5", ax::kAXErrorIllegalArgument, {}},
      {"field", "AXStringForTextMarkerRange", TextMarkerRange{{"6"}, {"8"}}, 0, "👋"},
      {"field", "AXStringForTextMarkerRange", TextMarkerRange{{"0"}, {"14"}}, 0, "héllo 👋 world"},
      {"field",
       "AXStringForTextMarkerRange",
       TextMarkerRange{{"8"}, {"6"}},
       ax::kAXErrorIllegalArgument,
       {}},
      {"field",
       "AXStringForTextMarkerRange",
       TextMarkerRange{{"0"}, {"15"}},
       ax::kAXErrorIllegalArgument,
       {}},
      {"field",
       "AXStringForTextMarkerRange",
       TextMarkerRange{{"x"}, {"6"}},
       ax::kAXErrorIllegalArgument,
       {}},
      {"field", "AXStringForTextMarkerRange", ax::Range{0, 1}, ax::kAXErrorIllegalArgument, {}},
      {"field", "AXTextMarkerRangeForUnorderedTextMarkers",
       ax::List{TextMarker{"9"}, TextMarker{"2"}}, 0, TextMarkerRange{{"2"}, {"9"}}},
      {"field", "AXTextMarkerRangeForUnorderedTextMarkers",
       ax::List{TextMarker{"2"}, TextMarker{"9"}}, 0, TextMarkerRange{{"2"}, {"9"}}},
      {"field",
       "AXTextMarkerRangeForUnorderedTextMarkers",
       ax::List{TextMarker{"2"}},
       ax::kAXErrorIllegalArgument,
       {}},
      {"field",
       "AXTextMarkerRangeForUnorderedTextMarkers",
       ax::List{TextMarker{"2"}, TextMarker{"-1"}},
       ax::kAXErrorIllegalArgument,
       {}},
      {"field",
       "AXBoundsForRange",
       ax::Range{0, 1},
       ax::kAXErrorParameterizedAttributeUnsupported,
       {}},
      // Answers given in the file win over the computed ones, whatever the parameter.
      {"other", "AXLineForIndex", ax::Number{99}, 0, ax::Number{3}},
      {"other", "AXStringForRange", ax::Range{0, 1}, ax::kAXErrorFailure, {}},
      // Text reads need a text AXValue.
      {"app:42/w0", "AXStringForRange", ax::Range{0, 0}, ax::kAXErrorAttributeUnsupported, {}},
      {"app:42/w0/1", "AXStringForRange", ax::Range{0, 0}, ax::kAXErrorNoValue, {}},
      {"systemWide", "AXStringForRange", ax::Range{0, 0}, ax::kAXErrorIllegalArgument, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.element) + " " + c.attribute + " " +
                 valueToJson(c.parameter).dump());
    ax::Element e = std::string_view(c.element) == "systemWide" ? systemWide() : el(c.element);
    Read r = getParam(e, c.attribute, c.parameter);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.value, c.value);
  }
}

TEST_F(SimAxTest, MalformedEntriesAreSkipped) {
  desktop.load(json::parse(R"({
    "trusted": "yes",
    "frontmost": "42",
    "applications": [
      {"bundleId": "com.example.nopid"},
      "not an application",
      {"pid": "43"},
      {"pid": 42, "windows": [
        5,
        {"id": "dup", "AXRole": "AXWindow", "AXGood": "ok", "AXBad": {"unknown": 1},
         "AXNull": null, "AXTwo": {"url": "a", "range": [1, 2]}, "AXDangling": {"element": "nope"},
         "AXBadList": {"elements": ["dup", 3]}, "children": "not a list",
         "setErrors": {"AXValue": "refuse"}, "delayMs": "slow"},
        {"AXRole": "AXSheet"},
        {"id": "dup", "AXRole": "AXDrawer"}
      ]},
      {"pid": 44, "windows": {"not": "a list"}}
    ]
  })"));

  EXPECT_TRUE(desktop.accessibility().isProcessTrusted());
  EXPECT_FALSE(desktop.workspace().frontmostApplication());
  EXPECT_EQ(pids(desktop.workspace().runningApplications()), (std::vector<pid_t>{42, 44}));

  // The skipped first window still counts for the paths of its siblings; of two nodes with one
  // id, the first is the one that id names.
  Read windows = get(app(42), "AXWindows");
  ASSERT_EQ(windows.value, (ax::List{el("dup"), el("app:42/w2"), el("dup")}));
  EXPECT_EQ(get(el("app:42/w2"), "AXRole").value, ax::Value("AXSheet"));
  ax::Element w = el("dup");
  EXPECT_EQ(get(w, "AXRole").value, ax::Value("AXWindow"));
  EXPECT_EQ(get(w, "AXGood").value, ax::Value("ok"));
  for (const char* skipped : {"AXBad", "AXNull", "AXTwo", "AXBadList"})
    EXPECT_EQ(get(w, skipped).code, ax::kAXErrorAttributeUnsupported) << skipped;
  EXPECT_EQ(get(w, "AXChildren").value, ax::Value(ax::List{}));
  Read dangling = get(w, "AXDangling");
  ASSERT_TRUE(dangling.value.is<ax::Element>());
  EXPECT_EQ(get(*dangling.value.as<ax::Element>(), "AXRole").code, ax::kAXErrorInvalidUIElement);
  ASSERT_EQ(ax::setMessagingTimeout(w, 0.01f), 0);
  EXPECT_EQ(ax::setAttributeValue(w, "AXValue", "written"), 0);
  EXPECT_EQ(get(app(44), "AXWindows").value, ax::Value(ax::List{}));

  // A document that is not an object is an empty desktop.
  desktop.load(json::array({1, 2}));
  EXPECT_TRUE(desktop.workspace().runningApplications().empty());
}

// Notifications are handed to the observer's `post` function; tests run them with drain().
class SimObserverTest : public SimAxTest {
 protected:
  using Seen = std::vector<std::pair<ax::Element, std::string>>;

  void SetUp() override {
    SimAxTest::SetUp();
    ASSERT_EQ(
        desktop.accessibility().createObserver(
            42,
            [this](const ax::Element& e, const std::string& name) { seen.emplace_back(e, name); },
            observer),
        0);
    observer->attach([this](std::function<void()> task) { posted.push_back(std::move(task)); });
  }

  Seen drain() {
    for (auto& task : posted)
      task();
    posted.clear();
    return std::exchange(seen, {});
  }

  void loadWithFieldValue(const json& value) {
    json doc = baseDesktop();
    field(doc)["AXValue"] = value;
    desktop.load(doc);
  }

  std::unique_ptr<ax::Observer> observer;
  std::vector<std::function<void()>> posted;
  Seen seen;
};

TEST_F(SimObserverTest, ValueChangedOnReloadAndWrite) {
  ax::Element chat = app(42);
  ASSERT_EQ(observer->addNotification(chat, ax::kAXValueChangedNotification), 0);
  EXPECT_EQ(observer->addNotification(chat, ax::kAXValueChangedNotification),
            ax::kAXErrorNotificationAlreadyRegistered);
  EXPECT_EQ(observer->addNotification(chat, "AXMoved"), ax::kAXErrorNotificationUnsupported);
  EXPECT_EQ(observer->addNotification(app(43), ax::kAXValueChangedNotification),
            ax::kAXErrorIllegalArgument);

  loadWithFieldValue("changed");
  EXPECT_TRUE(seen.empty());  // delivered through post only
  EXPECT_EQ(drain(), (Seen{{el("field"), "AXValueChanged"}}));

  loadWithFieldValue("changed");
  EXPECT_TRUE(drain().empty());

  json doc = baseDesktop();
  field(doc)["AXValue"] = "changed";
  field(doc)["AXTitle"] = "not a value";
  window(doc)["children"].push_back({{"id", "new"}, {"AXValue", "fresh"}});
  desktop.load(doc);
  EXPECT_TRUE(drain().empty());

  ASSERT_EQ(ax::setAttributeValue(el("field/0"), "AXValue", "typed"), 0);
  ASSERT_EQ(ax::setAttributeValue(el("field/0"), "AXTitle", "typed"), 0);
  EXPECT_EQ(drain(), (Seen{{el("field/0"), "AXValueChanged"}}));

  ASSERT_EQ(observer->removeNotification(chat, ax::kAXValueChangedNotification), 0);
  EXPECT_EQ(observer->removeNotification(chat, ax::kAXValueChangedNotification),
            ax::kAXErrorNotificationNotRegistered);
  loadWithFieldValue("again");
  EXPECT_TRUE(drain().empty());
}

TEST_F(SimObserverTest, RegistrationOnADescendantCoversOnlyItsSubtree) {
  ASSERT_EQ(observer->addNotification(el("other"), ax::kAXValueChangedNotification), 0);
  loadWithFieldValue("changed");
  EXPECT_TRUE(drain().empty());

  json doc = baseDesktop();
  window(doc)["children"][2]["AXValue"] = 1;
  desktop.load(doc);
  EXPECT_EQ(drain(), (Seen{{el("other"), "AXValueChanged"}}));
}

TEST_F(SimObserverTest, FocusedUIElementChanged) {
  ASSERT_EQ(observer->addNotification(app(42), ax::kAXFocusedUIElementChangedNotification), 0);
  json doc = baseDesktop();
  doc["applications"][0]["AXFocusedUIElement"] = {{"element", "other"}};
  desktop.load(doc);
  EXPECT_EQ(drain(), (Seen{{el("other"), "AXFocusedUIElementChanged"}}));

  desktop.load(doc);
  EXPECT_TRUE(drain().empty());

  // Focus lost: the notification names the application.
  doc["applications"][0].erase("AXFocusedUIElement");
  desktop.load(doc);
  EXPECT_EQ(drain(), (Seen{{app(42), "AXFocusedUIElementChanged"}}));
}

TEST_F(SimObserverTest, DetachedOrDestroyedObserverIsSilent) {
  ASSERT_EQ(observer->addNotification(app(42), ax::kAXValueChangedNotification), 0);
  observer->attach({});
  loadWithFieldValue("changed");
  EXPECT_TRUE(drain().empty());

  observer->attach([this](std::function<void()> task) { posted.push_back(std::move(task)); });
  observer.reset();
  loadWithFieldValue("changed again");
  ASSERT_EQ(ax::setAttributeValue(el("field"), "AXValue", "typed"), 0);
  EXPECT_TRUE(drain().empty());
}

TEST(SimDesktopFileTest, FollowsAtomicRewritesOfItsFile) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  fs::path path = dir.path() / "desktop.json";
  auto withValue = [](const std::string& value) {
    json doc = baseDesktop();
    doc["writeLog"] = "writes.log";  // relative to the file's folder
    field(doc)["AXValue"] = value;
    return doc.dump();
  };
  writeAtomically(path, withValue("one"));

  SimDesktop desktop(path.string(), 5);
  ax::Element f = desktop.accessibility().elementWithIdentity("field");
  EXPECT_EQ(get(f, "AXValue").value, ax::Value("one"));
  auto valueIs = [&](const char* expected) {
    return eventually([&] { return get(f, "AXValue").value == ax::Value(expected); });
  };

  // A change right after start is not missed.
  writeAtomically(path, withValue("two"));
  EXPECT_TRUE(valueIs("two"));
  writeAtomically(path, withValue("three"));
  EXPECT_TRUE(valueIs("three"));

  // A broken file leaves the last good state in place until the next good one.
  writeAtomically(path, "{\"applications\": [");
  EXPECT_FALSE(desktop.reloadFile());
  EXPECT_EQ(get(f, "AXValue").value, ax::Value("three"));
  writeAtomically(path, withValue("four"));
  EXPECT_TRUE(valueIs("four"));

  ASSERT_EQ(ax::setAttributeValue(f, "AXSelectedText", "x"), 0);
  EXPECT_EQ(readLines(dir.path() / "writes.log").size(), 1u);
}

TEST(SimDesktopFileTest, MissingFileStartsEmptyAndIsPickedUpLater) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  fs::path path = dir.path() / "desktop.json";
  SimDesktop desktop(path.string(), 5);
  EXPECT_TRUE(desktop.workspace().runningApplications().empty());
  writeAtomically(path, baseDesktop().dump());
  EXPECT_TRUE(eventually([&] { return desktop.workspace().runningApplications().size() == 3; }));
}

}  // namespace
}  // namespace orvix::sim
