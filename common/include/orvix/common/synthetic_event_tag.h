// The mark our own programs put on the key events they post, so that the keyboard watcher can
// tell them from the user's typing: it neither reports nor swallows an event carrying it. The
// value travels in the event's source user-data field; it fits in 53 bits so that JavaScript
// test drivers can write it as a plain number.
#pragma once

#include <cstdint>

namespace orvix {

inline constexpr std::int64_t kSyntheticEventTag = 0x4F52564958;  // "ORVIX"

}  // namespace orvix
