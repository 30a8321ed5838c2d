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
#include <filesystem>
#include <map>
#include <sstream>

#include "linux/duck_record.h"
#include "linux/duck_record_store.h"
#include "linux/linux_workspace.h"
#include "linux/pulse_audio_hardware.h"
#include "pulse_server_fixture.h"

namespace orvix::audio {
namespace {

using linuxbackend::DuckedStream;
using linuxbackend::DuckRecord;
using linuxbackend::DuckRecordStore;
using linuxbackend::PulseAudioHardware;
using linuxbackend::PulseConnection;
using linuxbackend::PulseDucker;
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

// Ducking that must be undone whatever happens to the sink or to the process that ducked.
class PulseDuckRecoveryTest : public PulseOutputTest {
 protected:
  void SetUp() override {
    PulseOutputTest::SetUp();
    char path[] = "/tmp/orvix-duck-runtime-XXXXXX";
    ASSERT_TRUE(::mkdtemp(path));
    runtimeDir_ = path;
    store_ = DuckRecordStore::forRuntimeDir(runtimeDir_);
    ASSERT_TRUE(store_);
  }
  void TearDown() override {
    PulseOutputTest::TearDown();
    std::filesystem::remove_all(runtimeDir_);
  }
  std::shared_ptr<PulseDucker> ducker() {
    return std::make_shared<PulseDucker>(connection_, ::getpid(), store_);
  }
  static std::uint32_t times(std::uint32_t v, float level) {
    return pa_sw_volume_multiply(v, pa_sw_volume_from_linear(level));
  }
  std::string runtimeDir_;
  std::optional<DuckRecordStore> store_;
};

TEST_F(PulseDuckRecoveryTest, StreamsComeBackAfterTheirSinkWentAway) {
  // A headset whose streams move to the speakers when it goes, as a Bluetooth headset's do.
  addSink("orvix_builtin_speakers_sink", "device.bus=pci device.form_factor=internal");
  ASSERT_TRUE(pactl("set-default-sink orvix_builtin_speakers_sink"));
  const auto headsetModule = runCommand(
      "pactl load-module module-null-sink sink_name=orvix_bluetooth_headset_sink "
      "sink_properties=device.bus=bluetooth");
  ASSERT_TRUE(headsetModule);
  const auto headset = deviceNamed("orvix_bluetooth_headset_sink");
  const auto speakers = deviceNamed("orvix_builtin_speakers_sink");
  ASSERT_TRUE(headset && speakers);
  Player music(pacat("orvix_bluetooth_headset_sink", "orvix-headset-music-stream", 30000));
  ASSERT_TRUE(waitUntil([] { return volumesByName().count("orvix-headset-music-stream") > 0; }));
  const std::vector<std::uint32_t> original{30000, 30000};

  auto d = ducker();
  ASSERT_EQ(d->duck(*headset, 0.2f, 0.0f), noErr);
  ASSERT_EQ(volumesByName().at("orvix-headset-music-stream")[0], times(30000, 0.2f));
  ASSERT_TRUE(pactl("unload-module " + headsetModule->substr(0, headsetModule->find('\n'))));
  ASSERT_TRUE(waitUntil([&] { return !deviceNamed("orvix_bluetooth_headset_sink"); }));
  ASSERT_TRUE(volumesByName().count("orvix-headset-music-stream"));  // moved, still lowered

  // Ducking the speakers now scales the stream's first original, not its lowered volume.
  ASSERT_EQ(d->duck(*speakers, 0.5f, 0.0f), noErr);
  EXPECT_EQ(volumesByName().at("orvix-headset-music-stream")[0], times(30000, 0.5f));
  // Restoring the sink that is gone puts back what it lowered, wherever it plays now.
  EXPECT_EQ(d->duck(*headset, 1.0f, 0.0f), noErr);
  EXPECT_EQ(volumesByName().at("orvix-headset-music-stream"), original);
  EXPECT_EQ(d->duck(*speakers, 1.0f, 0.0f), noErr);
  EXPECT_EQ(volumesByName().at("orvix-headset-music-stream"), original);
  // Once restored, the gone sink is unknown again; its record is gone.
  EXPECT_EQ(d->duck(*headset, 1.0f, 0.0f), kAudioHardwareBadObjectError);
  EXPECT_TRUE(store_->list(10).empty());

  // A ducker that goes away puts back what it still held lowered.
  ASSERT_EQ(d->duck(*speakers, 0.2f, 0.0f), noErr);
  EXPECT_EQ(store_->list(10), std::vector<std::string>{d->recordName()});
  d.reset();
  EXPECT_EQ(volumesByName().at("orvix-headset-music-stream"), original);
  EXPECT_TRUE(store_->list(10).empty());
}

TEST_F(PulseDuckRecoveryTest, RecordsOfOwnersThatDiedAreRestoredByTheNextDucker) {
  addSink("orvix_recovery_speakers_sink", "device.bus=usb");
  const auto sink = deviceNamed("orvix_recovery_speakers_sink");
  ASSERT_TRUE(sink);
  Player abandoned(pacat("orvix_recovery_speakers_sink", "orvix-abandoned-stream", 40000));
  Player reused(pacat("orvix_recovery_speakers_sink", "orvix-reused-index-stream", 40000));
  Player otherServer(pacat("orvix_recovery_speakers_sink", "orvix-other-server-stream", 40000));
  Player heldByLive(pacat("orvix_recovery_speakers_sink", "orvix-held-by-live-stream", 40000));
  ASSERT_TRUE(waitUntil([] { return volumesByName().size() >= 4; }));
  linuxbackend::PulseSnapshot snapshot;
  ASSERT_EQ(connection_->fetchSnapshot(snapshot), 0);
  std::map<pid_t, const linuxbackend::PulseStream*> byPid;
  for (const auto& s : snapshot.playbacks)
    byPid[static_cast<pid_t>(std::stoi(s.processId.value_or("0")))] = &s;
  auto remembered = [&](const Player& p, std::uint32_t original) {
    return linuxbackend::duckedStreamFrom(*byPid.at(p.pid()), {original, original});
  };
  // Each stream as a crashed process left it: lowered to 10000.
  for (const auto& [pid, s] : byPid)
    ASSERT_TRUE(pactl("set-sink-input-volume " + std::to_string(s->index) + " 10000"));

  // A process that has ended, one whose pid now belongs to another process (this one, started
  // later), and the same dead owner on another server instance.
  pid_t dead = 0;
  {
    Player finished({"true"});
    dead = finished.pid();
  }
  const auto ownStart = linuxbackend::processStartTime(::getpid());
  ASSERT_TRUE(ownStart);
  const std::uint32_t cookie = snapshot.server.cookie;
  DuckedStream wrongProcess = remembered(reused, 40000);
  wrongProcess.processId = "1";  // the index has been given to another program's stream
  const std::pair<std::string, DuckRecord> records[] = {
      {"ducked-dead.json", {dead, 1, cookie, {remembered(abandoned, 40000), wrongProcess}}},
      {"ducked-reused-pid.json", {::getpid(), *ownStart + 1, cookie, {}}},
      {"ducked-other-server.json", {dead, 1, cookie + 1, {remembered(otherServer, 40000)}}},
      // A live owner (this very process) holding a stream lowered: left alone, but its
      // original is the one the next duck goes by.
      {"ducked-live.json", {::getpid(), *ownStart, cookie, {remembered(heldByLive, 40000)}}},
      {"ducked-garbage.json", {}},
  };
  for (const auto& [name, record] : records) {
    ASSERT_TRUE(store_->write(
        name, name == "ducked-garbage.json" ? "{\"version\":" : serializeDuckRecord(record)));
  }

  auto d = ducker();  // starts putting back what the dead owners left
  ASSERT_TRUE(waitUntil([] { return volumesByName().at("orvix-abandoned-stream")[0] == 40000; }));
  ASSERT_TRUE(waitUntil([&] {
    const auto names = store_->list(10);
    return std::find(names.begin(), names.end(), "ducked-dead.json") == names.end();
  }));
  // A live owner's record, one of another server instance (a process of the same user may use
  // another server) and one that cannot be read stay.
  const auto names = store_->list(10);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"ducked-other-server.json", "ducked-live.json",
                                   "ducked-garbage.json"}));
  const auto now = volumesByName();
  EXPECT_EQ(now.at("orvix-reused-index-stream")[0], 10000u);
  EXPECT_EQ(now.at("orvix-other-server-stream")[0], 10000u);
  EXPECT_EQ(now.at("orvix-held-by-live-stream")[0], 10000u);

  ASSERT_EQ(d->duck(*sink, 0.5f, 0.0f), noErr);
  const auto ducked = volumesByName();
  EXPECT_EQ(ducked.at("orvix-abandoned-stream")[0], times(40000, 0.5f));
  EXPECT_EQ(ducked.at("orvix-held-by-live-stream")[0], times(40000, 0.5f));
  EXPECT_EQ(ducked.at("orvix-reused-index-stream")[0], times(10000, 0.5f));
  // Its own record names every stream it lowered, with the originals it will put back.
  const auto own = store_->read(d->recordName(), linuxbackend::kDuckRecordMaxBytes);
  ASSERT_TRUE(own);
  const auto record = linuxbackend::parseDuckRecord(*own);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->ownerPid, ::getpid());
  EXPECT_EQ(record->serverCookie, cookie);
  EXPECT_EQ(record->streams.size(), 4u);
  ASSERT_EQ(d->duck(*sink, 1.0f, 0.0f), noErr);
  EXPECT_EQ(volumesByName().at("orvix-held-by-live-stream")[0], 40000u);
  EXPECT_FALSE(store_->read(d->recordName(), linuxbackend::kDuckRecordMaxBytes));
}

}  // namespace
}  // namespace orvix::audio
