// The rules that turn sound-server devices into audio objects, on made-up devices with ports (the
// fake devices of a test server have none), and the Linux lid reading on a made-up /proc tree.
#include <gtest/gtest.h>

#include <pulse/def.h>

#include <filesystem>
#include <fstream>

#include "linux/linux_capture_authorization.h"
#include "linux/linux_power_registry.h"
#include "linux/pulse_device_model.h"

namespace orvix::linuxbackend {
namespace {

using audio::FourCC;
using audio::fourCC;

PulsePort port(const std::string& name, int available = PA_PORT_AVAILABLE_UNKNOWN,
               int type = PA_DEVICE_PORT_TYPE_UNKNOWN) {
  return PulsePort{name, name, available, type};
}

PulseDevice source(std::optional<std::string> bus, std::optional<std::string> formFactor = {},
                   std::vector<PulsePort> ports = {}, std::optional<std::string> active = {}) {
  PulseDevice d;
  d.isSource = true;
  d.bus = std::move(bus);
  d.formFactor = std::move(formFactor);
  d.ports = std::move(ports);
  d.activePort = std::move(active);
  return d;
}

TEST(PulseDeviceModel, TransportTypes) {
  struct Case {
    const char* what;
    PulseDevice device;
    std::optional<FourCC> expected;
  };
  const Case cases[] = {
      {"usb", source("usb"), fourCC("usb ")},
      {"bluetooth", source("bluetooth"), fourCC("blue")},
      {"pci without ports", source("pci"), fourCC("pci ")},
      {"firewire", source("firewire"), fourCC("1394")},
      {"thunderbolt", source("thunderbolt"), fourCC("thun")},
      {"hdmi", source("hdmi"), fourCC("hdmi")},
      {"displayport", source("displayport"), fourCC("dprt")},
      {"other bus: first four bytes", source("network"), fourCC("netw")},
      {"short bus: padded", source("sd"), fourCC("sd  ")},
      {"no bus", source(std::nullopt), std::nullopt},
      {"internal form factor wins over the bus", source("usb", "internal"), fourCC("bltn")},
      {"internal form factor without a bus", source(std::nullopt, "internal"), fourCC("bltn")},
      {"other form factor", source("usb", "webcam"), fourCC("usb ")},
      {"pci, active internal mic",
       source("pci", {}, {port("analog-input-internal-mic")}, "analog-input-internal-mic"),
       fourCC("bltn")},
      {"pci, analog port without jack detection",
       source("pci", {},
              {port("analog-input-mic", PA_PORT_AVAILABLE_UNKNOWN, PA_DEVICE_PORT_TYPE_MIC)},
              "analog-input-mic"),
       fourCC("bltn")},
      {"pci, analog port with jack detection",
       source("pci", {}, {port("analog-input-rear-mic", PA_PORT_AVAILABLE_YES)},
              "analog-input-rear-mic"),
       fourCC("pci ")},
      {"pci, headset port",
       source("pci", {},
              {port("analog-input-headset-mic", PA_PORT_AVAILABLE_UNKNOWN,
                    PA_DEVICE_PORT_TYPE_HEADSET)},
              "analog-input-headset-mic"),
       fourCC("pci ")},
      {"pci, line-in without jack detection",
       source("pci", {},
              {port("analog-input-linein", PA_PORT_AVAILABLE_UNKNOWN, PA_DEVICE_PORT_TYPE_LINE)},
              "analog-input-linein"),
       fourCC("pci ")},
      {"pci, internal port present but not active",
       source("pci", {}, {port("analog-input-internal-mic"), port("hdmi-input", 2)}, "hdmi-input"),
       fourCC("pci ")},
      {"usb, port named internal: the bus decides",
       source("usb", {}, {port("internal")}, "internal"), fourCC("usb ")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(transportType(c.device), c.expected);
  }
}

TEST(PulseDeviceModel, DataSources) {
  const std::vector<PulsePort> ports = {port("analog-input-internal-mic"),
                                        port("analog-input-headset-mic", PA_PORT_AVAILABLE_YES)};
  EXPECT_EQ(dataSource(source("pci", {}, ports, "analog-input-internal-mic")),
            kDataSourceInternalMic);
  EXPECT_EQ(dataSource(source("pci", {}, ports, "analog-input-headset-mic")),
            kDataSourceExternalMic);
  EXPECT_EQ(dataSource(source("usb", {}, {port("analog-input-mic")}, "analog-input-mic")),
            kDataSourceExternalMic);
  EXPECT_EQ(dataSource(source("usb")), std::nullopt);
  EXPECT_EQ(dataSource(source("pci", {}, ports)), std::nullopt);  // no active port

  // In the property table: 'ssrc' only when there is one.
  auto withPorts = source("pci", {}, ports, "analog-input-internal-mic");
  const auto table = deviceProperties(withPorts);
  const audio::PropertyAddress ssrc{audio::kPropertyDataSource, audio::kScopeInput};
  ASSERT_TRUE(table.count(ssrc));
  EXPECT_EQ(table.at(ssrc).value, audio::PropertyData{kDataSourceInternalMic});
  EXPECT_FALSE(deviceProperties(source("usb")).count(ssrc));
}

TEST(PulseDeviceModel, SystemObjectLeavesMonitorsOut) {
  PulseSnapshot s;
  auto mic = source("usb");
  mic.name = "mic";
  mic.id = 0x101;
  auto monitor = source(std::nullopt);
  monitor.name = "speaker.monitor";
  monitor.id = 0x102;
  monitor.isMonitor = true;
  PulseDevice speaker;
  speaker.name = "speaker";
  speaker.id = 0x103;
  s.sources = {mic, monitor};
  s.sinks = {speaker};
  s.server = {"speaker", "speaker.monitor"};
  auto table = systemProperties(s);
  const audio::PropertyAddress devices{audio::kPropertyDevices, audio::kScopeGlobal};
  const audio::PropertyAddress in{audio::kPropertyDefaultInputDevice, audio::kScopeGlobal};
  const audio::PropertyAddress out{audio::kPropertyDefaultOutputDevice, audio::kScopeGlobal};
  const std::vector<audio::ObjectID> expected{0x101, 0x103};
  EXPECT_EQ(table.at(devices).value, audio::PropertyData{expected});
  EXPECT_EQ(table.at(in).error, audio::kAudioHardwareUnspecifiedError);
  EXPECT_EQ(table.at(out).value, audio::PropertyData{std::uint32_t{0x103}});
  s.server.defaultSourceName = "mic";
  EXPECT_EQ(systemProperties(s).at(in).value, audio::PropertyData{std::uint32_t{0x101}});
}

PulseDevice sink(std::optional<std::string> bus, std::optional<std::string> formFactor = {},
                 std::vector<PulsePort> ports = {}, std::optional<std::string> active = {}) {
  auto d = source(std::move(bus), std::move(formFactor), std::move(ports), std::move(active));
  d.isSource = false;
  return d;
}

// Transport type and output data source of sinks: what tells headphones from speakers.
TEST(PulseDeviceModel, SinkTransportAndDataSource) {
  const auto speaker =
      port("analog-output-speaker", PA_PORT_AVAILABLE_UNKNOWN, PA_DEVICE_PORT_TYPE_SPEAKER);
  const auto headphones =
      port("analog-output-headphones", PA_PORT_AVAILABLE_YES, PA_DEVICE_PORT_TYPE_HEADPHONES);
  const auto untypedHeadphones = port("[Out] Headphones", PA_PORT_AVAILABLE_YES);
  const auto lineOut =
      port("analog-output-lineout", PA_PORT_AVAILABLE_YES, PA_DEVICE_PORT_TYPE_LINE);
  const auto hdmi = port("hdmi-output-0", PA_PORT_AVAILABLE_YES, PA_DEVICE_PORT_TYPE_HDMI);
  auto bluez = sink(std::nullopt);
  bluez.api = "bluez5";
  bluez.bluetoothProfile = "a2dp-sink";
  auto le = bluez;
  le.bluetoothProfile = "bap-sink";
  struct Case {
    const char* what;
    PulseDevice device;
    std::optional<FourCC> transport;
    std::optional<FourCC> source;
  };
  const Case cases[] = {
      {"laptop speaker", sink("pci", {}, {speaker, headphones}, speaker.name), kTransportBuiltIn,
       kDataSourceInternalSpeaker},
      {"headphones in the laptop's jack", sink("pci", {}, {speaker, headphones}, headphones.name),
       kTransportBuiltIn, kDataSourceHeadphones},
      {"untyped port named headphones",
       sink("pci", {}, {untypedHeadphones}, untypedHeadphones.name), kTransportBuiltIn,
       kDataSourceHeadphones},
      {"desktop line out", sink("pci", {}, {lineOut}, lineOut.name), fourCC("pci "), std::nullopt},
      {"HDMI output of the sound card", sink("pci", {}, {hdmi}, hdmi.name), fourCC("hdmi"),
       std::nullopt},
      {"Bluetooth by bus", sink("bluetooth", "headphone"), kTransportBluetooth, std::nullopt},
      {"Bluetooth by API", bluez, kTransportBluetooth, std::nullopt},
      {"Bluetooth LE", le, kTransportBluetoothLE, std::nullopt},
      {"USB headset", sink("usb", "headset", {headphones}, headphones.name), fourCC("usb "),
       std::nullopt},
      {"internal without ports", sink(std::nullopt, "internal"), kTransportBuiltIn, std::nullopt},
      {"virtual sink", sink(std::nullopt), std::nullopt, std::nullopt},
  };
  const audio::PropertyAddress ssrc{audio::kPropertyDataSource, audio::kScopeOutput};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(transportType(c.device), c.transport);
    EXPECT_EQ(dataSource(c.device), c.source);
    const auto table = deviceProperties(c.device);
    EXPECT_EQ(table.count(ssrc), c.source ? 1u : 0u);
  }
  // Only a device's own mute can be set.
  const auto table = deviceProperties(sink("usb"));
  EXPECT_TRUE(table.at({audio::kPropertyMute, audio::kScopeOutput}).settable);
  EXPECT_FALSE(table.at({audio::kPropertyNominalSampleRate, audio::kScopeGlobal}).settable);
}

// Streams grouped into process objects: one per process, running when a stream is not corked.
TEST(PulseDeviceModel, ProcessObjectsFromStreams) {
  auto stream = [](bool playback, audio::ObjectID process, bool corked,
                   std::optional<std::string> pid, std::optional<std::string> binary,
                   std::optional<std::string> appId = {}) {
    PulseStream s;
    s.playback = playback;
    s.processObject = process;
    s.corked = corked;
    s.processId = std::move(pid);
    s.processBinary = std::move(binary);
    s.applicationId = std::move(appId);
    return s;
  };
  PulseSnapshot s;
  s.playbacks = {
      stream(true, 0x200, true, "41", "player"),              // corked playback...
      stream(true, 0x200, false, "41", "player"),             // ...and a playing one
      stream(true, 0x201, true, "42", "paused"),              // only corked
      stream(true, 0x203, false, std::nullopt, std::nullopt,  // no pid, no binary
             "org.example.App"),
      stream(true, audio::kUnknownObject, false, std::nullopt, std::nullopt),  // a module's
  };
  s.recordings = {stream(false, 0x202, false, "43", "recorder"),
                  stream(false, 0x201, true, "42", "paused")};
  const auto tables = processProperties(s);
  using audio::PropertyData;
  const audio::PropertyAddress pid{audio::kPropertyProcessPID, audio::kScopeGlobal};
  const audio::PropertyAddress bundle{audio::kPropertyProcessBundleID, audio::kScopeGlobal};
  const audio::PropertyAddress out{audio::kPropertyProcessIsRunningOutput, audio::kScopeGlobal};
  const audio::PropertyAddress in{audio::kPropertyProcessIsRunningInput, audio::kScopeGlobal};
  struct Expected {
    audio::ObjectID id;
    std::optional<std::uint32_t> pid;
    std::string bundle;
    std::uint32_t output, input;
  };
  const Expected expected[] = {
      {0x200, 41, "player", 1, 0},
      {0x201, 42, "paused", 0, 0},
      {0x202, 43, "recorder", 0, 1},
      {0x203, std::nullopt, "org.example.App", 1, 0},
  };
  ASSERT_EQ(tables.size(), std::size(expected));
  for (const auto& e : expected) {
    SCOPED_TRACE(e.id);
    const auto& t = tables.at(e.id);
    if (e.pid) {
      EXPECT_EQ(t.at(pid).value, PropertyData{*e.pid});
    } else {
      EXPECT_FALSE(t.count(pid));
    }
    EXPECT_EQ(t.at(bundle).value, PropertyData{e.bundle});
    EXPECT_EQ(t.at(out).value, PropertyData{e.output});
    EXPECT_EQ(t.at(in).value, PropertyData{e.input});
  }
  const audio::PropertyAddress list{audio::kPropertyProcessObjects, audio::kScopeGlobal};
  EXPECT_EQ(systemProperties(s).at(list).value,
            (PropertyData{std::vector<audio::ObjectID>{0x200, 0x201, 0x202, 0x203}}));
}

class LidTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("orvix-lid-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_ / "input");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void writeLid(const std::string& state) {
    std::filesystem::create_directories(root_ / "lid" / "LID0");
    std::ofstream(root_ / "lid" / "LID0" / "state") << "state:      " << state << "\n";
  }
  power::RegistryAnswer read(std::string_view path = power::kRootDomainPath,
                             std::string_view name = power::kClamshellStateProperty) {
    LinuxPowerRegistry registry((root_ / "lid").string(), (root_ / "input").string());
    return registry.readProperty(path, name);
  }
  std::filesystem::path root_;
};

TEST_F(LidTest, ReadsTheAcpiLidState) {
  writeLid("open");
  auto answer = read();
  EXPECT_TRUE(answer.entryExists);
  EXPECT_EQ(answer.value, power::RegistryValue{false});
  writeLid("closed");
  EXPECT_EQ(read().value, power::RegistryValue{true});
}

TEST_F(LidTest, NoLidMeansTheEntryWithoutTheProperty) {
  // No ACPI lid, and an input folder with nothing that has a lid switch.
  std::ofstream(root_ / "input" / "event0") << "not a device";
  const auto answer = read();
  EXPECT_TRUE(answer.entryExists);
  EXPECT_FALSE(answer.value);
}

TEST_F(LidTest, OtherEntriesAndPropertiesAreAbsent) {
  writeLid("closed");
  EXPECT_FALSE(read("IOService:/AppleACPIPlatformExpert").entryExists);
  const auto other = read(power::kRootDomainPath, "SomethingElse");
  EXPECT_TRUE(other.entryExists);
  EXPECT_FALSE(other.value);
}

TEST(LinuxCaptureAuthorization, AlwaysAuthorized) {
  LinuxCaptureAuthorization authorization;
  EXPECT_EQ(authorization.microphoneAuthorizationStatus(), audio::AuthorizationStatus::Authorized);
}

}  // namespace
}  // namespace orvix::linuxbackend
