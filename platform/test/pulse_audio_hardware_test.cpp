// The sound-server audio hardware against a private server with fake devices.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <mutex>

#include "linux/pulse_audio_hardware.h"
#include "orvix/common/clock.h"
#include "orvix/common/serial_queue.h"
#include "pulse_server_fixture.h"

namespace orvix::audio {
namespace {

using linuxbackend::PulseAudioHardware;
using linuxbackend::PulseConnection;
using nlohmann::json;
using pulsetest::PulseServerTest;
using pulsetest::waitUntil;

const PropertyAddress kDevices{kPropertyDevices, kScopeGlobal};
const PropertyAddress kDefaultInput{kPropertyDefaultInputDevice, kScopeGlobal};
const PropertyAddress kDefaultOutput{kPropertyDefaultOutputDevice, kScopeGlobal};
const PropertyAddress kUID{kPropertyDeviceUID, kScopeGlobal};
const PropertyAddress kName{kPropertyName, kScopeGlobal};
const PropertyAddress kTransport{kPropertyTransportType, kScopeGlobal};
const PropertyAddress kRate{kPropertyNominalSampleRate, kScopeGlobal};
const PropertyAddress kInputStreams{kPropertyStreams, kScopeInput};
const PropertyAddress kOutputStreams{kPropertyStreams, kScopeOutput};
const PropertyAddress kInputLayout{kPropertyStreamConfiguration, kScopeInput};
const PropertyAddress kInputSource{kPropertyDataSource, kScopeInput};
const PropertyAddress kInputMute{kPropertyMute, kScopeInput};

// Records every listener call.
class Recorder {
 public:
  ListenerBlock block() {
    return std::make_shared<const std::function<void(const std::vector<PropertyAddress>&)>>(
        [this](const std::vector<PropertyAddress>& addresses) {
          std::lock_guard lock(mutex_);
          calls_.push_back({monotonicNs(), addresses});
        });
  }
  struct Call {
    std::uint64_t atNs;
    std::vector<PropertyAddress> addresses;
  };
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t count() { return calls().size(); }

 private:
  std::mutex mutex_;
  std::vector<Call> calls_;
};

class PulseAudioHardwareTest : public PulseServerTest {
 protected:
  void SetUp() override {
    PulseServerTest::SetUp();
    hw_ = std::make_unique<PulseAudioHardware>(connection_);
  }

  // The id of the device whose 'uid ' is `uid`, if listed by 'dev#'.
  std::optional<ObjectID> deviceNamed(const std::string& uid) {
    for (ObjectID id : readObjectList(*hw_, kSystemObject, kDevices)) {
      if (readString(*hw_, id, kUID) == uid) return id;
    }
    return std::nullopt;
  }

  std::unique_ptr<PulseAudioHardware> hw_;
};

TEST_F(PulseAudioHardwareTest, InventoryOfFakeMicrophones) {
  struct Case {
    json options;
    FourCC transport;
    std::uint32_t channels;
  };
  const Case cases[] = {
      {{{"name", "usb_mic"}, {"description", "USB Mic"}, {"bus", "usb"}, {"rate", 48000}},
       fourCC("usb "),
       1},
      {{{"name", "bt_headset"},
        {"description", "BT Headset"},
        {"bus", "bluetooth"},
        {"rate", 16000},
        {"channels", 2}},
       fourCC("blue"),
       2},
      {{{"name", "laptop_mic"},
        {"description", "Built-in Mic"},
        {"formFactor", "internal"},
        {"bus", "pci"},
        {"rate", 44100}},
       fourCC("bltn"),
       1},
  };
  std::vector<std::unique_ptr<pulsetest::FakeDevice>> mics;
  for (const auto& c : cases)
    mics.push_back(plug(c.options));
  ASSERT_FALSE(testing::Test::HasFailure());

  const auto devices = readObjectList(*hw_, kSystemObject, kDevices);
  std::set<std::string> uids;
  for (ObjectID id : devices)
    uids.insert(readString(*hw_, id, kUID).value_or("?"));
  // Sources and sinks, no monitors: the three microphones, their feed sinks and the null sink.
  EXPECT_EQ(uids, (std::set<std::string>{"usb_mic", "bt_headset", "laptop_mic", "usb_mic_feed",
                                         "bt_headset_feed", "laptop_mic_feed", "orvix_null"}));

  for (const auto& c : cases) {
    const std::string uid = c.options["name"];
    SCOPED_TRACE(uid);
    const auto id = deviceNamed(uid);
    ASSERT_TRUE(id);
    EXPECT_EQ(readString(*hw_, *id, kName), c.options["description"].get<std::string>());
    EXPECT_EQ(readU32(*hw_, *id, kTransport), c.transport);
    EXPECT_EQ(readF64(*hw_, *id, kRate), c.options["rate"].get<double>());
    std::uint32_t size = 0;
    EXPECT_EQ(hw_->getPropertyDataSize(*id, kInputStreams, size), noErr);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(hw_->getPropertyDataSize(*id, kOutputStreams, size), noErr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(readStreamConfiguration(*hw_, *id, kInputLayout),
              (StreamConfiguration{{c.channels}}));
    EXPECT_EQ(readU32(*hw_, *id, kInputMute), 0u);
    // Remapped sources have no ports, so no data source.
    PropertyData data;
    EXPECT_EQ(hw_->getPropertyData(*id, kInputSource, data), kAudioHardwareUnknownPropertyError);
    EXPECT_FALSE(hw_->hasProperty(*id, kInputSource));
  }

  // An output device: streams on the output side only; the null sink names no bus.
  const auto sink = deviceNamed("orvix_null");
  ASSERT_TRUE(sink);
  std::uint32_t size = 0;
  EXPECT_EQ(hw_->getPropertyDataSize(*sink, kInputStreams, size), noErr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(hw_->getPropertyDataSize(*sink, kOutputStreams, size), noErr);
  EXPECT_EQ(size, 4u);
  PropertyData data;
  EXPECT_EQ(hw_->getPropertyData(*sink, kTransport, data), kAudioHardwareUnknownPropertyError);
  EXPECT_EQ(readU32(*hw_, kSystemObject, kDefaultOutput), *sink);
  bool settable = true;
  EXPECT_EQ(hw_->isPropertySettable(*sink, kRate, settable), noErr);
  EXPECT_FALSE(settable);
  EXPECT_EQ(hw_->setPropertyData(*sink, kRate, 48000.0), kAudioHardwareIllegalOperationError);

  // Unknown ids are not objects.
  EXPECT_EQ(hw_->getPropertyData(0x7FFFFFF0u, kUID, data), kAudioHardwareBadObjectError);
}

TEST_F(PulseAudioHardwareTest, DefaultInputFollowsTheServerAndFiresOnlyOnChange) {
  auto a = plug({{"name", "mic_a"}, {"bus", "usb"}});
  auto b = plug({{"name", "mic_b"}, {"bus", "usb"}});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(pactl("set-default-source mic_a"));
  const auto idA = deviceNamed("mic_a");
  const auto idB = deviceNamed("mic_b");
  ASSERT_TRUE(idA && idB);
  EXPECT_EQ(readU32(*hw_, kSystemObject, kDefaultInput), *idA);

  SerialQueue queue("listener");
  Recorder defaultInput;
  auto block = defaultInput.block();
  ASSERT_EQ(hw_->addPropertyListener(kSystemObject, kDefaultInput, queue, block), noErr);

  ASSERT_TRUE(pactl("set-default-source mic_b"));
  ASSERT_TRUE(waitUntil([&] { return defaultInput.count() == 1; }));
  EXPECT_EQ(defaultInput.calls()[0].addresses, std::vector<PropertyAddress>{kDefaultInput});
  EXPECT_EQ(readU32(*hw_, kSystemObject, kDefaultInput), *idB);

  // A server change that leaves the default source alone: the listener stays quiet. A second
  // listener on 'dOut' shows when the change has been seen.
  Recorder defaultOutput;
  auto outBlock = defaultOutput.block();
  ASSERT_EQ(hw_->addPropertyListener(kSystemObject, kDefaultOutput, queue, outBlock), noErr);
  ASSERT_TRUE(pactl("set-default-sink mic_a_feed"));
  ASSERT_TRUE(waitUntil([&] { return defaultOutput.count() == 1; }));
  queue.sync([] {});
  EXPECT_EQ(defaultInput.count(), 1u);

  // A monitor as the default source: no default input device.
  ASSERT_TRUE(pactl("set-default-source orvix_null.monitor"));
  ASSERT_TRUE(waitUntil([&] { return defaultInput.count() == 2; }));
  PropertyData data;
  EXPECT_NE(hw_->getPropertyData(kSystemObject, kDefaultInput, data), noErr);

  EXPECT_EQ(hw_->removePropertyListener(kSystemObject, kDefaultInput, queue, block), noErr);
  EXPECT_EQ(hw_->removePropertyListener(kSystemObject, kDefaultInput, queue, block),
            kAudioHardwareIllegalOperationError);
  ASSERT_TRUE(pactl("set-default-source mic_a"));
  ASSERT_TRUE(pactl("set-default-sink orvix_null"));
  ASSERT_TRUE(waitUntil([&] { return defaultOutput.count() == 2; }));
  queue.sync([] {});
  EXPECT_EQ(defaultInput.count(), 2u);
  hw_->removePropertyListener(kSystemObject, kDefaultOutput, queue, outBlock);
}

TEST_F(PulseAudioHardwareTest, DeviceListListenerSeesPlugAndUnplug) {
  SerialQueue queue("listener");
  Recorder devices;
  Recorder device;
  auto devicesBlock = devices.block();
  auto deviceBlock = device.block();
  ASSERT_EQ(hw_->addPropertyListener(kSystemObject, kDevices, queue, devicesBlock), noErr);

  auto mic = plug({{"name", "plugged"}, {"bus", "usb"}});
  ASSERT_TRUE(mic);
  ASSERT_TRUE(waitUntil([&] { return deviceNamed("plugged").has_value(); }));
  ASSERT_TRUE(waitUntil([&] { return devices.count() >= 1; }));
  for (const auto& call : devices.calls())
    EXPECT_EQ(call.addresses, std::vector<PropertyAddress>{kDevices});
  const ObjectID id = *deviceNamed("plugged");

  // A device listener for any of its properties, as a microphone worker keeps on its device.
  const PropertyAddress anyProperty{kPropertyWildcardSelector, kPropertyWildcardScope,
                                    kPropertyWildcardElement};
  ASSERT_EQ(hw_->addPropertyListener(id, anyProperty, queue, deviceBlock), noErr);
  const std::size_t before = devices.count();
  const std::uint64_t unplugAt = mic->remove();
  ASSERT_TRUE(waitUntil([&] { return devices.count() > before && device.count() >= 1; }));
  EXPECT_FALSE(deviceNamed("plugged"));
  const auto seenAt = devices.calls()[before].atNs;
  if (unplugAt != 0 && seenAt > unplugAt) {
    RecordProperty("unplug_seen_after_us", std::to_string((seenAt - unplugAt) / 1000));
    std::printf("unplug seen by the 'dev#' listener %.1f ms after the source was unloaded\n",
                (seenAt - unplugAt) / 1e6);
  }
  // The vanished device's listener heard about its properties, 'nsrt' among them.
  const auto deviceCalls = device.calls();
  const auto& gone = deviceCalls.front().addresses;
  EXPECT_NE(std::find(gone.begin(), gone.end(), kRate), gone.end());
  PropertyData data;
  EXPECT_EQ(hw_->getPropertyData(id, kRate, data), kAudioHardwareBadObjectError);
  // Listening on a device that is gone is refused.
  EXPECT_EQ(hw_->addPropertyListener(id, kRate, queue, deviceBlock), kAudioHardwareBadObjectError);

  hw_->removePropertyListener(kSystemObject, kDevices, queue, devicesBlock);
  hw_->removePropertyListener(id, anyProperty, queue, deviceBlock);
}

TEST_F(PulseAudioHardwareTest, UnreachableServerAnswersNotRunning) {
  auto nowhere = std::make_shared<PulseConnection>("unix:/nonexistent/orvix/native");
  PulseAudioHardware hw(nowhere);
  PropertyData data;
  std::uint32_t size = 0;
  EXPECT_EQ(hw.getPropertyData(kSystemObject, kDevices, data), kAudioHardwareNotRunningError);
  EXPECT_EQ(hw.getPropertyDataSize(kSystemObject, kDefaultInput, size),
            kAudioHardwareNotRunningError);
  EXPECT_FALSE(hw.hasProperty(kSystemObject, kDevices));
  EXPECT_EQ(hw.getPropertyData(0x100, kUID, data), kAudioHardwareBadObjectError);

  // A device id from a working connection means nothing once its server is unreachable.
  const auto sink = deviceNamed("orvix_null");
  ASSERT_TRUE(sink);
  EXPECT_EQ(hw.getPropertyData(*sink, kUID, data), kAudioHardwareBadObjectError);
}

// Server sockets that take connections and never say a word (every attempt runs into its
// time-out) or hang up at once (every attempt fails at once). Several threads connecting at once
// must each get an answer (one shared attempt, whose end wakes every waiter), and none may touch
// an attempt another thread dropped (AddressSanitizer sees that).
TEST_F(PulseAudioHardwareTest, ConcurrentConnectsToServersThatNeverAnswerOrHangUp) {
  struct Peer {
    const char* name;
    bool hangUp;
    int rounds;
  };
  for (const Peer peer : {Peer{"never answers", false, 1}, Peer{"hangs up", true, 12}}) {
    SCOPED_TRACE(peer.name);
    char dir[] = "/tmp/orvix-mute-server-XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    const std::string path = std::string(dir) + "/native";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 64), 0);
    std::thread hangingUp;
    if (peer.hangUp) {
      hangingUp = std::thread([listener] {
        for (;;) {
          const int client = ::accept(listener, nullptr, nullptr);
          if (client < 0) return;
          ::close(client);
        }
      });
    }

    auto connection = std::make_shared<PulseConnection>("unix:" + path);
    for (int round = 0; round < peer.rounds; ++round) {
      std::vector<std::future<int>> answers;
      for (int i = 0; i < 3; ++i) {
        answers.push_back(std::async(std::launch::async, [&] {
          linuxbackend::PulseServerInfo info;
          return connection->fetchServerInfo(info);
        }));
      }
      for (auto& answer : answers) {
        // Generous: one attempt takes at most its 3 s time-out; a waiter never woken, for ever.
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_NE(answer.get(), 0);
      }
      // Past the pause after a failed attempt, so that the next round connects again.
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    connection.reset();
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    if (hangingUp.joinable()) hangingUp.join();
    ::unlink(path.c_str());
    ::rmdir(dir);
  }
}

TEST_F(PulseAudioHardwareTest, ReconnectsWhenTheServerComesBack) {
  std::string error;
  auto other = pulsetest::PrivateServer::start(error);
  ASSERT_TRUE(other) << error;
  auto connection = std::make_shared<PulseConnection>(other->address());
  PulseAudioHardware hw(connection);
  ASSERT_FALSE(readObjectList(hw, kSystemObject, kDevices).empty());
  const ObjectID oldSink = readObjectList(hw, kSystemObject, kDevices).front();

  SerialQueue queue("listener");
  Recorder devices;
  auto block = devices.block();
  ASSERT_EQ(hw.addPropertyListener(kSystemObject, kDevices, queue, block), noErr);

  other->stop();
  // The listener hears that the devices went away; reads say the server is not running.
  ASSERT_TRUE(waitUntil([&] { return devices.count() >= 1; }));
  PropertyData data;
  EXPECT_EQ(hw.getPropertyData(kSystemObject, kDevices, data), kAudioHardwareNotRunningError);
  EXPECT_EQ(hw.getPropertyData(oldSink, kUID, data), kAudioHardwareBadObjectError);

  ASSERT_TRUE(other->restart());
  ASSERT_TRUE(waitUntil([&] { return !readObjectList(hw, kSystemObject, kDevices).empty(); }));
  // The new server's null sink is a new object.
  const auto ids = readObjectList(hw, kSystemObject, kDevices);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), oldSink), 0);
  // The listener heard about the return too, through the retry while it waits.
  ASSERT_TRUE(waitUntil([&] { return devices.count() >= 2; }));
  hw.removePropertyListener(kSystemObject, kDevices, queue, block);
}

}  // namespace
}  // namespace orvix::audio
