#include "audio_devices.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sim/sim_audio.h"

namespace orvix::devices {
namespace {

using nlohmann::json;

class FixedRegistry : public power::PowerRegistry {
 public:
  power::RegistryAnswer answer{true, std::nullopt};
  power::RegistryAnswer readProperty(std::string_view path, std::string_view name) override {
    if (path != power::kRootDomainPath || name != power::kClamshellStateProperty) return {};
    return answer;
  }
};

// One device object: an input stream unless `input` is false; any property may be left out by
// passing null.
json device(std::uint32_t id, json uid, json name, json transport = "usb ", bool input = true) {
  json props = json::object();
  if (!uid.is_null()) props["uid /glob"] = uid.is_string() ? json{{"string", uid}} : uid;
  if (!name.is_null()) props["lnam/glob"] = name.is_string() ? json{{"string", name}} : name;
  if (!transport.is_null()) props["tran/glob"] = {{"u32", transport}};
  if (input) props["stm#/inpt"] = {{"objects", {id * 10}}};
  props["nsrt/glob"] = {{"f64", 48000}};
  return {{"id", id}, {"properties", props}};
}

json system(std::vector<std::uint32_t> ids, json defaultInput) {
  json props = {{"dev#/glob", {{"objects", ids}}}};
  if (!defaultInput.is_null()) props["dIn /glob"] = {{"u32", defaultInput}};
  return {{"id", 1}, {"properties", props}};
}

class DevicesTest : public ::testing::Test {
 protected:
  void load(json objects) { hw.load({{"objects", std::move(objects)}}); }
  sim::SimAudioHardware hw;
  FixedRegistry registry;
  DeviceQueries queries{hw, registry};
};

TEST_F(DevicesTest, EnumerationKeepsReadableInputsInSystemOrder) {
  json builtIn = device(30, "BuiltInMicrophoneDevice", "MacBook Microphone", "bltn");
  json builtInNoSource = device(31, "BuiltInMicrophoneDevice", "Built-in B", "bltn");
  json builtInOtherUid = device(33, "another-uid", "Built-in C", "bltn");
  json builtInOther = device(32, "builtin-line", "Line In", "bltn");
  builtIn["properties"]["ssrc/inpt"] = {{"u32", "imic"}};
  builtInOther["properties"]["ssrc/inpt"] = {{"u32", "emic"}};
  load({system({20, 21, 22, 23, 24, 30, 31, 33, 32, 25, 26, 99}, 24), builtInOtherUid,
        device(20, json{{"error", "who?"}}, "No UID"),
        device(21, "no-name", json{{"error", "!obj"}}),
        device(22, "speaker", "Speakers", "usb ", false), device(23, "zero", "Zero Transport", 0),
        device(24, "usb-1", "USB Mic", "usb "), builtIn, builtInNoSource, builtInOther,
        device(25, "bt", "Headset", "blea"),
        device(26, "unreadable", "No Transport", json{{"error", "who?"}})});
  const auto devices = queries.inputDevices();
  std::vector<std::string> uids;
  for (const auto& d : devices)
    uids.push_back(d.uid);
  EXPECT_EQ(uids, (std::vector<std::string>{"zero", "usb-1", "BuiltInMicrophoneDevice",
                                            "BuiltInMicrophoneDevice", "another-uid",
                                            "builtin-line", "bt", "unreadable"}));
  auto find = [&](const std::string& uid) {
    for (const auto& d : devices)
      if (d.uid == uid) return d;
    return InputDevice{};
  };
  EXPECT_EQ(find("zero").transport, "unknown");
  EXPECT_EQ(find("usb-1").transport, "non-bluetooth");
  EXPECT_EQ(find("bt").transport, "bluetooth");
  EXPECT_EQ(find("unreadable").transport, "unknown");
  EXPECT_FALSE(find("unreadable").lidSide);
  EXPECT_TRUE(devices[2].lidSide);             // data source 'imic'
  EXPECT_TRUE(devices[3].lidSide);             // no data source: the uid decides
  EXPECT_FALSE(find("another-uid").lidSide);   // no data source, other uid
  EXPECT_FALSE(find("builtin-line").lidSide);  // data source other than 'imic'
  EXPECT_EQ(queries.defaultInputDeviceID(), 24u);
}

TEST_F(DevicesTest, DataSourceDecidesLidSide) {
  json mic = device(30, "other-uid", "Built-in", "bltn");
  mic["properties"]["ssrc/inpt"] = {{"u32", "imic"}};
  load({system({30}, 30), mic});
  EXPECT_TRUE(queries.inputDevices().at(0).lidSide);
}

TEST_F(DevicesTest, NoDeviceListMeansNoDevices) {
  load(json::array());
  EXPECT_TRUE(queries.inputDevices().empty());
  EXPECT_FALSE(queries.defaultInputDeviceID());
  load({system({}, 1)});
  EXPECT_TRUE(queries.inputDevices().empty());
}

TEST(DeviceNames, TransportNames) {
  using audio::fourCC;
  EXPECT_EQ(transportName(std::nullopt), "unknown");
  EXPECT_EQ(transportName(0u), "unknown");
  EXPECT_EQ(transportName(fourCC("usb ")), "non-bluetooth");
  EXPECT_EQ(transportName(fourCC("bltn")), "non-bluetooth");
  EXPECT_EQ(transportName(fourCC("blue")), "bluetooth");
  EXPECT_EQ(transportName(fourCC("blea")), "bluetooth");
}

TEST(DeviceNames, Normalisation) {
  EXPECT_EQ(normalizedName("  USB\t\tMIC  "), "usb mic");
  EXPECT_EQ(normalizedName("Cafe\xCC\x81 Mic"), normalizedName("CAF\xC3\x89 mic"));
  EXPECT_EQ(normalizedName("\xC2\xA0 Jabra\xE3\x80\x80Link "), "jabra link");
  EXPECT_EQ(normalizedName("   "), "");
}

TEST(DeviceNames, ChromiumSuffixes) {
  using V = std::vector<std::string>;
  EXPECT_EQ(withoutChromiumSuffixes("mic (usb) (1234:abcd)"), (V{"mic (usb)", "mic"}));
  EXPECT_EQ(withoutChromiumSuffixes("mic (1234:abcd)"), (V{"mic"}));
  EXPECT_EQ(withoutChromiumSuffixes("(default)"), V{});  // no space before the parenthesis
  EXPECT_EQ(withoutChromiumSuffixes("mic(1)"), V{});
  EXPECT_EQ(withoutChromiumSuffixes("mic (a(b))"), V{});  // nested: not a plain group
  EXPECT_EQ(withoutChromiumSuffixes("mic"), V{});
  EXPECT_EQ(withoutChromiumSuffixes(" (x)"), V{});  // nothing would be left
  EXPECT_EQ(withoutChromiumSuffixes("a (x) (y) (z)"), (V{"a (x) (y)", "a (x)"}));
}

// The resolution rules, one row per case. Devices: 40 "USB Mic" (default unless a row says
// otherwise), 41 "MacBook Microphone" (lid side), 42 "Jabra Link 380 (Bluetooth)", 43/44 two
// "Twin" devices, 45 "Studio (USB)".
struct ResolveCase {
  const char* what;
  std::vector<std::string> candidates;
  bool strict;
  bool lidClosed;
  std::uint32_t defaultInput;
  std::optional<std::string> excluding;
  Resolution::Case expected;
  std::string expectedUid = {};
  bool expectedAuto = false;
};

TEST_F(DevicesTest, ResolutionRules) {
  using C = Resolution::Case;
  const std::vector<ResolveCase> cases = {
      {"exact name", {"USB Mic"}, true, false, 40, {}, C::Device, "usb"},
      {"case, spaces, composition", {"  usb   MIC "}, true, false, 40, {}, C::Device, "usb"},
      {"NFD candidate", {"Ce\xCC\x81line Mic"}, true, false, 40, {}, C::Device, "celine"},
      {"one suffix stripped", {"USB Mic (0d8c:0014)"}, true, false, 40, {}, C::Device, "usb"},
      {"first stripped text wins",
       {"Studio (USB) (1234:5678)"},
       true,
       false,
       40,
       {},
       C::Device,
       "studio-usb"},
      {"second stripped text",
       {"Jabra Link 380 (Bluetooth) (0b0e:2466)"},
       true,
       false,
       40,
       {},
       C::Device,
       "jabra"},
      {"parenthesised only, literal", {"(Studio)"}, true, false, 40, {}, C::TopUnmatched},
      {"ambiguous stops the search", {"twin", "USB Mic"}, false, false, 40, {}, C::Ambiguous},
      {"strict: named but absent", {"Gone", ""}, true, false, 40, {}, C::TopUnmatched},
      {"non-strict: falls through to default",
       {"Gone", ""},
       false,
       false,
       40,
       {},
       C::Device,
       "usb",
       true},
      {"empty candidate: default", {""}, true, false, 40, {}, C::Device, "usb", true},
      {"lid closed: lid mic skipped",
       {"MacBook Microphone", "USB Mic"},
       true,
       true,
       40,
       {},
       C::Device,
       "usb"},
      {"lid open: lid mic chosen",
       {"MacBook Microphone", "USB Mic"},
       true,
       false,
       40,
       {},
       C::Device,
       "builtin"},
      {"lid closed, default is lid mic: none", {""}, true, true, 41, {}, C::None},
      {"lid closed, default lid mic, later name",
       {"", "USB Mic"},
       true,
       true,
       41,
       {},
       C::Device,
       "usb"},
      {"default excluded: nothing", {""}, false, false, 40, "usb", C::None},
      {"excluded device not matched by name", {"USB Mic"}, false, false, 40, "usb", C::None},
      {"empty list", {}, true, false, 40, {}, C::None},
      {"white space only is not empty", {"   "}, false, false, 40, {}, C::None},
      {"white space only, strict", {"   "}, true, false, 40, {}, C::TopUnmatched},
      {"default not a listed input", {""}, true, false, 77, {}, C::None},
  };
  json lid = device(41, "builtin", "MacBook Microphone", "bltn");
  lid["properties"]["ssrc/inpt"] = {{"u32", "imic"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    load({system({40, 41, 42, 43, 44, 45, 46}, c.defaultInput), device(40, "usb", "USB Mic"), lid,
          device(42, "jabra", "Jabra Link 380", "blue"), device(43, "twin-a", "Twin"),
          device(44, "twin-b", "TWIN "), device(45, "studio-usb", "Studio (USB)"),
          device(46, "celine", "C\xC3\xA9line Mic")});
    registry.answer = {true, power::RegistryValue{c.lidClosed}};
    const auto r = queries.resolve(c.candidates, queries.inputDevices(), c.excluding, c.strict);
    EXPECT_EQ(r.kind, c.expected);
    if (c.expected == C::Device) {
      EXPECT_EQ(r.device.uid, c.expectedUid);
      EXPECT_EQ(r.isAuto, c.expectedAuto);
    }
  }
}

TEST_F(DevicesTest, LidState) {
  struct Row {
    power::RegistryAnswer answer;
    bool closed;
  };
  const std::vector<Row> rows = {
      {{false, power::RegistryValue{true}}, false},               // no registry entry
      {{true, std::nullopt}, false},                              // no property
      {{true, power::RegistryValue{true}}, true},                 // closed
      {{true, power::RegistryValue{false}}, false},               // open
      {{true, power::RegistryValue{std::int64_t{1}}}, false},     // not a boolean
      {{true, power::RegistryValue{std::string("Yes")}}, false},  // not a boolean
  };
  for (const auto& row : rows) {
    registry.answer = row.answer;
    EXPECT_EQ(queries.isLidClosed(), row.closed);
  }
}

TEST_F(DevicesTest, NominalRateMustBePositive) {
  json zero = device(50, "z", "Z");
  zero["properties"]["nsrt/glob"] = {{"f64", 0}};
  load({system({40, 50}, 40), device(40, "usb", "USB Mic"), zero});
  EXPECT_EQ(queries.nominalSampleRate(40), 48000.0);
  EXPECT_FALSE(queries.nominalSampleRate(50));
  EXPECT_FALSE(queries.nominalSampleRate(99));
}

}  // namespace
}  // namespace orvix::devices
