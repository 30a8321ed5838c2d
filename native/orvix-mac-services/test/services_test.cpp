// The services over an in-process stand-in desktop: what they do to the system (posted events,
// pasteboard items, system function calls, launches) and the decision tables of the audio
// functions. The JavaScript surface is tested in services.test.mjs.
#include "services.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "orvix/common/synthetic_event_tag.h"
#include "sim_services.h"

namespace orvix::services::testing {
namespace {

using events::EventSourceStateID;
using events::EventTapLocation;

// ---- Key chords ------------------------------------------------------------------------------

TEST(PostKeyChord, PostsATaggedPairWithOnlyTheChosenModifier) {
  // The user holds Shift, Control and Fn; Caps Lock (0x10000) and a device bit (0x100) are not
  // modifiers a chord clears.
  constexpr events::CGEventFlags kHeld = events::kCGEventFlagMaskShift |
                                         events::kCGEventFlagMaskControl |
                                         events::kCGEventFlagMaskSecondaryFn | 0x10000 | 0x100;
  Desk desk({{"eventPosting", {{"heldFlags", kHeld}}}});
  ASSERT_TRUE(desk.services.PostKeyChord(9, true));
  ASSERT_TRUE(desk.services.PostKeyChord(9, false));

  const auto posted = desk.desktop.eventPosting().posted();
  ASSERT_EQ(posted.size(), 4u);
  const events::CGEventFlags kept = 0x10000 | 0x100;
  const events::CGEventFlags expected[] = {kept | events::kCGEventFlagMaskCommand,
                                           kept | events::kCGEventFlagMaskCommand, kept, kept};
  for (std::size_t i = 0; i < posted.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(posted[i].tap, EventTapLocation::HIDEventTap);
    EXPECT_EQ(posted[i].event.keyCode, 9);
    EXPECT_EQ(posted[i].event.keyDown, i % 2 == 0);  // down, then up
    EXPECT_EQ(posted[i].event.flags, expected[i]);
    EXPECT_EQ(posted[i].event.sourceUserData, kSyntheticEventTag);
    EXPECT_EQ(posted[i].event.sourceStateID, EventSourceStateID::HIDSystemState);
  }
}

TEST(PostKeyChord, NotAllowedPostsNothing) {
  Desk desk({{"eventPosting", {{"allowed", false}}}});
  EXPECT_FALSE(desk.services.PostKeyChord(9, true));
  EXPECT_TRUE(desk.desktop.eventPosting().posted().empty());
}

// ---- Fn usage --------------------------------------------------------------------------------

TEST(FnUsage, StoredPreferenceFirstThenTheSystemFunction) {
  const json fn4 = {{"get", 4}};
  struct Case {
    const char* what;
    json settings;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {"stored, even out of range",
       {{"preferences", {{"com.apple.HIToolbox", {{"AppleFnUsageType", 7}}}}},
        {"fnUsage", {{"get", 1}}}},
       7},
      {"function", {{"fnUsage", {{"get", 2}}}}, 2},
      {"function answers 4", {{"fnUsage", fn4}}, std::nullopt},
      {"other domain ignored",
       {{"preferences", {{"com.apple.other", {{"AppleFnUsageType", 1}}}}},
        {"fnUsage", {{"get", 3}}}},
       3},
      {"no function", json::object(), std::nullopt},
      {"synchronize fails",
       {{"synchronize", false},
        {"preferences", {{"com.apple.HIToolbox", {{"AppleFnUsageType", 2}}}}}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Desk desk({{"settings", c.settings}});
    EXPECT_EQ(desk.services.FnUsageType(), c.expected);
  }
}

TEST(FnUsage, FunctionsAreLookedUpOnceEachFoundOrNot) {
  Desk desk({{"settings", {{"fnUsage", {{"get", 1}, {"update", true}}}}}});
  EXPECT_EQ(desk.services.FnUsageType(), 1);
  EXPECT_TRUE(desk.services.SetFnUsageType(2));
  EXPECT_TRUE(desk.services.SetFnUsageType(0));
  EXPECT_EQ(desk.desktop.settings().fnUsageUpdates(), (std::vector<std::int32_t>{2, 0}));

  // Taken away after the lookup: the remembered functions stay.
  desk.desktop.load({{"settings", {{"fnUsage", {{"update", false}}}}}});
  EXPECT_TRUE(desk.services.SetFnUsageType(3));
  EXPECT_EQ(desk.desktop.settings().getFnLookups(), 1u);
  EXPECT_EQ(desk.desktop.settings().updateFnLookups(), 1u);

  Desk missing(json::object());
  EXPECT_FALSE(missing.services.SetFnUsageType(1));
  missing.desktop.load({{"settings", {{"fnUsage", {{"update", true}}}}}});
  EXPECT_FALSE(missing.services.SetFnUsageType(1));
  EXPECT_EQ(missing.desktop.settings().updateFnLookups(), 1u);
  EXPECT_TRUE(missing.desktop.settings().fnUsageUpdates().empty());
}

// ---- Automation permission -------------------------------------------------------------------

const std::string kSystemEvents(kSystemEventsBundleId);
const json kSystemEventsRunning = {{"pid", 300}, {"bundleId", kSystemEvents}};

json Installed(json extra = json::object()) {
  json app = {{"bundleId", kSystemEvents},
              {"url", "file:///System/Library/CoreServices/System%20Events.app/"},
              {"pid", 300}};
  app.update(extra);
  return json::array({app});
}

bool WaitUntilRunning(Desk& desk) {
  for (int i = 0; i < 500; ++i) {
    if (!desk.desktop.workspace().applicationsWithBundleId(kSystemEvents).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(Automation, StatusOfARunningSystemEvents) {
  struct Case {
    json status;
    AutomationStatus expected;
  };
  for (const auto& c :
       {Case{0, AutomationStatus::Granted}, Case{-1743, AutomationStatus::Denied},
        Case{-1744, AutomationStatus::Unknown}, Case{-50, AutomationStatus::Unknown},
        Case{"noDescriptor", AutomationStatus::Unknown}}) {
    SCOPED_TRACE(c.status.dump());
    Desk desk({{"applications", {kSystemEventsRunning}},
               {"settings", {{"appleEvents", {{kSystemEvents, c.status}}}}}});
    EXPECT_EQ(desk.services.AutomationStatusForSystemEvents(false), c.expected);
    EXPECT_EQ(desk.desktop.settings().automationRequests(),
              (std::vector<sim::SimSettings::AutomationRequest>{{kSystemEvents, false}}));
  }
}

TEST(Automation, NotRunningWithoutPromptStartsItInTheBackground) {
  Desk desk({{"installed", Installed()}});
  EXPECT_EQ(desk.services.AutomationStatusForSystemEvents(false), AutomationStatus::Unknown);
  ASSERT_EQ(desk.desktop.workspace().launchRequests().size(), 1u);
  EXPECT_FALSE(desk.desktop.workspace().launchRequests()[0].second);  // not activated
  ASSERT_TRUE(WaitUntilRunning(desk));
  EXPECT_EQ(desk.services.AutomationStatusForSystemEvents(false), AutomationStatus::Granted);
  EXPECT_EQ(desk.desktop.workspace().launchRequests().size(), 1u);
}

TEST(Automation, NotRunningWithPromptWaitsForTheLaunchAndAsksAgain) {
  Desk desk(
      {{"installed", Installed()}, {"settings", {{"appleEvents", {{kSystemEvents, -1743}}}}}});
  EXPECT_EQ(desk.services.AutomationStatusForSystemEvents(true), AutomationStatus::Denied);
  EXPECT_EQ(desk.desktop.settings().automationRequests(),
            (std::vector<sim::SimSettings::AutomationRequest>{{kSystemEvents, true},
                                                              {kSystemEvents, true}}));
}

TEST(Automation, PromptWithALaunchThatDoesNotHappenIsUnknown) {
  struct Case {
    const char* what;
    json doc;
    std::size_t launches;
  };
  const Case cases[] = {
      {"not installed", json::object(), 0},
      {"launch fails", {{"installed", Installed({{"launchFails", true}})}}, 1},
      // Slower than the wait: the answer does not wait for it.
      {"launch too slow", {{"installed", Installed({{"launchDelayMs", 5000}})}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Desk desk(c.doc);
    EXPECT_EQ(desk.services.AutomationStatusForSystemEvents(true), AutomationStatus::Unknown);
    EXPECT_EQ(desk.desktop.workspace().launchRequests().size(), c.launches);
    EXPECT_EQ(desk.desktop.settings().automationRequests().size(), 1u);
  }
}

// ---- Transient pasteboard --------------------------------------------------------------------

TEST(TransientPasteboard, ReplacesTheContentsWithOneMarkedItem) {
  Desk desk({{"pasteboard",
              {{"changeCount", 4},
               {"items",
                {{{{"type", "public.utf8-plain-text"}, {"text", "old"}}},
                 {{{"type", "public.png"}, {"base64", "iVBORw=="}}}}}}}});
  auto& pasteboard = desk.desktop.pasteboard();
  const auto types = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    const auto items = pasteboard.items();
    for (const auto& [type, data] : items.at(0).types)
      out.emplace_back(type, std::string(data.begin(), data.end()));
    return out;
  };
  using Types = std::vector<std::pair<std::string, std::string>>;

  ASSERT_TRUE(desk.services.WriteTransientPasteboard("hello", ""));
  ASSERT_EQ(pasteboard.items().size(), 1u);
  EXPECT_EQ(types(), (Types{{"public.utf8-plain-text", "hello"},
                            {"org.nspasteboard.TransientType", ""},
                            {"org.nspasteboard.ConcealedType", ""},
                            {"org.nspasteboard.AutoGeneratedType", ""}}));

  ASSERT_TRUE(desk.services.WriteTransientPasteboard("a", "<b>a</b>"));
  ASSERT_EQ(pasteboard.items().size(), 1u);
  EXPECT_EQ(types(), (Types{{"public.utf8-plain-text", "a"},
                            {"public.html", "<b>a</b>"},
                            {"org.nspasteboard.TransientType", ""},
                            {"org.nspasteboard.ConcealedType", ""},
                            {"org.nspasteboard.AutoGeneratedType", ""}}));
  EXPECT_EQ(pasteboard.preparations(), (std::vector<bool>{true, true}));
  EXPECT_EQ(pasteboard.changeCount(), 6);
}

// ---- Output audio ----------------------------------------------------------------------------

// An audio section: the system object with `system` properties, and devices.
json Audio(json system, json devices, json extra = json::object()) {
  json objects = json::array({{{"id", 1}, {"properties", std::move(system)}}});
  for (auto& device : devices)
    objects.push_back(std::move(device));
  json audio = {{"objects", std::move(objects)}};
  audio.update(extra);
  return {{"audio", std::move(audio)}};
}

json Device(int id, json properties) {
  return {{"id", id}, {"properties", std::move(properties)}};
}

TEST(OutputAudio, HeadphonesByTransportAndDataSource) {
  struct Case {
    const char* what;
    json properties;
    std::optional<bool> expected;
  };
  const Case cases[] = {
      {"built-in speakers",
       {{"tran/glob", {{"u32", "bltn"}}}, {"ssrc/outp", {{"u32", "ispk"}}}},
       false},
      {"built-in jack", {{"tran/glob", {{"u32", "bltn"}}}, {"ssrc/outp", {{"u32", "hdpn"}}}}, true},
      {"built-in without a data source", {{"tran/glob", {{"u32", "bltn"}}}}, false},
      {"built-in, data source unreadable",
       {{"tran/glob", {{"u32", "bltn"}}}, {"ssrc/outp", {{"error", "stop"}}}},
       std::nullopt},
      {"Bluetooth", {{"tran/glob", {{"u32", "blue"}}}}, true},
      {"Bluetooth LE", {{"tran/glob", {{"u32", "blea"}}}}, true},
      {"USB headset", {{"tran/glob", {{"u32", "usb "}}}, {"ssrc/outp", {{"u32", "hdpn"}}}}, false},
      {"transport unreadable", {{"tran/glob", {{"error", "who?"}}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Desk desk(Audio({{"dOut/glob", {{"u32", 41}}}}, {Device(41, c.properties)}));
    EXPECT_EQ(desk.services.DefaultOutputIsHeadphones(), c.expected);
  }
  Desk none(Audio({{"dOut/glob", {{"u32", 0}}}}, json::array()));
  EXPECT_EQ(none.services.DefaultOutputIsHeadphones(), std::nullopt);
  EXPECT_EQ(none.services.DefaultOutputDeviceId(), std::nullopt);
}

TEST(OutputAudio, MuteReadAndWritten) {
  Desk desk(Audio({{"dOut/glob", {{"u32", 41}}}},
                  {Device(41, {{"mute/outp", {{"u32", 0}, {"settable", true}}}}),
                   Device(42, {{"mute/outp", {{"u32", 0}}}}),
                   Device(43, {{"mute/outp", {{"error", "nope"}}}}), Device(44, json::object())}));
  EXPECT_EQ(desk.services.OutputMuted(), false);
  EXPECT_EQ(desk.services.SetOutputMuted(true, std::nullopt), 41u);
  EXPECT_EQ(desk.services.OutputMuted(), true);
  EXPECT_EQ(desk.services.SetOutputMuted(false, 41u), 41u);
  EXPECT_EQ(desk.services.OutputMuted(), false);
  for (audio::ObjectID device : {0u, 42u, 43u, 44u, 99u}) {
    SCOPED_TRACE(device);
    EXPECT_EQ(desk.services.SetOutputMuted(true, device), std::nullopt);
  }

  struct Case {
    const char* what;
    json properties;
    std::optional<bool> expected;
  };
  for (const auto& c : {Case{"no mute property", json::object(), std::nullopt},
                        Case{"unreadable", {{"mute/outp", {{"error", "stop"}}}}, std::nullopt},
                        Case{"muted", {{"mute/outp", {{"u32", 1}}}}, true}}) {
    SCOPED_TRACE(c.what);
    Desk other(Audio({{"dOut/glob", {{"u32", 41}}}}, {Device(41, c.properties)}));
    EXPECT_EQ(other.services.OutputMuted(), c.expected);
  }
  Desk noDefault(Audio({{"dOut/glob", {{"error", "stop"}}}}, json::array()));
  EXPECT_EQ(noDefault.services.OutputMuted(), std::nullopt);
  EXPECT_EQ(noDefault.services.SetOutputMuted(true, std::nullopt), std::nullopt);
}

// Output devices: 40 and 41 have output channels; 42 is input only, 43 has an output buffer
// without channels and 44 an unreadable output layout.
json DuckingDesktop(json duck) {
  return Audio({{"dev#/glob", {{"objects", {40, 41, 42, 43, 44}}}}},
               {Device(40, {{"slay/outp", {{"buffers", {2}}}}}),
                Device(41, {{"slay/outp", {{"buffers", {0, 2}}}}}),
                Device(42, {{"slay/inpt", {{"buffers", {1}}}}}),
                Device(43, {{"slay/outp", {{"buffers", {0}}}}}),
                Device(44, {{"slay/outp", {{"error", "stop"}}}})},
               {{"duck", std::move(duck)}});
}

TEST(OutputAudio, DuckingEveryOutputDeviceWithClampedValues) {
  using Call = sim::SimAudioHardware::DuckCall;
  Desk desk(DuckingDesktop({{"41", -50}}));
  auto outcome = desk.services.DuckOtherOutputs(5, 9.0);
  EXPECT_EQ(outcome.kind, DuckOutcome::Kind::Ducked);
  EXPECT_EQ(outcome.ducked, (std::vector<audio::ObjectID>{40}));  // 41 refused
  outcome = desk.services.DuckOtherOutputs(0.2, std::nullopt);
  EXPECT_EQ(desk.desktop.audio().duckCalls(),
            (std::vector<Call>{{40, 1, 1}, {41, 1, 1}, {40, 0.2f, 0}, {41, 0.2f, 0}}));

  EXPECT_EQ(desk.services.DuckOtherOutputs(std::numeric_limits<double>::infinity(), 0.5).kind,
            DuckOutcome::Kind::LevelNotFinite);
  EXPECT_EQ(desk.desktop.audio().duckCalls().size(), 4u);

  EXPECT_FALSE(desk.services.UnduckOutputs({41u, std::nullopt, 40u}));
  EXPECT_TRUE(desk.services.UnduckOutputs({40u}));
  EXPECT_TRUE(desk.services.UnduckOutputs({}));
  const auto calls = desk.desktop.audio().duckCalls();
  EXPECT_EQ(std::vector<Call>(calls.begin() + 4, calls.end()),
            (std::vector<Call>{{41, 1, 0}, {40, 1, 0}, {40, 1, 0}}));
  EXPECT_EQ(desk.desktop.audio().duckLookups(), 1u);
}

TEST(OutputAudio, WithoutTheDuckFunction) {
  Desk desk(Audio({{"dev#/glob", {{"objects", {40}}}}},
                  {Device(40, {{"slay/outp", {{"buffers", {2}}}}})}));
  // Unavailable comes before the level is looked at.
  EXPECT_EQ(desk.services.DuckOtherOutputs(std::nan(""), std::nullopt).kind,
            DuckOutcome::Kind::Unavailable);
  EXPECT_TRUE(desk.services.UnduckOutputs({std::nullopt, 0u}));
  EXPECT_EQ(desk.desktop.audio().duckLookups(), 1u);
}

TEST(OutputAudio, OtherProcessPlayingOutput) {
  struct Case {
    const char* what;
    json host;  // "hostBundleId", or null for none
    json processes;
    std::optional<bool> expected;
  };
  const json host = "com.orvix.desktop";
  const auto playing = [](int id, json bundleId) {
    json p = {{"id", id}, {"pid", id}, {"runningOutput", true}};
    if (!bundleId.is_null()) p["bundleId"] = bundleId;
    return p;
  };
  const Case cases[] = {
      {"only the host", host, {playing(70, host)}, false},
      {"the host's renderer", host, {playing(70, "com.orvix.desktop.renderer")}, false},
      {"a name that only starts like the host's", host, {playing(70, "com.orvix.desktopx")}, true},
      {"a music player", host, {playing(70, host), playing(71, "com.example.music")}, true},
      {"a player that is silent",
       host,
       {{{"id", 70}, {"bundleId", "com.example.music"}, {"runningOutput", false}}},
       false},
      {"no bundle id", host, {playing(70, nullptr)}, true},
      {"unreadable bundle id", host, {playing(70, {{"error", "who?"}})}, true},
      {"unreadable running flag",
       host,
       {{{"id", 70}, {"bundleId", "com.example.music"}, {"runningOutput", {{"error", "stop"}}}}},
       false},
      {"the host without a bundle id", nullptr, {playing(70, host)}, true},
      {"the host with an empty bundle id", "", {playing(70, "")}, true},
      {"no processes", host, json::array(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json doc = {{"audio", {{"processes", c.processes}}}};
    // The system object, so that an empty process list is a list.
    doc["audio"]["objects"] = {{{"id", 1}, {"properties", json::object()}}};
    if (c.processes.empty())
      doc["audio"]["objects"][0]["properties"]["prs#/glob"] = {{"objects", json::array()}};
    if (!c.host.is_null()) doc["hostBundleId"] = c.host;
    Desk desk(doc);
    EXPECT_EQ(desk.services.OtherProcessPlayingOutput(), c.expected);
  }
  Desk unreadable(
      {{"audio",
        {{"objects", {{{"id", 1}, {"properties", {{"prs#/glob", {{"error", "stop"}}}}}}}}}}});
  EXPECT_EQ(unreadable.services.OtherProcessPlayingOutput(), std::nullopt);
}

}  // namespace
}  // namespace orvix::services::testing
