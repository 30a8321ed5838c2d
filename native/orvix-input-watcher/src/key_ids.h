// The small vocabulary of keys the watcher speaks on both sides: the names the host uses in its
// configuration and in the edges it receives, and the translation from the event tap's key codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvix::input {

// 0 is no key; 1…126 are the keys of the table in key_ids.cpp; 127…129 carry status events
// through the key-event path.
using KeyId = std::uint16_t;

inline constexpr KeyId kNoKey = 0;
inline constexpr KeyId kKeyEscape = 5;
inline constexpr KeyId kLastKey = 126;
inline constexpr KeyId kStatusPermissionLost = 127;
inline constexpr KeyId kStatusMaskFailed = 128;
inline constexpr KeyId kStatusHeldReset = 129;
inline constexpr KeyId kKeyIdLimit = 130;  // every KeyId is below this

// Exact, case-sensitive match against the 126 key names; anything else (including "Unknown" and
// the status names) gives kNoKey.
KeyId KeyIdFromName(std::string_view name);

// The key's name for 1…126, "Unknown" for every other value.
std::string_view KeyName(KeyId key);

// The "edge" text of a status event (127…129), or an empty view for any other id.
std::string_view StatusEdgeName(KeyId key);

// Key-down / key-up key code -> KeyId (kNoKey when the code is not a reportable key). The map is
// built once, thread-safely, on first use; later lookups neither lock nor allocate.
KeyId KeyIdForKeyCode(std::int64_t keyCode);

// Flags-changed key code -> the modifier key and its device-dependent flag bit.
struct ModifierKey {
  KeyId key;
  std::uint64_t flagBit;
};
std::optional<ModifierKey> ModifierForKeyCode(std::int64_t keyCode);

// The key code an event carries for `key` (key down/up or flags changed), or -1 when no key
// event ever produces it. Used to tell the event tap which keys may need a verdict.
std::int64_t KeyCodeForKeyId(KeyId key);

}  // namespace orvix::input
