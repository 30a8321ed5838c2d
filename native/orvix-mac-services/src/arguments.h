// The numeric arguments of the services addon, read the way the host's numbers are read and
// checked as the functions require. Pure functions, so that the checks can be tested and fuzzed
// without a JavaScript engine.
#pragma once

#include <cstdint>
#include <optional>

namespace orvix::services {

// A number as a signed 64-bit integer: truncated toward zero, NaN and infinities as 0, values
// beyond the range saturated (how Node-API reads an int64).
std::int64_t NumberToInt64(double value);
// A number as an unsigned 32-bit integer: truncated and taken modulo 2^32, NaN and infinities as
// 0 (ECMAScript ToUint32, how Node-API reads a uint32).
std::uint32_t NumberToUint32(double value);

// readCaretTail's beforeUnits / afterUnits: truncated, a negative count raised to 0.
std::int64_t CaretCount(double value);

// setFnUsageType's argument: an integer from 0 to 3; nullopt (a RangeError) for anything else,
// fractions, NaN and infinities included.
std::optional<std::int32_t> FnUsageTypeArgument(double value);

// duckOtherOutputs' level: narrowed to a 32-bit float, nullopt when that is not finite, else
// clamped to [0, 1].
std::optional<float> DuckLevelArgument(double value);
// duckOtherOutputs' ramp in seconds (nullopt when the argument is not a number): narrowed to a
// 32-bit float; not finite gives 0, anything else is clamped to [0, 1].
float DuckRampArgument(std::optional<double> value);

// One element of unduckOutputs' array that is a number: a device id when finite, integral, above 0
// and at most 4294967295; nullopt otherwise.
std::optional<std::uint32_t> UnduckDeviceIdArgument(double value);

}  // namespace orvix::services
