// The microphone worker's whole per-audio path on the stand-in: a device slice through the render
// callback into the ring, drained, converted to 16 kHz, quantised, metered, base64-encoded and
// written as lines (to a sink that only counts bytes). One second of input per iteration, in
// 10 ms slices, run on the benchmark thread (no queue hops).
//
// BM_CapturePath/<device rate>: CPU time per second of input, and realtime_x (seconds of audio
// per CPU second, printed as a rate: 1k/s is a thousand times real time). Goal: over 1000x.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "mic_capture.h"
#include "sim/sim_audio.h"
#include "sim/sim_audio_unit.h"
#include "sim/sim_capture_authorization.h"
#include "sim/sim_desktop.h"
#include "sim/sim_power_registry.h"
#include "src/soxr_converter.h"

namespace {

using nlohmann::json;

void BM_CapturePath(benchmark::State& state) {
  const auto rate = static_cast<double>(state.range(0));
  orvix::sim::SimDesktop desktop;
  desktop.audioComponents().setManualDelivery(true);
  desktop.load(
      {{"audio",
        {{"objects",
          {{{"id", 1},
            {"properties", {{"dev#/glob", {{"objects", {40}}}}, {"dIn /glob", {{"u32", 40}}}}}},
           {{"id", 40},
            {"properties",
             {{"uid /glob", {{"string", "usb"}}},
              {"lnam/glob", {{"string", "USB Mic"}}},
              {"tran/glob", {{"u32", "usb "}}},
              {"stm#/inpt", {{"objects", {400}}}},
              {"nsrt/glob", {{"f64", rate}}}}}}}}}},
       {"microphone", {{"signals", {{"40", {{"toneHz", 440}, {"amplitude", 0.3}}}}}}}});
  orvix::audio::SoxrConverters converters;
  std::size_t bytes = 0;
  orvix::mic::MicCapture capture({desktop.audio(), desktop.audioComponents(), converters,
                                  desktop.captureAuthorization(), desktop.powerRegistry()},
                                 480, [&](std::string_view line) { bytes += line.size() + 1; });
  capture.createUnit();
  capture.start({"USB Mic"});
  const auto slice = static_cast<std::uint32_t>(rate / 100);
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      desktop.audioComponents().deliver(slice);
      capture.drain();
    }
  }
  capture.stop();
  capture.release();
  state.counters["realtime_x"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["line_bytes_per_s"] =
      benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_CapturePath)
    ->Arg(8000)
    ->Arg(11025)
    ->Arg(16000)
    ->Arg(22050)
    ->Arg(24000)
    ->Arg(32000)
    ->Arg(44100)
    ->Arg(48000)
    ->Arg(88200)
    ->Arg(96000)
    ->Arg(192000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
