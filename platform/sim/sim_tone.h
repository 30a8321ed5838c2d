// Test tones for the stand-in's audio sources (input units, the system-output tap): a sine of a
// given frequency and peak amplitude, generated with a running phase so that consecutive buffers
// join without a click.
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace orvix::sim {

struct ToneSignal {
  double toneHz = 0;
  double amplitude = 0;  // peak, in full scale (1.0 = 0 dBFS)
};

// {"toneHz": 440, "amplitude": 0.5}: each key optional (440 Hz, 0.5 when absent), both finite and
// not negative. nullopt with `why` filled for anything else.
inline std::optional<ToneSignal> toneFromJson(const nlohmann::json& j, std::string& why) {
  if (!j.is_object()) {
    why = "a signal must be an object";
    return std::nullopt;
  }
  ToneSignal tone{440, 0.5};
  for (const auto& [key, value] : j.items()) {
    double* target = key == "toneHz"      ? &tone.toneHz
                     : key == "amplitude" ? &tone.amplitude
                                          : nullptr;
    if (!target) {
      why = "unknown signal key \"" + key + "\"";
      return std::nullopt;
    }
    if (!value.is_number() || !std::isfinite(value.get<double>()) || value.get<double>() < 0) {
      why = "\"" + key + "\" must be a number, not negative";
      return std::nullopt;
    }
    *target = value.get<double>();
  }
  return tone;
}

// Writes `count` samples of `tone` at `rate`, `stride` floats apart, starting at `phase` (in
// cycles, kept in [0, 1)) and advancing it. Does not allocate. The sine comes from a rotating
// phasor (one complex multiplication a sample) that starts each call from the exact phase, so the
// error cannot build up across calls.
inline void renderTone(const ToneSignal& tone, double rate, double& phase, float* out,
                       std::size_t count, std::size_t stride = 1) {
  constexpr double kTwoPi = 6.283185307179586;
  const double step = rate > 0 ? tone.toneHz / rate : 0;
  if (tone.amplitude == 0 || step == 0) {
    const auto value = static_cast<float>(tone.amplitude * std::sin(kTwoPi * phase));
    for (std::size_t i = 0; i < count; ++i)
      out[i * stride] = value;
  } else {
    const double stepCos = std::cos(kTwoPi * step);
    const double stepSin = std::sin(kTwoPi * step);
    double c = std::cos(kTwoPi * phase);
    double s = std::sin(kTwoPi * phase);
    for (std::size_t i = 0; i < count; ++i) {
      out[i * stride] = static_cast<float>(tone.amplitude * s);
      const double nextC = c * stepCos - s * stepSin;
      s = s * stepCos + c * stepSin;
      c = nextC;
    }
  }
  phase += step * static_cast<double>(count);
  phase -= std::floor(phase);
}

}  // namespace orvix::sim
