// What the output functions read from the sound server, against a private server: the default
// sink, transport types of sinks made with properties, mute, process objects of playing and
// recording streams, and ducking.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pulse/pulseaudio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>

#include "linux/linux_workspace.h"
#include "linux/pulse_audio_hardware.h"
#include "pulse_server_fixture.h"

namespace orvix::audio {
namespace {

using linuxbackend::PulseAudioHardware;
using linuxbackend::PulseConnection;
using nlohmann::json;
using pulsetest::PulseServerTest;
using pulsetest::runCommand;
using pulsetest::shellQuote;
using pulsetest::waitUntil;

const PropertyAddress kDevices{kPropertyDevices, kScopeGlobal};
const PropertyAddress kDefaultOutput{kPropertyDefaultOutputDevice, kScopeGlobal};
const PropertyAddress kProcesses{kPropertyProcessObjects, kScopeGlobal};
const PropertyAddress kUID{kPropertyDeviceUID, kScopeGlobal};
const PropertyAddress kTransport{kPropertyTransportType, kScopeGlobal};
const PropertyAddress kOutputSource{kPropertyDataSource, kScopeOutput};
const PropertyAddress kOutputMute{kPropertyMute, kScopeOutput};
const PropertyAddress kOutputLayout{kPropertyStreamConfiguration, kScopeOutput};
const PropertyAddress kRate{kPropertyNominalSampleRate, kScopeGlobal};
const PropertyAddress kPid{kPropertyProcessPID, kScopeGlobal};
const PropertyAddress kBundle{kPropertyProcessBundleID, kScopeGlobal};
const PropertyAddress kRunningOutput{kPropertyProcessIsRunningOutput, kScopeGlobal};
const PropertyAddress kRunningInput{kPropertyProcessIsRunningInput, kScopeGlobal};

// A pacat (or parec) process with its input from /dev/zero, ended on destruction.
class Player {
 public:
  explicit Player(std::vector<std::string> args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/zero", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Player() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A playback stream of this very process, made with libpulse on its own connection, silent.
class OwnStream {
 public:
  OwnStream(const std::string& server, const std::string& sink, bool corked)
      : connection_(std::make_shared<PulseConnection>(server)) {
    PulseConnection::Lock lock(*connection_);
    int error = 0;
    pa_context* context = connection_->contextLocked(error);
    if (!context) return;
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    stream_ = pa_stream_new(context, "own", &spec, nullptr);
    pa_stream_set_state_callback(
        stream_, [](pa_stream*, void* c) { static_cast<PulseConnection*>(c)->signalLocked(); },
        connection_.get());
    pa_stream_set_write_callback(
        stream_,
        [](pa_stream* s, std::size_t bytes, void*) {
          void* data = nullptr;
          if (pa_stream_begin_write(s, &data, &bytes) < 0 || !data) return;
          std::fill_n(static_cast<char*>(data), bytes, 0);
          pa_stream_write(s, data, bytes, nullptr, 0, PA_SEEK_RELATIVE);
        },
        nullptr);
    const auto flags = corked ? PA_STREAM_START_CORKED : PA_STREAM_NOFLAGS;
    pa_stream_connect_playback(stream_, sink.c_str(), nullptr, flags, nullptr, nullptr);
    for (;;) {
      const auto state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) {
        ready_ = true;
        break;
      }
      if (!PA_STREAM_IS_GOOD(state)) break;
      pa_threaded_mainloop_wait(connection_->mainloop());
    }
  }
  ~OwnStream() { close(); }
  void close() {
    if (!stream_) return;
    PulseConnection::Lock lock(*connection_);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }
  bool ready() const { return ready_; }
  bool cork(bool corked) {
    PulseConnection::Lock lock(*connection_);
    return connection_->waitLocked(pa_stream_cork(stream_, corked, nullptr, nullptr));
  }

 private:
  std::shared_ptr<PulseConnection> connection_;
  pa_stream* stream_ = nullptr;
  bool ready_ = false;
};

class PulseOutputTest : public PulseServerTest {
 protected:
  void SetUp() override {
    PulseServerTest::SetUp();
    hw_ = std::make_unique<PulseAudioHardware>(connection_);
  }
  void TearDown() override {
    for (auto it = modules_.rbegin(); it != modules_.rend(); ++it)
      pactl("unload-module " + *it);
    pactl("set-default-sink orvix_null");
  }

  // Loads a null sink with these device properties ("device.bus=usb ..."); unloaded after the
  // test.
  void addSink(const std::string& name, const std::string& properties, int channels = 2) {
    const auto out = runCommand(
        "pactl load-module module-null-sink sink_name=" + name +
        " channels=" + std::to_string(channels) + " " +
        shellQuote("sink_properties=\"device.description=" + name + " " + properties + "\""));
    ASSERT_TRUE(out) << name;
    modules_.push_back(out->substr(0, out->find('\n')));
  }

  std::optional<ObjectID> deviceNamed(const std::string& uid) {
    for (ObjectID id : readObjectList(*hw_, kSystemObject, kDevices)) {
      if (readString(*hw_, id, kUID) == uid) return id;
    }
    return std::nullopt;
  }

  // The process object whose 'ppid' is `pid`.
  std::optional<ObjectID> processWithPid(pid_t pid) {
    for (ObjectID id : readObjectList(*hw_, kSystemObject, kProcesses)) {
      if (readU32(*hw_, id, kPid) == static_cast<std::uint32_t>(pid)) return id;
    }
    return std::nullopt;
  }

  // Every playback stream's per-channel volume as pactl reports it, by media.name.
  static std::map<std::string, std::vector<std::uint32_t>> volumesByName() {
    std::map<std::string, std::vector<std::uint32_t>> out;
    const auto text = runCommand("pactl --format=json list sink-inputs");
    if (!text) return out;
    for (const auto& input : json::parse(*text)) {
      std::vector<std::uint32_t> channels;
      for (const auto& [channel, v] : input["volume"].items())
        channels.push_back(v["value"].get<std::uint32_t>());
      out[input["properties"].value("media.name", "")] = channels;
    }
    return out;
  }

  static std::vector<std::string> pacat(const std::string& sink, const std::string& name,
                                        std::optional<int> volume = {}) {
    std::vector<std::string> args{"pacat",
                                  "--playback",
                                  "--raw",
                                  "--latency-msec=100",
                                  "--device=" + sink,
                                  "--stream-name=" + name};
    if (volume) args.push_back("--volume=" + std::to_string(*volume));
    return args;
  }

  std::unique_ptr<PulseAudioHardware> hw_;
  std::vector<std::string> modules_;
};

TEST_F(PulseOutputTest, DefaultOutputDeviceFollowsTheServer) {
  const auto null = deviceNamed("orvix_null");
  ASSERT_TRUE(null);
  EXPECT_EQ(readU32(*hw_, kSystemObject, kDefaultOutput), *null);
  addSink("second", "device.bus=usb");
  ASSERT_TRUE(pactl("set-default-sink second"));
  const auto second = deviceNamed("second");
  ASSERT_TRUE(second);
  EXPECT_EQ(readU32(*hw_, kSystemObject, kDefaultOutput), *second);

  // Without any sink there is no default output: the read fails.
  const auto modules = runCommand("pactl list short modules | grep module-null-sink | cut -f1");
  ASSERT_TRUE(modules);
  std::istringstream lines(*modules);
  for (std::string index; std::getline(lines, index);)
    pactl("unload-module " + index);
  modules_.clear();
  ASSERT_TRUE(waitUntil([&] { return !deviceNamed("orvix_null"); }));
  PropertyData data;
  EXPECT_NE(hw_->getPropertyData(kSystemObject, kDefaultOutput, data), noErr);
  ASSERT_TRUE(
      pactl("load-module module-null-sink sink_name=orvix_null "
            "sink_properties=device.description=Null"));
}

TEST_F(PulseOutputTest, SinksByProperties) {
  struct Case {
    const char* name;
    const char* properties;
    std::optional<FourCC> transport;
  };
  const Case cases[] = {
      {"bt_headphones", "device.bus=bluetooth device.form_factor=headphone", fourCC("blue")},
      {"bt_le", "device.api=bluez5 api.bluez5.profile=bap-sink", fourCC("blea")},
      {"speakers", "device.form_factor=internal device.bus=pci", fourCC("bltn")},
      {"usb_headset", "device.bus=usb device.form_factor=headset", fourCC("usb ")},
      {"virtual", "device.class=filter", std::nullopt},
  };
  for (const auto& c : cases)
    addSink(c.name, c.properties, 1);
  ASSERT_FALSE(HasFatalFailure());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = deviceNamed(c.name);
    ASSERT_TRUE(id);
    EXPECT_EQ(readU32(*hw_, *id, kTransport), c.transport);
    EXPECT_EQ(hw_->hasProperty(*id, kTransport), c.transport.has_value());
    // Null sinks have no ports, so no data source (a built-in one without it is no headphone).
    EXPECT_FALSE(hw_->hasProperty(*id, kOutputSource));
    EXPECT_EQ(readStreamConfiguration(*hw_, *id, kOutputLayout), (StreamConfiguration{{1}}));
  }
}

TEST_F(PulseOutputTest, MuteIsReadAndSetOnTheSink) {
  addSink("mutable", "device.bus=usb");
  const auto id = deviceNamed("mutable");
  ASSERT_TRUE(id);
  auto pactlMute = [] { return runCommand("pactl get-sink-mute mutable").value_or("?"); };
  EXPECT_EQ(readU32(*hw_, *id, kOutputMute), 0u);
  bool settable = false;
  EXPECT_EQ(hw_->isPropertySettable(*id, kOutputMute, settable), noErr);
  EXPECT_TRUE(settable);

  EXPECT_EQ(hw_->setPropertyData(*id, kOutputMute, std::uint32_t{1}), noErr);
  EXPECT_EQ(pactlMute(), "Mute: yes\n");
  EXPECT_EQ(readU32(*hw_, *id, kOutputMute), 1u);
  ASSERT_TRUE(pactl("set-sink-mute mutable 0"));
  EXPECT_EQ(readU32(*hw_, *id, kOutputMute), 0u);

  // Wrong data, other properties, other objects.
  EXPECT_EQ(hw_->setPropertyData(*id, kOutputMute, 1.0), kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(hw_->isPropertySettable(*id, kRate, settable), noErr);
  EXPECT_FALSE(settable);
  EXPECT_EQ(hw_->setPropertyData(*id, kRate, 8000.0), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(hw_->setPropertyData(kUnknownObject, kOutputMute, std::uint32_t{1}),
            kAudioHardwareBadObjectError);
  EXPECT_EQ(pactlMute(), "Mute: no\n");
}

TEST_F(PulseOutputTest, ProcessObjectsOfPlayingAndRecordingStreams) {
  // Another process playing, one recording, and this process with a corked stream.
  Player player(pacat("orvix_null", "music"));
  Player recorder({"parec", "--raw", "--latency-msec=100", "--device=orvix_null.monitor"});
  ASSERT_GT(player.pid(), 0);
  ASSERT_GT(recorder.pid(), 0);
  OwnStream own(server_->address(), "orvix_null", /*corked=*/true);
  ASSERT_TRUE(own.ready());
  ASSERT_TRUE(
      waitUntil([&] { return processWithPid(player.pid()) && processWithPid(recorder.pid()); }));

  struct Case {
    pid_t pid;
    std::string bundle;
    std::uint32_t output, input;
  };
  const std::string ownBundle =
      linuxbackend::ProcWorkspace().mainBundleIdentifier().value_or("(none)");
  const Case cases[] = {
      {player.pid(), "pacat", 1, 0},
      {recorder.pid(), "pacat", 0, 1},  // parec is a link to pacat
      {::getpid(), ownBundle, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle);
    const auto id = processWithPid(c.pid);
    ASSERT_TRUE(id);
    EXPECT_EQ(readString(*hw_, *id, kBundle), c.bundle);
    EXPECT_EQ(readU32(*hw_, *id, kRunningOutput), c.output);
    EXPECT_EQ(readU32(*hw_, *id, kRunningInput), c.input);
  }

  // This process's object keeps its id as its streams come and go.
  const ObjectID self = *processWithPid(::getpid());
  ASSERT_TRUE(own.cork(false));
  EXPECT_EQ(readU32(*hw_, self, kRunningOutput), 1u);
  own.close();
  ASSERT_TRUE(waitUntil([&] { return !processWithPid(::getpid()); }));
  PropertyData data;
  EXPECT_EQ(hw_->getPropertyData(self, kPid, data), kAudioHardwareBadObjectError);
  OwnStream again(server_->address(), "orvix_null", /*corked=*/false);
  ASSERT_TRUE(again.ready());
  EXPECT_EQ(processWithPid(::getpid()), self);
}

TEST_F(PulseOutputTest, DuckLowersOtherProcessesAndRestoresTheirVolumes) {
  addSink("duck_sink", "device.bus=usb");
  const auto sink = deviceNamed("duck_sink");
  ASSERT_TRUE(sink);
  Player loud(pacat("duck_sink", "loud"));
  Player quiet(pacat("duck_sink", "quiet", 30000));
  Player elsewhere(pacat("orvix_null", "elsewhere"));
  OwnStream own(server_->address(), "duck_sink", false);
  ASSERT_TRUE(own.ready());
  ASSERT_TRUE(waitUntil([] { return volumesByName().size() == 4; }));
  const auto before = volumesByName();
  ASSERT_EQ(before.at("quiet"), (std::vector<std::uint32_t>{30000, 30000}));

  const DuckFunction duck = hw_->lookUpAudioDeviceDuck();
  ASSERT_TRUE(duck);
  auto times = [](std::uint32_t v, float level) {
    return pa_sw_volume_multiply(v, pa_sw_volume_from_linear(level));
  };
  // Ducking twice scales the original volumes, not the ducked ones.
  for (float level : {0.5f, 0.25f}) {
    SCOPED_TRACE(level);
    ASSERT_EQ(duck(*sink, level, 0.3f), noErr);
    const auto ducked = volumesByName();
    EXPECT_EQ(ducked.at("loud")[0], times(PA_VOLUME_NORM, level));
    EXPECT_EQ(ducked.at("quiet")[1], times(30000, level));
    EXPECT_EQ(ducked.at("elsewhere"), before.at("elsewhere"));  // another sink
    EXPECT_EQ(ducked.at("own"), before.at("own"));              // this process
  }

  // A stream that starts while ducked is left alone, and unducking does not touch it.
  Player late(pacat("duck_sink", "late", 20000));
  ASSERT_TRUE(waitUntil([] { return volumesByName().count("late") > 0; }));
  ASSERT_EQ(duck(*sink, 1.0f, 0.0f), noErr);
  const auto after = volumesByName();
  for (const char* name : {"loud", "quiet", "elsewhere", "own"})
    EXPECT_EQ(after.at(name), before.at(name)) << name;
  EXPECT_EQ(after.at("late"), (std::vector<std::uint32_t>{20000, 20000}));

  // Unducking again has nothing to do; wrong objects and levels are refused.
  EXPECT_EQ(duck(*sink, 1.0f, 0.0f), noErr);
  EXPECT_EQ(duck(kUnknownObject, 0.5f, 0.0f), kAudioHardwareBadObjectError);
  EXPECT_EQ(duck(*sink, NAN, 0.0f), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(volumesByName(), after);
}

}  // namespace
}  // namespace orvix::audio
