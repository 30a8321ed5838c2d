#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "orvix/common/serial_queue.h"
#include "orvix/platform/audio.h"
#include "sim/sim_audio.h"

namespace orvix::audio {
namespace {

using nlohmann::json;
using sim::SimAudioHardware;

static_assert(fourCC("dev#") == 0x64657623u);
static_assert(kAudioHardwareUnknownPropertyError == 0x77686F3F);

constexpr ObjectID kMic = 40;
constexpr ObjectID kSpeaker = 41;  // listed by 'dev#' but not present

const PropertyAddress kDevices{kPropertyDevices, kScopeGlobal};
const PropertyAddress kName{kPropertyName, kScopeGlobal};
const PropertyAddress kRate{kPropertyNominalSampleRate, kScopeGlobal};
const PropertyAddress kInputMute{kPropertyMute, kScopeInput};
const PropertyAddress kInputLayout{kPropertyStreamConfiguration, kScopeInput};

json world() {
  return json::parse(R"({"objects": [
    {"id": 1, "properties": {
      "dev#/glob": {"objects": [40, 41]},
      "dIn /glob": {"u32": 40},
      "prs#/glob": {"objects": []}
    }},
    {"id": 40, "properties": {
      "lnam/glob": {"string": "Built-in Microphone"},
      "uid /glob": {"error": "who?"},
      "tran/glob": {"u32": "bltn"},
      "nsrt/glob": {"f64": 48000, "settable": true},
      "stm#/inpt": {"objects": [400]},
      "slay/inpt": {"buffers": [2, 1]},
      "mute/inpt": {"u32": 0, "settable": true},
      "ssrc/inpt": {"f64": 1.5},
      "ssrc/outp": {"error": -50},
      "pbid/glob": {"bytes": [1, 2, 3]},
      "lnam/outp": {"string": "fixed"}
    }}
  ]})");
}

class SimAudioTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(hw.load(world()).empty()); }

  SimAudioHardware hw;
};

TEST(AudioText, FourCCAndStatusText) {
  EXPECT_EQ(fourCCToString(kPropertyDefaultInputDevice), "dIn ");
  EXPECT_EQ(fourCCToString(kPropertyWildcardElement), "0xFFFFFFFF");
  EXPECT_EQ(statusToString(noErr), "noErr");
  EXPECT_EQ(statusToString(kAudioHardwareBadObjectError), "'!obj'");
  EXPECT_EQ(statusToString(-50), "-50");
}

TEST_F(SimAudioTest, TypedReadsOfEachKind) {
  EXPECT_EQ(readObjectList(hw, kSystemObject, kDevices), (std::vector<ObjectID>{40, 41}));
  EXPECT_TRUE(readObjectList(hw, kSystemObject, {kPropertyProcessObjects}).empty());
  EXPECT_EQ(readU32(hw, kSystemObject, {kPropertyDefaultInputDevice}), 40u);
  EXPECT_EQ(readU32(hw, kMic, {kPropertyTransportType}), fourCC("bltn"));
  EXPECT_EQ(readString(hw, kMic, kName), "Built-in Microphone");
  EXPECT_EQ(readF64(hw, kMic, kRate), 48000.0);
  EXPECT_EQ(readStreamConfiguration(hw, kMic, kInputLayout),
            (StreamConfiguration{.channelsPerBuffer = {2, 1}}));

  PropertyData bytes;
  ASSERT_EQ(hw.getPropertyData(kMic, {kPropertyProcessBundleID}, bytes), noErr);
  EXPECT_EQ(bytes, PropertyData(std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(SimAudioTest, FailedReadsAnswerTheirStatusAndLeaveOutputAlone) {
  struct Case {
    const char* what;
    ObjectID object;
    PropertyAddress address;
    OSStatus status;
  };
  const Case cases[] = {
      {"status given as text", kMic, {kPropertyDeviceUID}, kAudioHardwareUnknownPropertyError},
      {"status given as integer", kMic, {kPropertyDataSource, kScopeOutput}, -50},
      {"object listed but gone", kSpeaker, kName, kAudioHardwareBadObjectError},
      {"unknown object id", kUnknownObject, kDevices, kAudioHardwareBadObjectError},
      {"property not present",
       kMic,
       {kPropertyMute, kScopeOutput},
       kAudioHardwareUnknownPropertyError},
      {"element not present",
       kSystemObject,
       {kPropertyDevices, kScopeGlobal, 1},
       kAudioHardwareUnknownPropertyError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::uint32_t size = 1234;
    EXPECT_EQ(hw.getPropertyDataSize(c.object, c.address, size), c.status);
    EXPECT_EQ(size, 1234u);
    PropertyData out = std::string("untouched");
    EXPECT_EQ(hw.getPropertyData(c.object, c.address, out), c.status);
    EXPECT_EQ(out, PropertyData(std::string("untouched")));
    EXPECT_FALSE(readU32(hw, c.object, c.address));
    EXPECT_FALSE(readString(hw, c.object, c.address));
  }
}

TEST_F(SimAudioTest, TypedReadsRejectDataOfAnotherKind) {
  // The data source holds a Float64 where callers expect a UInt32 code.
  PropertyData raw;
  EXPECT_EQ(hw.getPropertyData(kMic, {kPropertyDataSource, kScopeInput}, raw), noErr);
  EXPECT_FALSE(readU32(hw, kMic, {kPropertyDataSource, kScopeInput}));
  EXPECT_FALSE(readF64(hw, kMic, kName));
  EXPECT_FALSE(readString(hw, kMic, kRate));
  EXPECT_FALSE(readStreamConfiguration(hw, kMic, {kPropertyStreams, kScopeInput}));
  EXPECT_TRUE(readObjectList(hw, kMic, kInputLayout).empty());
}

TEST_F(SimAudioTest, DataSizesFollowTheNativeLayouts) {
  struct Case {
    ObjectID object;
    PropertyAddress address;
    std::uint32_t size;
  };
  const Case cases[] = {
      {kSystemObject, {kPropertyDefaultInputDevice}, 4},
      {kMic, kRate, 8},
      {kSystemObject, kDevices, 8},
      {kSystemObject, {kPropertyProcessObjects}, 0},
      {kMic, kName, sizeof(void*)},
      {kMic, kInputLayout, 4 + 16 * 2},
      {kMic, {kPropertyProcessBundleID}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fourCCToString(c.address.selector));
    std::uint32_t size = 0;
    ASSERT_EQ(hw.getPropertyDataSize(c.object, c.address, size), noErr);
    EXPECT_EQ(size, c.size);
  }
}

TEST_F(SimAudioTest, HasPropertyAndSettable) {
  EXPECT_TRUE(hw.hasProperty(kMic, kRate));
  EXPECT_TRUE(hw.hasProperty(kMic, {kPropertyDeviceUID}));  // present, answers an error
  EXPECT_FALSE(hw.hasProperty(kMic, {kPropertyMute, kScopeOutput}));
  EXPECT_FALSE(hw.hasProperty(kSpeaker, kName));

  bool settable = false;
  EXPECT_EQ(hw.isPropertySettable(kMic, kRate, settable), noErr);
  EXPECT_TRUE(settable);
  EXPECT_EQ(hw.isPropertySettable(kMic, kName, settable), noErr);
  EXPECT_FALSE(settable);
  EXPECT_EQ(hw.isPropertySettable(kSpeaker, kName, settable), kAudioHardwareBadObjectError);
  EXPECT_EQ(hw.isPropertySettable(kMic, {kPropertyMute, kScopeOutput}, settable),
            kAudioHardwareUnknownPropertyError);
}

TEST_F(SimAudioTest, SetPropertyDataOutcomes) {
  struct Case {
    const char* what;
    ObjectID object;
    PropertyAddress address;
    PropertyData data;
    OSStatus status;
  };
  const Case cases[] = {
      {"not settable", kMic, kName, std::string("x"), kAudioHardwareIllegalOperationError},
      {"missing object", kSpeaker, kRate, 44100.0, kAudioHardwareBadObjectError},
      {"missing property",
       kMic,
       {kPropertyMute, kScopeOutput},
       1u,
       kAudioHardwareUnknownPropertyError},
      {"wrong type", kMic, kRate, 44100u, kAudioHardwareBadPropertySizeError},
      {"property answering an error",
       kMic,
       {kPropertyDeviceUID},
       std::string("x"),
       kAudioHardwareUnknownPropertyError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hw.setPropertyData(c.object, c.address, c.data), c.status);
  }
  EXPECT_EQ(readF64(hw, kMic, kRate), 48000.0);
  EXPECT_EQ(readString(hw, kMic, kName), "Built-in Microphone");

  ASSERT_EQ(hw.setPropertyData(kMic, kRate, 44100.0), noErr);
  ASSERT_EQ(hw.setPropertyData(kMic, kInputMute, 1u), noErr);
  EXPECT_EQ(readF64(hw, kMic, kRate), 44100.0);
  EXPECT_EQ(readU32(hw, kMic, kInputMute), 1u);

  // The next load replaces written values with the file's.
  hw.load(world());
  EXPECT_EQ(readF64(hw, kMic, kRate), 48000.0);
  EXPECT_EQ(readU32(hw, kMic, kInputMute), 0u);
}

TEST_F(SimAudioTest, MissingSectionMeansNoObjectsAtAll) {
  for (const json& section : {json(), json::object(), json::parse(R"({"objects": []})")}) {
    SCOPED_TRACE(section.dump());
    EXPECT_TRUE(hw.load(section).empty());
    EXPECT_FALSE(hw.hasProperty(kSystemObject, kDevices));
    std::uint32_t size = 0;
    EXPECT_EQ(hw.getPropertyDataSize(kSystemObject, kDevices, size), kAudioHardwareBadObjectError);
    EXPECT_TRUE(readObjectList(hw, kSystemObject, kDevices).empty());
    hw.load(world());
  }
}

TEST_F(SimAudioTest, BadEntriesAreSkippedWithWarnings) {
  const auto section = json::parse(R"({"objects": [
    "not an object",
    {"properties": {}},
    {"id": 0},
    {"id": -3},
    {"id": 1, "properties": {
      "dev#/glob": {"objects": [40]},
      "dIn ": {"u32": 1},
      "dOut/glob/x": {"u32": 1},
      "****/glob": {"u32": 1},
      "prs#/glob": {"objects": [1, "two"]},
      "nsrt/glob": {"u32": 1.5},
      "mute/glob": {"u32": 1, "f64": 1},
      "mute/inpt": {"u32": 1, "error": "who?"},
      "mute/outp": {},
      "ssrc/glob": {"error": 0},
      "ssrc/inpt": {"error": "toolong"},
      "pbid/glob": {"bytes": [1, 256]},
      "ppid/glob": 7,
      "tran/glob": {"u32": 5, "settable": "yes", "delayMs": -1, "colour": "red"}
    }},
    {"id": 1, "properties": {"dIn /glob": {"u32": 40}}},
    {"id": 40, "properties": []}
  ]})");
  const auto warnings = hw.load(section);
  // One warning per bad entry above, three for the "tran" extras.
  EXPECT_EQ(warnings.size(), 21u);

  EXPECT_EQ(readObjectList(hw, kSystemObject, kDevices), (std::vector<ObjectID>{40}));
  EXPECT_EQ(readU32(hw, kSystemObject, {kPropertyTransportType}), 5u);
  bool settable = true;
  EXPECT_EQ(hw.isPropertySettable(kSystemObject, {kPropertyTransportType}, settable), noErr);
  EXPECT_FALSE(settable);
  EXPECT_FALSE(hw.hasProperty(kSystemObject, {kPropertyDefaultInputDevice}));  // duplicate id
  EXPECT_FALSE(hw.hasProperty(kSystemObject, {kPropertyProcessObjects}));
  // Object 40 is kept without properties.
  bool ignored = false;
  EXPECT_EQ(hw.isPropertySettable(kMic, kName, ignored), kAudioHardwareUnknownPropertyError);

  for (const json& section : {json(42), json::parse(R"({"objects": {"id": 1}})")}) {
    EXPECT_EQ(hw.load(section).size(), 1u);
    EXPECT_FALSE(hw.hasProperty(kSystemObject, kDevices));
  }
}

TEST_F(SimAudioTest, ElementsInKeys) {
  hw.load(json::parse(R"({"objects": [{"id": 1, "properties": {
    "dev#/glob/0": {"objects": [40]}, "dev#/glob/3": {"objects": [43]}}}]})"));
  EXPECT_EQ(readObjectList(hw, kSystemObject, kDevices), std::vector<ObjectID>{40});
  EXPECT_EQ(readObjectList(hw, kSystemObject, {kPropertyDevices, kScopeGlobal, 3}),
            std::vector<ObjectID>{43});
}

TEST_F(SimAudioTest, SlowPropertiesDelayTheirReadsAndReadsAreCounted) {
  hw.load(json::parse(R"({"objects": [{"id": 1, "properties": {
    "dIn /glob": {"u32": 40, "delayMs": 30}, "dOut/glob": {"error": "stop", "delayMs": 30}}}]})"));
  const auto before = hw.readCount();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(readU32(hw, kSystemObject, {kPropertyDefaultInputDevice}), 40u);
  std::uint32_t size = 0;
  EXPECT_EQ(hw.getPropertyDataSize(kSystemObject, {kPropertyDefaultOutputDevice}, size),
            kAudioHardwareNotRunningError);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
  hw.hasProperty(kSystemObject, kDevices);
  EXPECT_EQ(hw.readCount() - before, 3u);
}

// ---- listeners -----------------------------------------------------------------------------

// Records every call of its block, and whether it ran on the expected queue.
struct Recorder {
  explicit Recorder(SerialQueue& q) : queue(q) {
    block = std::make_shared<const std::function<void(const std::vector<PropertyAddress>&)>>(
        [this](const std::vector<PropertyAddress>& addresses) {
          std::lock_guard lock(mutex);
          calls.push_back(addresses);
          if (!queue.isCurrent()) offQueue = true;
        });
  }
  std::vector<std::vector<PropertyAddress>> recorded() {
    queue.sync([] {});  // everything posted before this point has run
    std::lock_guard lock(mutex);
    EXPECT_FALSE(offQueue);
    return calls;
  }

  SerialQueue& queue;
  ListenerBlock block;
  std::mutex mutex;
  std::vector<std::vector<PropertyAddress>> calls;
  bool offQueue = false;
};

using Calls = std::vector<std::vector<PropertyAddress>>;

class SimAudioListenerTest : public SimAudioTest {
 protected:
  // The fixture world with some edits applied.
  json edited(const std::function<void(json& mic)>& edit) {
    json w = world();
    edit(w["objects"][1]["properties"]);
    return w;
  }

  SerialQueue queue{"audio-test"};
};

TEST_F(SimAudioListenerTest, FiresOnTheQueueOnlyForChangedProperties) {
  Recorder rate(queue), name(queue);
  ASSERT_EQ(hw.addPropertyListener(kMic, kRate, queue, rate.block), noErr);
  ASSERT_EQ(hw.addPropertyListener(kMic, kName, queue, name.block), noErr);

  // Settability and delay are not data: changing them notifies nobody.
  hw.load(edited([](json& mic) {
    mic["nsrt/glob"] = {{"f64", 44100}};
    mic["lnam/glob"]["delayMs"] = 1;
  }));
  EXPECT_EQ(rate.recorded(), (Calls{{kRate}}));
  EXPECT_TRUE(name.recorded().empty());

  // Loading the same content again changes nothing.
  hw.load(edited([](json& mic) { mic["nsrt/glob"] = {{"f64", 44100}}; }));
  EXPECT_EQ(rate.recorded().size(), 1u);
}

TEST_F(SimAudioListenerTest, ListenerFiresFromAnotherThreadWithoutSync) {
  std::promise<std::vector<PropertyAddress>> fired;
  auto block = std::make_shared<const std::function<void(const std::vector<PropertyAddress>&)>>(
      [&fired](const std::vector<PropertyAddress>& a) { fired.set_value(a); });
  ASSERT_EQ(hw.addPropertyListener(kMic, kInputMute, queue, block), noErr);
  ASSERT_EQ(hw.setPropertyData(kMic, kInputMute, 1u), noErr);
  auto future = fired.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(future.get(), std::vector<PropertyAddress>{kInputMute});
  ASSERT_EQ(hw.removePropertyListener(kMic, kInputMute, queue, block), noErr);
}

TEST_F(SimAudioListenerTest, SeveralChangesArriveInOneCall) {
  Recorder wildcard(queue), shared(queue);
  ASSERT_EQ(hw.addPropertyListener(
                kMic, {kPropertyWildcardSelector, kPropertyWildcardScope, kPropertyWildcardElement},
                queue, wildcard.block),
            noErr);
  // One block registered for two addresses hears about both in one call.
  ASSERT_EQ(hw.addPropertyListener(kMic, kRate, queue, shared.block), noErr);
  ASSERT_EQ(hw.addPropertyListener(kMic, kInputLayout, queue, shared.block), noErr);

  hw.load(edited([](json& mic) {
    mic["nsrt/glob"] = {{"f64", 96000}};
    mic["slay/inpt"] = {{"buffers", {1}}};
    mic["lnam/glob"] = {{"error", "!obj"}};  // value turning into an error is a change
    mic["uid /glob"] = {{"error", "nope"}};  // so is another error
  }));
  const auto all = wildcard.recorded();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(std::set<PropertyAddress>(all[0].begin(), all[0].end()),
            (std::set<PropertyAddress>{kRate, kInputLayout, kName, {kPropertyDeviceUID}}));
  const auto two = shared.recorded();
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(std::set<PropertyAddress>(two[0].begin(), two[0].end()),
            (std::set<PropertyAddress>{kRate, kInputLayout}));
}

TEST_F(SimAudioListenerTest, AppearingAndVanishingCountAsChanges) {
  Recorder devices(queue), rate(queue), mute(queue);
  ASSERT_EQ(hw.addPropertyListener(kSystemObject, kDevices, queue, devices.block), noErr);
  ASSERT_EQ(hw.addPropertyListener(kMic, kRate, queue, rate.block), noErr);
  const PropertyAddress outputMute{kPropertyMute, kScopeOutput};
  ASSERT_EQ(hw.addPropertyListener(kMic, outputMute, queue, mute.block), noErr);

  hw.load(edited([](json& mic) { mic["mute/outp"] = {{"u32", 1}}; }));
  EXPECT_EQ(mute.recorded(), (Calls{{outputMute}}));

  hw.load(json::parse(R"({"objects": [{"id": 1, "properties": {}}]})"));
  EXPECT_EQ(devices.recorded(), (Calls{{kDevices}}));
  EXPECT_EQ(rate.recorded(), (Calls{{kRate}}));
  EXPECT_EQ(mute.recorded().size(), 2u);

  // Registrations outlive their object and hear about it coming back.
  hw.load(world());
  EXPECT_EQ(rate.recorded().size(), 2u);
}

TEST_F(SimAudioListenerTest, RegistrationRules) {
  Recorder r(queue);
  EXPECT_EQ(hw.addPropertyListener(kSpeaker, kName, queue, r.block), kAudioHardwareBadObjectError);
  EXPECT_EQ(hw.addPropertyListener(kMic, kName, queue, nullptr),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(hw.removePropertyListener(kMic, kName, queue, r.block),
            kAudioHardwareIllegalOperationError);

  // The system object can be listened to before any audio section exists.
  hw.load(json());
  ASSERT_EQ(hw.addPropertyListener(kSystemObject, kDevices, queue, r.block), noErr);
  ASSERT_EQ(hw.addPropertyListener(kSystemObject, kDevices, queue, r.block), noErr);  // again
  hw.load(world());
  EXPECT_EQ(r.recorded(), (Calls{{kDevices}}));
  // Registered once: a single removal silences it.
  ASSERT_EQ(hw.removePropertyListener(kSystemObject, kDevices, queue, r.block), noErr);
  hw.load(json());
  EXPECT_EQ(r.recorded().size(), 1u);
}

TEST_F(SimAudioListenerTest, RemovedListenersStayQuiet) {
  Recorder kept(queue), removed(queue), removedWhileQueued(queue);
  ASSERT_EQ(hw.addPropertyListener(kMic, kRate, queue, kept.block), noErr);
  ASSERT_EQ(hw.addPropertyListener(kMic, kRate, queue, removed.block), noErr);
  ASSERT_EQ(hw.addPropertyListener(kMic, kRate, queue, removedWhileQueued.block), noErr);
  ASSERT_EQ(hw.removePropertyListener(kMic, kRate, queue, removed.block), noErr);

  // Hold the queue so the notification is posted but not yet run when the listener goes.
  std::promise<void> release;
  queue.async([f = release.get_future().share()] { f.wait(); });
  hw.load(edited([](json& mic) { mic["nsrt/glob"] = {{"f64", 22050}}; }));
  ASSERT_EQ(hw.removePropertyListener(kMic, kRate, queue, removedWhileQueued.block), noErr);
  release.set_value();

  EXPECT_EQ(kept.recorded().size(), 1u);
  EXPECT_TRUE(removed.recorded().empty());
  EXPECT_TRUE(removedWhileQueued.recorded().empty());
}

TEST_F(SimAudioListenerTest, SetPropertyDataNotifiesRealChangesOnly) {
  Recorder r(queue);
  ASSERT_EQ(hw.addPropertyListener(kMic, kInputMute, queue, r.block), noErr);
  ASSERT_EQ(hw.setPropertyData(kMic, kInputMute, 0u), noErr);  // same value
  EXPECT_TRUE(r.recorded().empty());
  ASSERT_EQ(hw.setPropertyData(kMic, kInputMute, 1u), noErr);
  EXPECT_EQ(r.recorded(), (Calls{{kInputMute}}));
  // Reloading the file's value (0) undoes the write, which is a change too.
  hw.load(world());
  EXPECT_EQ(r.recorded().size(), 2u);
}

TEST(SimAudioLifetime, PendingCallsAreDroppedWhenTheHardwareGoes) {
  SerialQueue queue("audio-test");
  Recorder r(queue);
  auto hw = std::make_unique<SimAudioHardware>();
  hw->load(world());
  ASSERT_EQ(hw->addPropertyListener(kMic, kRate, queue, r.block), noErr);

  std::promise<void> release;
  queue.async([f = release.get_future().share()] { f.wait(); });
  hw->load(json());
  hw.reset();
  release.set_value();
  EXPECT_TRUE(r.recorded().empty());
}

TEST(SimAudioConcurrency, ReadsWhileLoadingAndSetting) {
  SimAudioHardware hw;
  SerialQueue queue("audio-test");
  Recorder r(queue);
  hw.load(world());
  ASSERT_EQ(hw.addPropertyListener(kMic, kRate, queue, r.block), noErr);

  std::atomic<int> oddRates{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        readObjectList(hw, kSystemObject, kDevices);
        const auto rate = readF64(hw, kMic, kRate);
        if (rate != 48000.0 && rate != 8000.0 && rate != 11025.0) ++oddRates;
        std::uint32_t size = 0;
        hw.getPropertyDataSize(kMic, kInputLayout, size);
      }
    });
  }
  json other = world();
  other["objects"][1]["properties"]["nsrt/glob"] = {{"f64", 8000}, {"settable", true}};
  for (int i = 0; i < 100; ++i) {
    hw.load(i % 2 ? world() : other);
    hw.setPropertyData(kMic, kRate, 11025.0);
  }
  for (auto& thread : readers)
    thread.join();
  EXPECT_EQ(oddRates, 0);
  // Each round changes the rate twice (load, then the write).
  EXPECT_EQ(r.recorded().size(), 200u);
}

}  // namespace
}  // namespace orvix::audio
