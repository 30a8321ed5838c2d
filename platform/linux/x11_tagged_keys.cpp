#include "linux/x11_tagged_keys.h"

#include <xcb/xtest.h>

#include <cstdlib>
#include <cstring>

namespace orvix::linuxbackend {

bool postTaggedKeyEvents(xcb_connection_t* connection, std::int64_t tag,
                         std::span<const TaggedKey> keys, xcb_window_t root) {
  if (!connection || xcb_connection_has_error(connection)) return false;
  const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(connection, &xcb_test_id);
  if (!xtest || !xtest->present) return false;
  if (root == XCB_WINDOW_NONE) {
    const xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    if (!screens.rem) return false;
    root = screens.data->root;
  }
  const auto cookie =
      xcb_intern_atom(connection, 0, std::strlen(kSyntheticKeysProperty), kSyntheticKeysProperty);
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(connection, cookie, nullptr);
  if (!atom) return false;
  const auto bits = static_cast<std::uint64_t>(tag);
  const std::uint32_t value[3] = {static_cast<std::uint32_t>(bits),
                                  static_cast<std::uint32_t>(bits >> 32),
                                  static_cast<std::uint32_t>(keys.size())};
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, root, atom->atom, XCB_ATOM_CARDINAL, 32, 3,
                      value);
  std::free(atom);
  for (const TaggedKey& key : keys) {
    xcb_test_fake_input(connection, key.press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, key.keycode,
                        XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
  }
  // A round trip: the server has taken the events once it answers. (Events posted by a client
  // that disconnects right after posting them can otherwise be lost.)
  std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
  return !xcb_connection_has_error(connection);
}

}  // namespace orvix::linuxbackend
