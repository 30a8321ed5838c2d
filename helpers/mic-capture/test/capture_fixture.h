// An in-process microphone worker on the stand-in desktop, driven one audio slice at a time.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mic_capture.h"
#include "orvix/common/base64.h"
#include "sim/sim_audio.h"
#include "sim/sim_audio_unit.h"
#include "sim/sim_capture_authorization.h"
#include "sim/sim_desktop.h"
#include "sim/sim_power_registry.h"
#include "src/soxr_converter.h"

namespace orvix::mic::testing {

using nlohmann::json;

struct Mic {
  std::uint32_t id;
  std::string uid;
  std::string name;
  std::string transport = "usb ";
  double rate = 48000;
  double toneHz = 1000;
  double amplitude = 0.5;
  bool lidSide = false;
};

struct World {
  std::vector<Mic> mics;
  std::optional<std::uint32_t> defaultInput;
  std::string authorization = "authorized";
  bool lidClosed = false;
  json unitErrors = json::object();  // by device id

  json toJson() const {
    json objects = json::array();
    std::vector<std::uint32_t> ids;
    json signals = json::object();
    for (const auto& m : mics) {
      ids.push_back(m.id);
      json props = {{"uid /glob", {{"string", m.uid}}},
                    {"lnam/glob", {{"string", m.name}}},
                    {"tran/glob", {{"u32", m.transport}}},
                    {"stm#/inpt", {{"objects", {m.id * 100}}}},
                    {"nsrt/glob", {{"f64", m.rate}}}};
      if (m.lidSide) props["ssrc/inpt"] = {{"u32", "imic"}};
      objects.push_back({{"id", m.id}, {"properties", props}});
      signals[std::to_string(m.id)] = {{"toneHz", m.toneHz}, {"amplitude", m.amplitude}};
    }
    json system = {{"dev#/glob", {{"objects", ids}}}};
    if (defaultInput) system["dIn /glob"] = {{"u32", *defaultInput}};
    objects.push_back({{"id", 1}, {"properties", system}});
    return {{"audio", {{"objects", objects}}},
            {"microphone",
             {{"authorization", authorization}, {"signals", signals}, {"errors", unitErrors}}},
            {"powerRegistry", {{"AppleClamshellState", lidClosed}}}};
  }

  Mic* find(const std::string& uid) {
    for (auto& m : mics)
      if (m.uid == uid) return &m;
    return nullptr;
  }
  void unplug(const std::string& uid) {
    std::erase_if(mics, [&](const Mic& m) { return m.uid == uid; });
  }
};

inline std::string list64(const std::vector<std::string>& candidates) {
  return base64Encode(json(candidates).dump());
}

// The samples of a "pcm" line.
inline std::vector<std::int16_t> pcmSamples(const std::string& line) {
  const auto bytes = base64Decode(line.substr(4));
  std::vector<std::int16_t> samples;
  if (!bytes) return samples;
  for (std::size_t i = 0; i + 1 < bytes->size(); i += 2) {
    samples.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>((*bytes)[i]) |
                                                (static_cast<std::uint8_t>((*bytes)[i + 1]) << 8)));
  }
  return samples;
}

// Where a tone of `hz` at `rate` breaks its phase: a pure tone satisfies
// x[n+1] + x[n-1] = 2 cos(w) x[n], so a sample that misses it by more than a small fraction of
// the tone's amplitude starts a break (a block lost or given twice, a glitch). Samples are 16-bit;
// `skip` samples at each end (the converter's start and end) are not looked at. Answers the
// index of every break, one per run of bad samples.
inline std::vector<std::size_t> phaseBreaks(const std::vector<std::int16_t>& x, double hz,
                                            double rate, double amplitude, std::size_t skip) {
  std::vector<std::size_t> breaks;
  const double k = 2 * std::cos(2 * 3.14159265358979323846 * hz / rate);
  const double limit = 0.02 * amplitude * 32768;
  bool inBreak = false;
  for (std::size_t n = skip + 1; n + 1 + skip < x.size(); ++n) {
    const double residual = static_cast<double>(x[n + 1]) + static_cast<double>(x[n - 1]) -
                            k * static_cast<double>(x[n]);
    const bool bad = std::abs(residual) > limit;
    if (bad && !inBreak) breaks.push_back(n);
    inBreak = bad;
  }
  return breaks;
}

// A dictation's lines taken apart: the number of samples in its "pcm" lines, and its other lines
// except "level" and "started" (whose time varies).
struct Dictation {
  std::size_t samples = 0;
  std::vector<std::string> other;
};
inline Dictation dictationOf(const std::vector<std::string>& lines) {
  Dictation d;
  for (const auto& line : lines) {
    if (line.rfind("pcm ", 0) == 0) {
      d.samples += pcmSamples(line).size();
    } else if (line.rfind("level ", 0) != 0 && line.rfind("started ", 0) != 0) {
      d.other.push_back(line);
    }
  }
  return d;
}

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override { desktop.audioComponents().setManualDelivery(true); }
  void TearDown() override { capture.reset(); }

  // Loads the world and starts the engine the way the process does.
  void boot(std::int64_t chunkSamples = 480) {
    desktop.load(world.toJson());
    capture = std::make_unique<MicCapture>(
        CapturePlatform{desktop.audio(), desktop.audioComponents(), converters,
                        desktop.captureAuthorization(), desktop.powerRegistry()},
        chunkSamples, [this](std::string_view line) {
          std::lock_guard lock(mutex);
          lines.emplace_back(line);
        });
    ASSERT_EQ(capture->createUnit(), 0);
    onWorker([&] {
      capture->prewarm();
      capture->watchDevices();
    });
  }

  template <typename F>
  void onWorker(F f) {
    capture->worker().sync(f);
  }
  void start(std::vector<std::string> candidates) {
    onWorker([&] { capture->start(candidates); });
  }
  void stop() {
    onWorker([&] { capture->stop(); });
  }
  void release() {
    onWorker([&] { capture->release(); });
  }
  // Applies a change of the world; listener calls it causes have run when this returns.
  void apply() {
    desktop.load(world.toJson());
    onWorker([] {});
  }
  // One slice of `frames` frames into every running unit, then a drain.
  std::size_t pump(std::uint32_t frames = 480) {
    const std::size_t units = desktop.audioComponents().deliver(frames);
    onWorker([&] { capture->drain(); });
    return units;
  }

  // The lines written since the last call.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out(lines.begin() + static_cast<std::ptrdiff_t>(taken), lines.end());
    taken = lines.size();
    return out;
  }
  // The lines since the last call with "pcm"/"level" lines left out.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (auto& line : take()) {
      if (line.rfind("pcm ", 0) == 0 || line.rfind("level ", 0) == 0) continue;
      // "started <ms> ..." with its time left out.
      if (line.rfind("started ", 0) == 0) line = "started " + line.substr(line.find(' ', 8) + 1);
      out.push_back(line);
    }
    return out;
  }

  sim::SimDesktop desktop;
  audio::SoxrConverters converters;
  World world;
  std::unique_ptr<MicCapture> capture;
  std::mutex mutex;
  std::vector<std::string> lines;
  std::size_t taken = 0;
};

}  // namespace orvix::mic::testing
