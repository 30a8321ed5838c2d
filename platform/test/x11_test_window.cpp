// A window for the keyboard tap tests: opens on $DISPLAY, takes the input focus, prints "ready",
// then one line per key event it receives ("press 38", "release 38": X keycodes). Ends when its
// standard input closes, or with "lost" when the display goes away.
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

int main() {
  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "x11-test-window: cannot open the display\n");
    return 1;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNumber; ++i)
    xcb_screen_next(&screens);
  const xcb_screen_t* screen = screens.data;
  const xcb_window_t window = xcb_generate_id(c);
  const std::uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_KEY_PRESS |
                                                           XCB_EVENT_MASK_KEY_RELEASE |
                                                           XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 200, 200, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  xcb_map_window(c, window);
  xcb_flush(c);
  // Focus can only go to a viewable window.
  while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
    const bool mapped = (event->response_type & 0x7f) == XCB_MAP_NOTIFY;
    std::free(event);
    if (mapped) break;
  }
  xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
  xcb_get_input_focus_reply_t* focus =
      xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
  if (!focus || focus->focus != window) {
    std::fprintf(stderr, "x11-test-window: could not take the input focus\n");
    return 1;
  }
  std::free(focus);
  std::printf("ready\n");
  std::fflush(stdout);

  for (;;) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      const std::uint8_t type = event->response_type & 0x7f;
      if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
        const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
        std::printf("%s %u\n", type == XCB_KEY_PRESS ? "press" : "release", key->detail);
        std::fflush(stdout);
      }
      std::free(event);
    }
    if (xcb_connection_has_error(c)) {
      std::printf("lost\n");
      return 1;
    }
    pollfd fds[2] = {{0, POLLIN, 0}, {xcb_get_file_descriptor(c), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents) {
      char buffer[64];
      if (::read(0, buffer, sizeof buffer) <= 0) break;
    }
  }
  xcb_disconnect(c);
  return 0;
}
