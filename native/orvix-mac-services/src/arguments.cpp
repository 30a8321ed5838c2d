#include "arguments.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvix::services {

namespace {

// double -> float with IEEE round-to-nearest, spelled out: a value that does not fit becomes an
// infinity instead of being undefined behaviour. 0x1.ffffffp+127 is FLT_MAX plus half of its last
// place, the first magnitude that rounds away from it.
float NarrowToFloat(double value) {
  if (std::fabs(value) >= 0x1.ffffffp+127)
    return value > 0 ? std::numeric_limits<float>::infinity()
                     : -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

}  // namespace

std::int64_t NumberToInt64(double value) {
  if (std::isnan(value)) return 0;
  if (std::isinf(value)) return 0;
  // 2^63 is exactly representable; anything at or beyond it saturates.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (value >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (value <= -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

std::uint32_t NumberToUint32(double value) {
  if (!std::isfinite(value)) return 0;
  const double truncated = std::trunc(value);
  double wrapped = std::fmod(truncated, 4294967296.0);
  if (wrapped < 0) wrapped += 4294967296.0;
  return static_cast<std::uint32_t>(wrapped);
}

std::int64_t CaretCount(double value) {
  return std::max<std::int64_t>(NumberToInt64(value), 0);
}

std::optional<std::int32_t> FnUsageTypeArgument(double value) {
  if (!std::isfinite(value) || value < 0 || value > 3 || std::trunc(value) != value)
    return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::optional<float> DuckLevelArgument(double value) {
  const float level = NarrowToFloat(value);
  if (!std::isfinite(level)) return std::nullopt;
  return std::clamp(level, 0.0f, 1.0f);
}

float DuckRampArgument(std::optional<double> value) {
  if (!value) return 0;
  const float ramp = NarrowToFloat(*value);
  if (!std::isfinite(ramp)) return 0;
  return std::clamp(ramp, 0.0f, 1.0f);
}

std::optional<std::uint32_t> UnduckDeviceIdArgument(double value) {
  if (!std::isfinite(value) || value <= 0 || value > 4294967295.0 || std::trunc(value) != value)
    return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace orvix::services
