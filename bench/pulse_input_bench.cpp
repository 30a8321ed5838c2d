// Figures of the sound-server input unit against a private server and a fake live microphone
// (48 kHz mono): how soon audio arrives after start(), which slices arrive, and what the
// connection's main-loop thread costs while recording.
//
//   build/default/bin/orvix_pulse_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "linux/pulse_audio_hardware.h"
#include "linux/pulse_input_unit.h"
#include "orvix/common/clock.h"
#include "pulse_test_support.h"

namespace {

using namespace orvix;
using namespace orvix::audio;

struct Setup {
  std::unique_ptr<pulsetest::PrivateServer> server;
  std::unique_ptr<pulsetest::FakeDevice> mic;
  std::shared_ptr<linuxbackend::PulseConnection> connection;
  std::unique_ptr<linuxbackend::PulseAudioHardware> hw;
  ObjectID device = kUnknownObject;
  std::string error;
};

// One server and one microphone for the whole run.
Setup& setup() {
  static Setup* s = [] {
    auto* s = new Setup();
    s->server = pulsetest::PrivateServer::start(s->error);
    if (!s->server) return s;
    ::setenv("PULSE_SERVER", s->server->address().c_str(), 1);
    s->mic = pulsetest::FakeDevice::make(
        "plug", {{"name", "bench_mic"}, {"bus", "usb"}, {"rate", 48000}}, s->error);
    if (!s->mic) return s;
    s->connection = std::make_shared<linuxbackend::PulseConnection>(s->server->address());
    s->hw = std::make_unique<linuxbackend::PulseAudioHardware>(s->connection);
    for (ObjectID id : readObjectList(*s->hw, kSystemObject, {kPropertyDevices, kScopeGlobal})) {
      if (readString(*s->hw, id, {kPropertyDeviceUID, kScopeGlobal}) == "bench_mic") s->device = id;
    }
    if (s->device == kUnknownObject) s->error = "the fake microphone is not listed";
    return s;
  }();
  return *s;
}

struct Sink {
  AudioUnit* unit = nullptr;
  std::atomic<std::uint64_t> firstNs{0};
  std::atomic<std::uint64_t> frames{0};
  std::mutex mutex;
  std::vector<std::uint32_t> slices;
  float buffer[8192];

  static OSStatus callback(void* refCon, std::uint32_t* flags, const AudioTimeStamp* stamp,
                           std::uint32_t bus, std::uint32_t count) {
    auto* s = static_cast<Sink*>(refCon);
    std::uint64_t none = 0;
    s->firstNs.compare_exchange_strong(none, monotonicNs());
    AudioBufferList list{1, {AudioBuffer{1, sizeof s->buffer, s->buffer}}};
    s->unit->render(flags, stamp, bus, count, list);
    s->frames += count;
    std::lock_guard lock(s->mutex);
    s->slices.push_back(count);
    return noErr;
  }
};

std::unique_ptr<AudioUnit> makeUnit(Sink& sink) {
  Setup& s = setup();
  linuxbackend::PulseAudioComponents components(s.connection);
  std::unique_ptr<AudioUnit> unit;
  components.newInstance(
      components.findNext(nullptr, {kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
                                    kAudioUnitManufacturer_Apple, 0, 0}),
      unit);
  sink.unit = unit.get();
  unit->setProperty(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0,
                    std::uint32_t{s.device});
  unit->setProperty(kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1,
                    monoFloatDescription(48000));
  unit->setProperty(kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0,
                    std::uint32_t{8192});
  unit->setProperty(kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 0,
                    RenderCallbackStruct{&Sink::callback, &sink});
  unit->initialize();
  return unit;
}

// CPU time (ns) used so far by this process's thread named `name`.
std::uint64_t threadCpuNs(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string threadName;
    std::getline(comm, threadName);
    if (threadName != name) continue;
    std::ifstream schedstat(task.path() / "schedstat");
    std::uint64_t ns = 0;
    schedstat >> ns;
    return ns;
  }
  return 0;
}

// Time from start() returning to the first input callback, on a warm (already used) source.
void BM_WarmStartToFirstCallback(benchmark::State& state) {
  Setup& s = setup();
  if (s.device == kUnknownObject) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  double startCallMs = 0;
  for (auto _ : state) {
    Sink sink;
    auto unit = makeUnit(sink);
    const std::uint64_t before = monotonicNs();
    if (unit->start() != noErr) {
      state.SkipWithError("start failed");
      return;
    }
    const std::uint64_t started = monotonicNs();
    pulsetest::waitUntil([&] { return sink.firstNs.load() != 0; }, std::chrono::seconds(5));
    state.SetIterationTime((sink.firstNs - started) / 1e9);
    startCallMs += (started - before) / 1e6;
    unit->stop();
  }
  state.counters["start_call_ms"] =
      benchmark::Counter(startCallMs / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_WarmStartToFirstCallback)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// Two seconds of recording: slice sizes, callbacks per second and the main-loop thread's CPU.
void BM_SteadyRecording(benchmark::State& state) {
  Setup& s = setup();
  if (s.device == kUnknownObject) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  for (auto _ : state) {
    Sink sink;
    auto unit = makeUnit(sink);
    unit->start();
    pulsetest::waitUntil([&] { return sink.firstNs.load() != 0; }, std::chrono::seconds(5));
    const std::uint64_t cpuBefore = threadCpuNs("orvix-pulse");
    const std::uint64_t wallBefore = monotonicNs();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::uint64_t cpuAfter = threadCpuNs("orvix-pulse");
    const std::uint64_t wallAfter = monotonicNs();
    unit->stop();
    std::lock_guard lock(sink.mutex);
    auto slices = sink.slices;
    std::sort(slices.begin(), slices.end());
    const double seconds = (wallAfter - wallBefore) / 1e9;
    state.counters["slice_min"] = slices.front();
    state.counters["slice_median"] = slices[slices.size() / 2];
    state.counters["slice_max"] = slices.back();
    state.counters["callbacks_per_s"] = slices.size() / ((wallAfter - sink.firstNs) / 1e9);
    state.counters["pulse_thread_cpu_pct"] = 100.0 * (cpuAfter - cpuBefore) / 1e9 / seconds;
  }
}
BENCHMARK(BM_SteadyRecording)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The private server goes with the microphone; exit without tearing down the rest.
  Setup& s = setup();
  if (s.mic) s.mic->remove();
  s.server.reset();
  std::_Exit(0);
}
