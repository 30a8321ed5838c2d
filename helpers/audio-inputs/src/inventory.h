// The audio input inventory: every input device with its identifier, name, transport class,
// finer kind, lid side and default flag, and the lid state, as one compact JSON line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "audio_devices.h"

namespace orvix::inputs {

// "built-in", "bluetooth", "wired" or "other" for a raw transport code.
std::string kindName(std::optional<std::uint32_t> rawTransport);

// The line to print, without its line feed: the inventory's compact JSON, or the fixed fallback
// when it cannot be encoded.
std::string inventoryLine(devices::DeviceQueries& queries);

inline constexpr const char* kFallbackLine = R"({"devices":[],"lidClosed":false})";

}  // namespace orvix::inputs
