// The stand-in desktop's text reads computed from element text (ranges and web-area markers),
// its pasteboard, event posting with applications that answer a copy chord, the responsible-pid
// lookup and audio process objects.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvix/platform/accessibility.h"
#include "orvix/platform/audio.h"
#include "orvix/platform/event_posting.h"
#include "orvix/platform/pasteboard.h"
#include "sim/sim_accessibility.h"
#include "sim/sim_audio.h"
#include "sim/sim_desktop.h"
#include "sim/sim_event_posting.h"
#include "sim/sim_pasteboard.h"
#include "sim/sim_workspace.h"

namespace orvix::sim {
namespace {

using nlohmann::json;

// "a😀b" is four UTF-16 units: a, the surrogate pair, b.
json textDesktop() {
  return json::parse(R"({
    "frontmost": 42,
    "applications": [{"pid": 42, "name": "Notes", "AXFocusedUIElement": {"element": "field"},
      "windows": [{"AXRole": "AXWindow", "children": [
        {"id": "field", "AXRole": "AXTextArea", "AXValue": "a😀b",
         "AXSelectedTextRange": {"range": [1, 2]}},
        {"id": "off", "AXRole": "AXTextArea", "AXValue": "abc",
         "unsupported": ["AXStringForRange", "AXNumberOfCharacters"]},
        {"id": "failing", "AXRole": "AXTextArea", "AXValue": "abc",
         "AXNumberOfCharacters": {"error": -25200},
         "parameterized": {"AXStringForRange": {"error": -25204}}},
        {"id": "page", "AXRole": "AXWebArea", "AXSelectedTextRange": {"range": [6, 5]},
         "children": [
           {"AXRole": "AXStaticText", "AXValue": "Hello"},
           {"AXRole": "AXGroup", "children": [{"AXRole": "AXStaticText", "AXValue": "wörld 😀"}]},
           {"AXRole": "AXTextField", "AXSubrole": "AXSecureTextField", "AXValue": "secret"}
         ]},
        {"id": "page-off", "AXRole": "AXWebArea", "AXValue": "text",
         "unsupported": ["AXStringForTextMarkerRange"]}
      ]}]}]
  })");
}

class TextReads : public ::testing::Test {
 protected:
  void SetUp() override { desktop.load(textDesktop()); }
  ax::Element element(const char* id) { return desktop.accessibility().elementWithIdentity(id); }
  ax::AXError param(const char* id, const char* attribute, const ax::Value& parameter,
                    ax::Value& out) {
    return ax::copyParameterizedAttributeValue(element(id), attribute, parameter, out);
  }
  SimDesktop desktop;
};

TEST_F(TextReads, StringForRangeCountsUtf16Units) {
  struct Case {
    ax::Range range;
    ax::AXError error;
    std::string text;
  };
  const Case cases[] = {
      {{0, 1}, ax::kAXErrorSuccess, "a"},         {{1, 2}, ax::kAXErrorSuccess, "😀"},
      {{0, 4}, ax::kAXErrorSuccess, "a😀b"},       {{4, 0}, ax::kAXErrorSuccess, ""},
      {{3, 2}, ax::kAXErrorIllegalArgument, ""},  {{5, 0}, ax::kAXErrorIllegalArgument, ""},
      {{-1, 1}, ax::kAXErrorIllegalArgument, ""}, {{0, -1}, ax::kAXErrorIllegalArgument, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.range.location) + "," + std::to_string(c.range.length));
    ax::Value out;
    ASSERT_EQ(param("field", "AXStringForRange", c.range, out), c.error);
    if (c.error == ax::kAXErrorSuccess) {
      EXPECT_EQ(out, ax::Value(c.text));
    }
  }
  ax::Value out;
  EXPECT_EQ(param("field", "AXStringForRange", ax::Number{1}, out), ax::kAXErrorIllegalArgument);
  ASSERT_EQ(ax::copyAttributeValue(element("field"), "AXNumberOfCharacters", out), 0);
  EXPECT_EQ(out, ax::Value(ax::Number{4}));

  // A written value is what the reads work on.
  ASSERT_EQ(ax::setAttributeValue(element("field"), "AXValue", "xy"), 0);
  ASSERT_EQ(ax::copyAttributeValue(element("field"), "AXNumberOfCharacters", out), 0);
  EXPECT_EQ(out, ax::Value(ax::Number{2}));
  EXPECT_EQ(param("field", "AXStringForRange", ax::Range{0, 3}, out), ax::kAXErrorIllegalArgument);
}

TEST_F(TextReads, UnsupportedAndFailingSwitches) {
  ax::Value out;
  EXPECT_EQ(param("off", "AXStringForRange", ax::Range{0, 1}, out),
            ax::kAXErrorParameterizedAttributeUnsupported);
  EXPECT_EQ(ax::copyAttributeValue(element("off"), "AXNumberOfCharacters", out),
            ax::kAXErrorAttributeUnsupported);
  EXPECT_EQ(param("failing", "AXStringForRange", ax::Range{0, 1}, out), ax::kAXErrorCannotComplete);
  EXPECT_EQ(ax::copyAttributeValue(element("failing"), "AXNumberOfCharacters", out),
            ax::kAXErrorFailure);
  EXPECT_EQ(param("page-off", "AXStringForTextMarkerRange",
                  ax::TextMarkerRange{ax::TextMarker{"0"}, ax::TextMarker{"1"}}, out),
            ax::kAXErrorParameterizedAttributeUnsupported);

  // The name lists follow the switches.
  std::vector<std::string> names;
  ASSERT_EQ(ax::copyParameterizedAttributeNames(element("off"), names), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "AXStringForRange"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "AXStringForTextMarkerRange"), 1);
  ASSERT_EQ(ax::copyAttributeNames(element("off"), names), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "AXNumberOfCharacters"), 0);
  ASSERT_EQ(ax::copyAttributeNames(element("field"), names), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "AXNumberOfCharacters"), 1);
}

TEST_F(TextReads, WebAreaMarkersRoundTrip) {
  const auto page = element("page");
  ax::Value start, end, range, text;
  ASSERT_EQ(ax::copyAttributeValue(page, "AXStartTextMarker", start), 0);
  ASSERT_EQ(ax::copyAttributeValue(page, "AXEndTextMarker", end), 0);
  // Given in the wrong order on purpose: the range comes back ordered.
  ASSERT_EQ(param("page", "AXTextMarkerRangeForUnorderedTextMarkers", ax::List{end, start}, range),
            0);
  ASSERT_TRUE(range.is<ax::TextMarkerRange>());
  ASSERT_EQ(param("page", "AXStringForTextMarkerRange", range, text), 0);
  // Text of the nodes below, one per line; the secure field is left out.
  EXPECT_EQ(text, ax::Value("Hello\nwörld 😀"));
  ax::Value length;
  ASSERT_EQ(param("page", "AXLengthForTextMarkerRange", range, length), 0);
  EXPECT_EQ(length, ax::Value(ax::Number{14}));

  ax::Value selection;
  ASSERT_EQ(ax::copyAttributeValue(page, "AXSelectedTextMarkerRange", selection), 0);
  ASSERT_EQ(param("page", "AXStringForTextMarkerRange", selection, text), 0);
  EXPECT_EQ(text, ax::Value("wörld"));

  ax::Value marker, index;
  ASSERT_EQ(param("page", "AXTextMarkerForIndex", ax::Number{6}, marker), 0);
  ASSERT_EQ(param("page", "AXIndexForTextMarker", marker, index), 0);
  EXPECT_EQ(index, ax::Value(ax::Number{6}));
  EXPECT_EQ(param("page", "AXTextMarkerForIndex", ax::Number{15}, marker),
            ax::kAXErrorIllegalArgument);
  EXPECT_EQ(param("page", "AXStringForTextMarkerRange",
                  ax::TextMarkerRange{ax::TextMarker{"3"}, ax::TextMarker{"15"}}, text),
            ax::kAXErrorIllegalArgument);

  // Markers are web-area attributes only.
  EXPECT_EQ(ax::copyAttributeValue(element("field"), "AXStartTextMarker", start),
            ax::kAXErrorAttributeUnsupported);
}

pb::PasteboardItem item(std::vector<std::pair<std::string, std::string>> types) {
  pb::PasteboardItem out;
  for (const auto& [type, data] : types)
    out.setData(type, pb::Bytes(data.begin(), data.end()));
  return out;
}

TEST(SimPasteboard, SeededOnceThenChangedOnlyThroughTheInterface) {
  SimDesktop desktop;
  desktop.load(json::parse(R"({"pasteboard": {"changeCount": 7, "items": [
    [{"type": "public.utf8-plain-text", "text": "one"}, {"type": "public.html", "base64": "AP8="}],
    [{"type": "public.utf8-plain-text", "text": "two"}]
  ]}})"));
  auto& pasteboard = desktop.pasteboard();
  EXPECT_EQ(pasteboard.changeCount(), 7);
  const std::vector<pb::PasteboardItem> seeded{
      item({{"public.utf8-plain-text", "one"}, {"public.html", std::string("\0\xff", 2)}}),
      item({{"public.utf8-plain-text", "two"}})};
  EXPECT_EQ(pasteboard.items(), seeded);
  EXPECT_EQ(pasteboard.stringForType(pb::kPasteboardTypeString), "one");

  EXPECT_EQ(pasteboard.clearContents(), 8);
  EXPECT_TRUE(pasteboard.items().empty());
  const std::vector<pb::PasteboardItem> written{
      item({{"public.rtf", "{\\rtf1}"}, {"public.utf8-plain-text", "ä"}}),
      item({{"public.png", std::string("\x89PNG\0", 5)}})};
  ASSERT_TRUE(pasteboard.writeItems(written));
  EXPECT_EQ(pasteboard.items(), written);
  EXPECT_EQ(pasteboard.changeCount(), 8);  // writing after a clear keeps the count

  // A reload (even with another pasteboard section) leaves it alone.
  desktop.load(json::parse(R"({"pasteboard": {"changeCount": 1, "items": []}})"));
  EXPECT_EQ(pasteboard.changeCount(), 8);
  EXPECT_EQ(pasteboard.items(), written);
}

// Notes (pid 42) is in front with "field" focused, its selection the emoji.
class EventPostingTest : public ::testing::Test {
 protected:
  void load(const json& copy) {
    json doc = textDesktop();
    if (!copy.is_null()) doc["applications"][0]["copy"] = copy;
    desktop.load(doc);
  }
  void chord(events::CGEventFlags flags) {
    auto& posting = desktop.eventPosting();
    auto source = posting.createSource(events::EventSourceStateID::CombinedSessionState);
    ASSERT_TRUE(source);
    for (bool down : {true, false}) {
      auto event = posting.createKeyboardEvent(source.get(), events::kVK_ANSI_C, down);
      ASSERT_TRUE(event);
      event->flags = flags;
      posting.post(events::EventTapLocation::HIDEventTap, *event);
    }
  }
  // Waits (generously) for the pending copies to be answered.
  void settle() {
    for (int i = 0; i < 500 && desktop.eventPosting().copiesPending() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  SimDesktop desktop;
};

TEST_F(EventPostingTest, RecordsEveryFieldOfPostedEvents) {
  load(nullptr);
  auto& posting = desktop.eventPosting();
  auto source = posting.createSource(events::EventSourceStateID::HIDSystemState);
  ASSERT_TRUE(source);
  source->setUserData(0x4f52);
  auto down = posting.createKeyboardEvent(source.get(), 49, true);
  auto up = posting.createKeyboardEvent(nullptr, 49, false);
  ASSERT_TRUE(down && up);
  down->flags = events::kCGEventFlagMaskShift;
  posting.post(events::EventTapLocation::SessionEventTap, *down);
  posting.post(events::EventTapLocation::HIDEventTap, *up);
  const std::vector<PostedEvent> expected{
      {events::EventTapLocation::SessionEventTap,
       {49, true, events::kCGEventFlagMaskShift, 0x4f52,
        events::EventSourceStateID::HIDSystemState}},
      {events::EventTapLocation::HIDEventTap, {49, false, 0, 0, std::nullopt}}};
  EXPECT_EQ(posting.posted(), expected);

  desktop.load(json::parse(R"({"eventPosting": {"source": "unavailable"}})"));
  EXPECT_EQ(posting.createSource(events::EventSourceStateID::CombinedSessionState), nullptr);
}

TEST_F(EventPostingTest, FrontmostApplicationAnswersTheCopyChord) {
  load(json{{"delayMs", 20}});
  auto& pasteboard = desktop.pasteboard();
  ASSERT_TRUE(pasteboard.setString("before", pb::kPasteboardTypeString));
  const auto count = pasteboard.changeCount();

  // Other chords are not a copy.
  chord(events::kCGEventFlagMaskCommand | events::kCGEventFlagMaskShift);
  chord(0);
  EXPECT_EQ(desktop.eventPosting().copiesPending(), 0u);

  chord(events::kCGEventFlagMaskCommand);
  settle();
  EXPECT_EQ(desktop.eventPosting().copiesAnswered(), 1u);
  EXPECT_EQ(pasteboard.changeCount(), count + 1);
  EXPECT_EQ(pasteboard.stringForType(pb::kPasteboardTypeString), "😀");
  EXPECT_EQ(pasteboard.items().size(), 1u);
}

// A paste replaces the selection (the emoji) with the pasteboard's text and leaves the caret after
// it; the written value then gives way to the file when the user edits the field there.
TEST_F(EventPostingTest, PasteChordInsertsThePasteboardText) {
  json doc = textDesktop();
  doc["applications"][0]["paste"] = true;
  desktop.load(doc);
  ASSERT_TRUE(desktop.pasteboard().setString("Ω!", pb::kPasteboardTypeString));
  auto& posting = desktop.eventPosting();
  auto field = desktop.accessibility().elementWithIdentity("field");
  for (events::CGEventFlags flags :
       {events::kCGEventFlagMaskShift | events::kCGEventFlagMaskCommand,
        events::kCGEventFlagMaskCommand}) {
    auto event = posting.createKeyboardEvent(nullptr, events::kVK_ANSI_V, true);
    ASSERT_TRUE(event);
    event->flags = flags;
    posting.post(events::EventTapLocation::HIDEventTap, *event);
  }
  ax::Value value, range;
  ASSERT_EQ(ax::copyAttributeValue(field, "AXValue", value), ax::kAXErrorSuccess);
  EXPECT_EQ(value, ax::Value("aΩ!b"));  // pasted once: Shift+Command+V is not a paste
  ASSERT_EQ(ax::copyAttributeValue(field, "AXSelectedTextRange", range), ax::kAXErrorSuccess);
  EXPECT_EQ(range, ax::Value(ax::Range{3, 0}));

  doc["applications"][0]["windows"][0]["children"][0]["AXValue"] = "typed by the user";
  desktop.load(doc);
  ASSERT_EQ(ax::copyAttributeValue(field, "AXValue", value), ax::kAXErrorSuccess);
  EXPECT_EQ(value, ax::Value("typed by the user"));
  ASSERT_EQ(ax::copyAttributeValue(field, "AXSelectedTextRange", range), ax::kAXErrorSuccess);
  EXPECT_EQ(range, ax::Value(ax::Range{3, 0}));  // the file did not change the selection
}

TEST_F(EventPostingTest, CopyTimesOutWhenTheApplicationIgnoresIt) {
  for (const json& copy : {json(nullptr), json::parse(R"({"delayMs": 0, "text": ""})")}) {
    SCOPED_TRACE(copy.dump());
    load(copy);
    const auto count = desktop.pasteboard().changeCount();
    chord(events::kCGEventFlagMaskCommand);
    settle();
    EXPECT_EQ(desktop.pasteboard().changeCount(), count);
  }
}

TEST(SimWorkspaceResponsible, PresentOnlyWhenTheDesktopSaysSo) {
  SimDesktop desktop;
  EXPECT_FALSE(desktop.workspace().responsiblePidFunction());
  desktop.load(json::parse(R"({"responsiblePids": {"612": 501}})"));
  auto responsible = desktop.workspace().responsiblePidFunction();
  ASSERT_TRUE(responsible);
  EXPECT_EQ(responsible(612), 501);
  EXPECT_EQ(responsible(700), 700);
}

TEST(SimAudioProcesses, ProcessObjectsAnswerTheirProperties) {
  SimDesktop desktop;
  desktop.load(json::parse(R"({"audio": {"processes": [
    {"id": 70, "pid": 612, "bundleId": "com.example.helper", "runningInput": true},
    {"id": 71, "pid": -1, "bundleId": {"error": "who?"}, "runningInput": 0, "runningOutput": 1}
  ]}})"));
  auto& hw = desktop.audio();
  const audio::PropertyAddress list{audio::kPropertyProcessObjects};
  EXPECT_EQ(audio::readObjectList(hw, audio::kSystemObject, list),
            (std::vector<audio::ObjectID>{70, 71}));
  EXPECT_EQ(audio::readU32(hw, 70, {audio::kPropertyProcessIsRunningInput}), 1u);
  EXPECT_EQ(audio::readU32(hw, 70, {audio::kPropertyProcessPID}), 612u);
  EXPECT_EQ(audio::readString(hw, 70, {audio::kPropertyProcessBundleID}), "com.example.helper");
  EXPECT_EQ(audio::readU32(hw, 71, {audio::kPropertyProcessIsRunningInput}), 0u);
  EXPECT_EQ(static_cast<std::int32_t>(*audio::readU32(hw, 71, {audio::kPropertyProcessPID})), -1);
  audio::PropertyData data;
  EXPECT_EQ(hw.getPropertyData(71, {audio::kPropertyProcessBundleID}, data),
            audio::kAudioHardwareUnknownPropertyError);

  // A process list given on the system object wins over the listed processes.
  desktop.load(json::parse(R"({"audio": {
    "objects": [{"id": 1, "properties": {"prs#/glob": {"error": "stop"}}}],
    "processes": [{"id": 70, "pid": 612}]}})"));
  std::uint32_t size = 0;
  EXPECT_EQ(hw.getPropertyDataSize(audio::kSystemObject, list, size),
            audio::kAudioHardwareNotRunningError);
}

}  // namespace
}  // namespace orvix::sim
