// Posting key events through XTest with our synthetic-event tag. X11 events carry no user data,
// so the poster announces them first: it sets the root-window property _ORVIX_SYNTHETIC_KEYS
// (CARDINAL, format 32: tag low 32 bits, tag high 32 bits, number of key events that follow) on
// the same connection right before posting them. The keyboard tap reads the property when it
// changes and gives that many of the following XTest key events the tag.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <span>

namespace orvix::linuxbackend {

// The root-window property that announces tagged key events.
inline constexpr char kSyntheticKeysProperty[] = "_ORVIX_SYNTHETIC_KEYS";

struct TaggedKey {
  std::uint8_t keycode = 0;  // X keycode
  bool press = true;         // press, else release
};

// Announces `keys` with `tag` on `root` (XCB_WINDOW_NONE: the first screen's root window), posts
// them through XTest in order, and waits until the server has them (one round trip). False when the
// server lacks XTest or the connection has failed; nothing is posted then.
bool postTaggedKeyEvents(xcb_connection_t* connection, std::int64_t tag,
                         std::span<const TaggedKey> keys, xcb_window_t root = XCB_WINDOW_NONE);

}  // namespace orvix::linuxbackend
