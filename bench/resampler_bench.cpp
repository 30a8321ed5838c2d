// The soxr sample-rate converter as the live capture path uses it: mono float in 10 ms pieces,
// converted to 16 kHz mono float.
//
// BM_LiveConvert/<input rate>: CPU time per second of input (the time per iteration), and
//   realtime_x, seconds of audio converted per CPU second (printed as a rate: 6k/s is six
//   thousand times real time).
// BM_ToneLevel/<input rate>/<tone Hz>: level_dB, the output's RMS over its steady part relative
//   to the input tone's RMS. Above 8 kHz (the output's Nyquist frequency) this is what aliases
//   through (goal: -140 dB or lower); in the passband the gain (goal: within 0.1 dB of 0).
// BM_Latency/<input rate>: the resampler's delay in output frames (soxr_delay) while streaming,
//   lowest, highest and mean over the pieces of a second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "src/soxr_converter.h"

namespace {

using namespace orvix::audio;

constexpr double kOutRate = 16000;

AudioFormat mono(double rate) {
  return AudioFormat{CommonFormat::Float32, rate, 1, false};
}

// The 10 ms pieces of `signal` at `rate`.
std::vector<std::unique_ptr<PCMBuffer>> pieces(const std::vector<float>& signal, double rate) {
  const auto piece = static_cast<std::size_t>(rate / 100);
  std::vector<std::unique_ptr<PCMBuffer>> out;
  for (std::size_t start = 0; start < signal.size(); start += piece) {
    const std::size_t n = std::min(piece, signal.size() - start);
    auto buffer = PCMBuffer::make(mono(rate), static_cast<std::uint32_t>(n));
    std::copy_n(signal.data() + start, n, buffer->floatChannelData(0));
    buffer->setFrameLength(static_cast<std::uint32_t>(n));
    out.push_back(std::move(buffer));
  }
  return out;
}

// One live round: hands over `piece` and takes all the output there is for now. Returns the
// number of output frames; appends them to `sink` when given.
std::size_t feed(FormatConverter& converter, PCMBuffer& output, const PCMBuffer* piece,
                 std::vector<float>* sink = nullptr) {
  const PCMBuffer* pending = piece;
  const ConverterInputBlock block = [&](std::uint32_t, ConverterInputStatus& status) {
    const PCMBuffer* handed = pending;
    status = handed ? ConverterInputStatus::HaveData
                    : (piece ? ConverterInputStatus::NoDataNow : ConverterInputStatus::EndOfStream);
    pending = nullptr;
    return handed;
  };
  std::size_t frames = 0;
  for (;;) {
    const ConverterOutputStatus status = converter.convert(output, block);
    frames += output.frameLength();
    if (sink)
      sink->insert(sink->end(), output.floatChannelData(0),
                   output.floatChannelData(0) + output.frameLength());
    if (status != ConverterOutputStatus::HaveData) break;
  }
  return frames;
}

std::vector<float> noise(std::size_t frames) {
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  std::vector<float> out(frames);
  for (float& x : out)
    x = dist(gen);
  return out;
}

void BM_LiveConvert(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  const auto input = pieces(noise(static_cast<std::size_t>(rate)), rate);  // one second
  auto converter = SoxrConverters().make(mono(rate), mono(kOutRate));
  auto output = PCMBuffer::make(mono(kOutRate), 1024);
  // A second of warm-up: soxr sets itself up and the scratch buffers reach their sizes.
  for (const auto& piece : input)
    feed(*converter, *output, piece.get());
  std::size_t frames = 0;
  for (auto _ : state) {
    for (const auto& piece : input)
      frames += feed(*converter, *output, piece.get());
  }
  benchmark::DoNotOptimize(frames);
  state.counters["realtime_x"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LiveConvert)->Arg(48000)->Arg(44100)->Unit(benchmark::kMicrosecond);

void BM_ToneLevel(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  const double freq = static_cast<double>(state.range(1));
  const auto frames = static_cast<std::size_t>(rate * 8);  // eight seconds, full scale
  std::vector<float> tone(frames);
  for (std::size_t n = 0; n < frames; ++n)
    tone[n] = static_cast<float>(std::sin(2 * std::numbers::pi * freq * n / rate));
  double inSquares = 0;
  for (float x : tone)
    inSquares += double{x} * x;
  const double inRms = std::sqrt(inSquares / frames);
  const auto input = pieces(tone, rate);

  double levelDb = 0;
  for (auto _ : state) {
    auto converter = SoxrConverters().make(mono(rate), mono(kOutRate));
    auto output = PCMBuffer::make(mono(kOutRate), 1024);
    std::vector<float> out;
    for (const auto& piece : input)
      feed(*converter, *output, piece.get(), &out);
    feed(*converter, *output, nullptr, &out);
    // The steady part: a second off each end leaves the start-up and end transients out.
    const auto skip = static_cast<std::size_t>(kOutRate);
    double squares = 0;
    for (std::size_t n = skip; n + skip < out.size(); ++n)
      squares += double{out[n]} * out[n];
    const double outRms = std::sqrt(squares / static_cast<double>(out.size() - 2 * skip));
    levelDb = 20 * std::log10(std::max(outRms, 1e-30) / inRms);
  }
  state.counters["level_dB"] = levelDb;
}
BENCHMARK(BM_ToneLevel)
    ->Args({48000, 9000})
    ->Args({48000, 12000})
    ->Args({48000, 7000})
    ->Args({44100, 7000})
    ->Args({44100, 9000})
    ->Args({44100, 12000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_Latency(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  const auto input = pieces(noise(static_cast<std::size_t>(rate) * 2), rate);
  double lowest = 0, highest = 0, mean = 0;
  for (auto _ : state) {
    auto made = SoxrConverter::create(mono(rate), mono(kOutRate));
    auto output = PCMBuffer::make(mono(kOutRate), 1024);
    lowest = 1e9, highest = 0, mean = 0;
    // Past the first second, once the stream is steady.
    const std::size_t first = input.size() / 2;
    for (std::size_t i = 0; i < input.size(); ++i) {
      feed(*made, *output, input[i].get());
      if (i < first) continue;
      const double delay = made->delay();
      lowest = std::min(lowest, delay);
      highest = std::max(highest, delay);
      mean += delay / static_cast<double>(input.size() - first);
    }
  }
  state.counters["delay_min_frames"] = lowest;
  state.counters["delay_max_frames"] = highest;
  state.counters["delay_mean_frames"] = mean;
}
BENCHMARK(BM_Latency)->Arg(48000)->Arg(44100)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
