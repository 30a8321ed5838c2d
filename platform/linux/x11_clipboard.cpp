#include "linux/x11_clipboard.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "orvix/common/text.h"

namespace orvix::linuxbackend {

namespace {

using Clock = std::chrono::steady_clock;

template <typename T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

constexpr std::string_view kUtf8String = "UTF8_STRING";
constexpr std::string_view kString = "STRING";
constexpr std::string_view kText = "TEXT";
constexpr std::string_view kTextPlainUtf8 = "text/plain;charset=utf-8";
constexpr std::string_view kTextPlain = "text/plain";
constexpr std::string_view kTextHtml = "text/html";
constexpr std::string_view kPasswordHint = "x-kde-passwordManagerHint";
constexpr std::string_view kSecret = "secret";
// The text targets, best first: plain text is read from the first one the owner offers.
constexpr std::string_view kTextTargets[] = {kUtf8String, kTextPlainUtf8, kTextPlain, kString,
                                             kText};
// Targets that describe the selection or act on it rather than hold data.
constexpr std::string_view kMetaTargets[] = {
    "TARGETS",          "MULTIPLE",        "TIMESTAMP",     "SAVE_TARGETS", "DELETE",
    "INSERT_SELECTION", "INSERT_PROPERTY", "COMPOUND_TEXT", "LENGTH",       "INCR"};

bool isTextTarget(std::string_view name) {
  return std::find(std::begin(kTextTargets), std::end(kTextTargets), name) !=
         std::end(kTextTargets);
}

// STRING is Latin-1: characters outside it become '?'.
pb::Bytes utf8ToLatin1(const pb::Bytes& utf8) {
  const std::u16string units =
      toUtf16(std::string_view(reinterpret_cast<const char*>(utf8.data()), utf8.size()));
  pb::Bytes out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u < 0x100) {
      out.push_back(static_cast<std::uint8_t>(u));
    } else {
      out.push_back('?');
      if (u >= 0xD800 && u < 0xDC00 && i + 1 < units.size()) ++i;  // one '?' for a pair
    }
  }
  return out;
}

pb::Bytes latin1ToUtf8(const pb::Bytes& latin1) {
  const std::u16string units(latin1.begin(), latin1.end());
  const std::string utf8 = toUtf8(units);
  return pb::Bytes(utf8.begin(), utf8.end());
}

// Some browsers answer text/html in UTF-16 with a byte-order mark; everything else is UTF-8.
pb::Bytes htmlAsUtf8(const pb::Bytes& data) {
  if (data.size() < 2 || data[0] != 0xFF || data[1] != 0xFE) return data;
  std::u16string units;
  for (std::size_t i = 2; i + 1 < data.size(); i += 2)
    units.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
  const std::string utf8 = toUtf8(units);
  return pb::Bytes(utf8.begin(), utf8.end());
}

// Interns every name with one round trip; XCB_ATOM_NONE for those the server did not answer.
std::vector<xcb_atom_t> internAtoms(xcb_connection_t* c, const std::vector<std::string>& names) {
  std::vector<xcb_intern_atom_cookie_t> cookies;
  cookies.reserve(names.size());
  for (const std::string& name : names)
    cookies.push_back(xcb_intern_atom(c, 0, name.size(), name.data()));
  std::vector<xcb_atom_t> atoms;
  atoms.reserve(names.size());
  for (const auto cookie : cookies) {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, nullptr));
    atoms.push_back(reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE});
  }
  return atoms;
}

// The names of the atoms with one round trip; empty for those the server did not answer.
std::vector<std::string> atomNames(xcb_connection_t* c, const std::vector<xcb_atom_t>& atoms) {
  std::vector<xcb_get_atom_name_cookie_t> cookies;
  cookies.reserve(atoms.size());
  for (const xcb_atom_t atom : atoms)
    cookies.push_back(xcb_get_atom_name(c, atom));
  std::vector<std::string> names;
  names.reserve(atoms.size());
  for (const auto cookie : cookies) {
    Reply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(c, cookie, nullptr));
    names.emplace_back(reply ? std::string(xcb_get_atom_name_name(reply.get()),
                                           xcb_get_atom_name_name_length(reply.get()))
                             : std::string());
  }
  return names;
}

// Waits until `fd` is readable or `deadline` passes; false on the deadline.
bool waitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

xcb_window_t firstRoot(xcb_connection_t* c, int screenNumber) {
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNumber && screens.rem; ++i)
    xcb_screen_next(&screens);
  return screens.rem ? screens.data->root : xcb_window_t{XCB_WINDOW_NONE};
}

// An invisible window: input-only, never mapped.
xcb_window_t createHiddenWindow(xcb_connection_t* c, xcb_window_t root, std::uint32_t eventMask) {
  const xcb_window_t window = xcb_generate_id(c);
  xcb_create_window(c, 0, window, root, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &eventMask);
  return window;
}

}  // namespace

std::vector<SelectionTarget> targetsForItem(const pb::PasteboardItem& item) {
  std::vector<SelectionTarget> out;
  const auto offered = [&](std::string_view name) {
    return std::any_of(out.begin(), out.end(), [&](const auto& t) { return t.name == name; });
  };
  const auto add = [&](std::string_view name, std::string_view type, pb::Bytes data) {
    if (!offered(name)) out.push_back({std::string(name), std::string(type), std::move(data)});
  };
  for (const auto& [type, data] : item.types) {
    if (type == pb::kPasteboardTypeString) {
      add(kUtf8String, kUtf8String, data);
      add(kTextPlainUtf8, kTextPlainUtf8, data);
      add(kTextPlain, kTextPlain, data);
      add(kString, kString, utf8ToLatin1(data));
      add(kText, kUtf8String, data);
    } else if (type == pb::kPasteboardTypeHTML) {
      add(kTextHtml, kTextHtml, data);
    } else if (type == pb::kConcealedType) {
      add(kPasswordHint, kPasswordHint, pb::Bytes(kSecret.begin(), kSecret.end()));
    } else if (!isTextTarget(type) && type != kTextHtml && type != kPasswordHint &&
               std::find(std::begin(kMetaTargets), std::end(kMetaTargets), type) ==
                   std::end(kMetaTargets)) {
      // Any other type is offered under its own name, so that our own reads (and other
      // programs that know the name) get it back.
      add(type, type, data);
    }
  }
  return out;
}

bool isReadableTarget(std::string_view name) {
  if (isTextTarget(name)) return false;
  if (std::find(std::begin(kMetaTargets), std::end(kMetaTargets), name) != std::end(kMetaTargets))
    return false;
  if (name == kTextHtml || name == kPasswordHint) return true;
  // Data targets are MIME types or reverse-DNS names; bare names (PIXMAP, FILE_NAME, ...) are
  // the older targets that describe the owner rather than the contents.
  return name.find('/') != std::string_view::npos || name.find('.') != std::string_view::npos;
}

pb::PasteboardItem itemForTargets(const std::vector<SelectionTarget>& targets) {
  pb::PasteboardItem item;
  // Plain text from the best text target whose answer we can decode.
  std::optional<pb::Bytes> text;
  for (const std::string_view name : kTextTargets) {
    auto it =
        std::find_if(targets.begin(), targets.end(), [&](const auto& t) { return t.name == name; });
    if (it == targets.end()) continue;
    if (it->type == kString) {
      text = latin1ToUtf8(it->data);
    } else if (it->type != "COMPOUND_TEXT") {
      text = it->data;
    }
    if (text) break;
  }
  for (const SelectionTarget& t : targets) {
    if (isTextTarget(t.name)) {
      if (text) item.setData(pb::kPasteboardTypeString, *text);
    } else if (t.name == kTextHtml) {
      item.setData(pb::kPasteboardTypeHTML, htmlAsUtf8(t.data));
    } else if (t.name == kPasswordHint &&
               std::string_view(reinterpret_cast<const char*>(t.data.data()), t.data.size()) ==
                   kSecret) {
      item.setData(pb::kConcealedType, {});
    } else if (isReadableTarget(t.name)) {
      item.setData(t.name, t.data);
    }
  }
  return item;
}

// ---------------------------------------------------------------------------------------------
// The selection owner.

class X11Clipboard::Owner {
 public:
  // Connects, takes the selection with `items` and starts serving it; nullptr when the
  // selection could not be taken.
  static std::shared_ptr<Owner> start(const std::string& display,
                                      std::vector<pb::PasteboardItem> items) {
    std::shared_ptr<Owner> owner(new Owner());
    int screenNumber = 0;
    owner->c_ = xcb_connect(display.c_str(), &screenNumber);
    if (xcb_connection_has_error(owner->c_)) return nullptr;
    xcb_connection_t* c = owner->c_;
    const xcb_window_t root = firstRoot(c, screenNumber);
    if (root == XCB_WINDOW_NONE) return nullptr;
    owner->window_ = createHiddenWindow(c, root, XCB_EVENT_MASK_PROPERTY_CHANGE);
    const auto atoms = internAtoms(c, {"CLIPBOARD", "TARGETS", "TIMESTAMP", "_ORVIX_TIMESTAMP"});
    if (std::find(atoms.begin(), atoms.end(), XCB_ATOM_NONE) != atoms.end()) return nullptr;
    owner->clipboard_ = atoms[0];
    owner->targetsAtom_ = atoms[1];
    owner->timestampAtom_ = atoms[2];
    if (!owner->setItems(std::move(items))) return nullptr;
    // The ownership needs a real server time: a property change on our own window gives one.
    xcb_change_property(c, XCB_PROP_MODE_APPEND, owner->window_, atoms[3], XCB_ATOM_INTEGER, 32, 0,
                        nullptr);
    xcb_flush(c);
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    bool stamped = false;
    while (!stamped) {
      while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
        if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
          owner->time_ = reinterpret_cast<xcb_property_notify_event_t*>(event)->time;
          stamped = true;
        }
        std::free(event);
      }
      if (!stamped &&
          (xcb_connection_has_error(c) || !waitReadable(xcb_get_file_descriptor(c), deadline)))
        return nullptr;
    }
    xcb_set_selection_owner(c, owner->window_, owner->clipboard_, owner->time_);
    Reply<xcb_get_selection_owner_reply_t> now(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, owner->clipboard_), nullptr));
    if (!now || now->owner != owner->window_) return nullptr;
    owner->wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (owner->wakeFd_ < 0) return nullptr;
    owner->thread_ = std::thread([raw = owner.get()] { raw->run(); });
    return owner;
  }

  ~Owner() {
    stop();
    if (c_) xcb_disconnect(c_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }

  xcb_window_t window() const { return window_; }

  std::vector<pb::PasteboardItem> items() {
    std::lock_guard lock(mutex_);
    return items_;
  }

  // Adds items to what is offered; false when the owner has already ended.
  bool add(const std::vector<pb::PasteboardItem>& items) {
    std::vector<pb::PasteboardItem> all;
    {
      std::lock_guard lock(mutex_);
      if (ended_) return false;
      all = items_;
    }
    all.insert(all.end(), items.begin(), items.end());
    const bool ok = setItems(std::move(all));
    wake();  // the reply above may have read the owner thread's events off the socket
    return ok;
  }

  // Ends the thread; gives the selection up when it still holds it. Waits for the thread.
  void stop() {
    if (!thread_.joinable()) return;
    stopRequested_.store(true);
    wake();
    thread_.join();
  }

 private:
  struct Served {
    xcb_atom_t target;
    xcb_atom_t type;
    pb::Bytes data;
  };

  Owner() = default;

  void wake() {
    if (wakeFd_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }

  // Replaces the items and what is served for them; false once the owner has ended.
  bool setItems(std::vector<pb::PasteboardItem> items) {
    // One item on X: the first item that holds a type gives its data.
    pb::PasteboardItem merged;
    for (const auto& item : items)
      for (const auto& [type, data] : item.types)
        if (!merged.dataForType(type)) merged.setData(type, data);
    std::vector<SelectionTarget> targets = targetsForItem(merged);
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    std::vector<std::string> names;
    for (const auto& t : targets) {
      names.push_back(t.name);
      names.push_back(t.type);
    }
    const auto atoms = internAtoms(c_, names);
    std::vector<Served> served;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (atoms[2 * i] == XCB_ATOM_NONE || atoms[2 * i + 1] == XCB_ATOM_NONE) continue;
      served.push_back({atoms[2 * i], atoms[2 * i + 1], std::move(targets[i].data)});
    }
    items_ = std::move(items);
    served_ = std::move(served);
    return true;
  }

  void run() {
    bool lost = false;
    while (!lost && !stopRequested_.load()) {
      while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
        const std::uint8_t type = event->response_type & 0x7f;
        if (type == XCB_SELECTION_REQUEST) {
          answer(*reinterpret_cast<xcb_selection_request_event_t*>(event));
        } else if (type == XCB_SELECTION_CLEAR &&
                   reinterpret_cast<xcb_selection_clear_event_t*>(event)->selection == clipboard_) {
          lost = true;  // another client has taken the selection
        }
        std::free(event);
      }
      if (lost || xcb_connection_has_error(c_) || stopRequested_.load()) break;
      pollfd fds[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        std::uint64_t count;
        [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &count, sizeof count);
      }
    }
    std::lock_guard lock(mutex_);
    if (!lost && !xcb_connection_has_error(c_)) {
      Reply<xcb_get_selection_owner_reply_t> now(
          xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, clipboard_), nullptr));
      if (now && now->owner == window_)
        xcb_set_selection_owner(c_, XCB_WINDOW_NONE, clipboard_, time_);
      std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }
    // Over: the window, the connection and the contents go now.
    ended_ = true;
    xcb_disconnect(c_);
    c_ = nullptr;
    items_.clear();
    served_.clear();
  }

  // Answers one request: the data goes into the requestor's property, then a SelectionNotify
  // names that property (or none, for a refusal).
  void answer(const xcb_selection_request_event_t& request) {
    // Clients before ICCCM 2 may name no property: the target then names it.
    const xcb_atom_t property =
        request.property != XCB_ATOM_NONE ? request.property : request.target;
    xcb_atom_t answered = XCB_ATOM_NONE;
    if (request.selection == clipboard_) {
      std::lock_guard lock(mutex_);
      if (request.target == targetsAtom_) {
        std::vector<xcb_atom_t> atoms = {targetsAtom_, timestampAtom_};
        for (const Served& s : served_)
          atoms.push_back(s.target);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM,
                            32, atoms.size(), atoms.data());
        answered = property;
      } else if (request.target == timestampAtom_) {
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, request.requestor, property,
                            XCB_ATOM_INTEGER, 32, 1, &time_);
        answered = property;
      } else {
        for (const Served& s : served_) {
          if (s.target != request.target) continue;
          xcb_change_property(c_, XCB_PROP_MODE_REPLACE, request.requestor, property, s.type, 8,
                              s.data.size(), s.data.data());
          answered = property;
          break;
        }
      }
    }
    // SendEvent always sends 32 bytes; the notify event is shorter.
    alignas(xcb_selection_notify_event_t) char buffer[32] = {};
    auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(buffer);
    notify->response_type = XCB_SELECTION_NOTIFY;
    notify->time = request.time;
    notify->requestor = request.requestor;
    notify->selection = request.selection;
    notify->target = request.target;
    notify->property = answered;
    xcb_send_event(c_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, buffer);
    xcb_flush(c_);
  }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t window_ = XCB_WINDOW_NONE;
  xcb_atom_t clipboard_ = XCB_ATOM_NONE;
  xcb_atom_t targetsAtom_ = XCB_ATOM_NONE;
  xcb_atom_t timestampAtom_ = XCB_ATOM_NONE;
  xcb_timestamp_t time_ = XCB_CURRENT_TIME;
  int wakeFd_ = -1;
  std::thread thread_;
  std::atomic<bool> stopRequested_{false};

  std::mutex mutex_;  // the contents, ended_ and the connection once the thread runs
  bool ended_ = false;
  std::vector<pb::PasteboardItem> items_;
  std::vector<Served> served_;
};

// ---------------------------------------------------------------------------------------------
// The clipboard.

struct X11Clipboard::Connection {
  xcb_connection_t* c = nullptr;
  xcb_window_t window = XCB_WINDOW_NONE;  // the requestor of our reads
  xcb_atom_t clipboard = XCB_ATOM_NONE;
  xcb_atom_t targets = XCB_ATOM_NONE;
  xcb_atom_t incr = XCB_ATOM_NONE;
  xcb_atom_t property = XCB_ATOM_NONE;  // where owners put their answers
  bool xfixes = false;
  std::uint8_t xfixesEvent = 0;

  ~Connection() {
    if (c) xcb_disconnect(c);
  }
};

std::unique_ptr<X11Clipboard> X11Clipboard::open(const char* display, Timeouts timeouts) {
  if (!display) display = std::getenv("DISPLAY");
  if (!display || !*display) return nullptr;
  auto conn = std::make_unique<Connection>();
  int screenNumber = 0;
  conn->c = xcb_connect(display, &screenNumber);
  if (xcb_connection_has_error(conn->c)) return nullptr;
  xcb_connection_t* c = conn->c;
  const xcb_window_t root = firstRoot(c, screenNumber);
  if (root == XCB_WINDOW_NONE) return nullptr;
  conn->window = createHiddenWindow(c, root, 0);
  const auto atoms = internAtoms(c, {"CLIPBOARD", "TARGETS", "INCR", "_ORVIX_CLIPBOARD"});
  if (std::find(atoms.begin(), atoms.end(), XCB_ATOM_NONE) != atoms.end()) return nullptr;
  conn->clipboard = atoms[0];
  conn->targets = atoms[1];
  conn->incr = atoms[2];
  conn->property = atoms[3];
  const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (xfixes && xfixes->present) {
    // XFixes answers nothing else before its version has been asked.
    Reply<xcb_xfixes_query_version_reply_t> version(
        xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
    if (version && version->major_version >= 1) {
      xcb_xfixes_select_selection_input(
          c, conn->window, conn->clipboard,
          XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
      conn->xfixes = true;
      conn->xfixesEvent = xfixes->first_event;
    }
  }
  // What fits one ChangeProperty request: the maximum request less its header (BIG-REQUESTS).
  const std::size_t maxRequest = std::size_t{xcb_get_maximum_request_length(c)} * 4;
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  if (xcb_connection_has_error(c)) return nullptr;
  std::unique_ptr<X11Clipboard> clipboard(new X11Clipboard(std::move(conn), display, timeouts));
  clipboard->maxDataSize_ = maxRequest > 64 ? maxRequest - 64 : 0;
  clipboard->lastOwner_ = clipboard->currentOwner();
  return clipboard;
}

X11Clipboard::X11Clipboard(std::unique_ptr<Connection> connection, std::string display,
                           Timeouts timeouts)
    : c_(std::move(connection)), display_(std::move(display)), timeouts_(timeouts) {}

X11Clipboard::~X11Clipboard() {
  if (owner_) owner_->stop();
}

xcb_window_t X11Clipboard::currentOwner() {
  Reply<xcb_get_selection_owner_reply_t> reply(
      xcb_get_selection_owner_reply(c_->c, xcb_get_selection_owner(c_->c, c_->clipboard), nullptr));
  return reply ? reply->owner : xcb_window_t{XCB_WINDOW_NONE};
}

void X11Clipboard::pump(bool sync) {
  if (!c_->xfixes) {
    // Without XFixes only an owner other than the one seen last shows a change.
    const xcb_window_t now = currentOwner();
    if (now != lastOwner_) ++changeCount_;
    lastOwner_ = now;
  } else if (sync) {
    // Every notification the server sent before this answer has arrived once it is here.
    std::free(xcb_get_input_focus_reply(c_->c, xcb_get_input_focus(c_->c), nullptr));
  }
  while (xcb_generic_event_t* event = xcb_poll_for_event(c_->c)) {
    if (c_->xfixes &&
        (event->response_type & 0x7f) == c_->xfixesEvent + XCB_XFIXES_SELECTION_NOTIFY &&
        reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(event)->selection == c_->clipboard)
      ++changeCount_;
    std::free(event);
  }
}

std::int64_t X11Clipboard::changeCount() {
  std::lock_guard lock(mutex_);
  pump(true);
  return changeCount_;
}

bool X11Clipboard::ownsSelection() {
  std::lock_guard lock(mutex_);
  return owner_ && currentOwner() == owner_->window();
}

xcb_window_t X11Clipboard::ownerWindow() {
  std::lock_guard lock(mutex_);
  return owner_ ? owner_->window() : xcb_window_t{XCB_WINDOW_NONE};
}

std::optional<SelectionTarget> X11Clipboard::convert(xcb_atom_t target,
                                                     Clock::time_point deadline) {
  xcb_connection_t* c = c_->c;
  xcb_delete_property(c, c_->window, c_->property);
  xcb_convert_selection(c, c_->window, c_->clipboard, target, c_->property, XCB_CURRENT_TIME);
  xcb_flush(c);
  std::optional<xcb_atom_t> property;
  while (!property) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      const std::uint8_t type = event->response_type & 0x7f;
      const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event);
      if (type == XCB_SELECTION_NOTIFY && notify->requestor == c_->window &&
          notify->selection == c_->clipboard && notify->target == target) {
        property = notify->property;
      } else if (c_->xfixes && type == c_->xfixesEvent + XCB_XFIXES_SELECTION_NOTIFY &&
                 reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event)->selection ==
                     c_->clipboard) {
        ++changeCount_;
      }
      std::free(event);
      if (property) break;
    }
    if (property) break;
    if (xcb_connection_has_error(c) || !waitReadable(xcb_get_file_descriptor(c), deadline))
      return std::nullopt;
  }
  if (*property == XCB_ATOM_NONE) return std::nullopt;  // refused
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      c,
      xcb_get_property(c, 1, c_->window, *property, XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4),
      nullptr));
  // Answers too large for one property come in pieces (INCR), which we do not read.
  if (!reply || reply->type == XCB_ATOM_NONE || reply->type == c_->incr) return std::nullopt;
  SelectionTarget out;
  const auto* bytes = static_cast<const std::uint8_t*>(xcb_get_property_value(reply.get()));
  out.data.assign(bytes, bytes + xcb_get_property_value_length(reply.get()));
  out.type = atomNames(c, {reply->type}).front();
  return out;
}

std::vector<pb::PasteboardItem> X11Clipboard::items() {
  std::lock_guard lock(mutex_);
  const xcb_window_t owner = currentOwner();
  if (owner == XCB_WINDOW_NONE) return {};
  if (owner_ && owner == owner_->window()) return owner_->items();

  const auto start = Clock::now();
  const auto readDeadline = start + timeouts_.read;
  const auto answerDeadline = [&] {
    return std::min(readDeadline, Clock::now() + timeouts_.answer);
  };
  const auto list = convert(c_->targets, answerDeadline());
  if (!list || list->data.size() % 4 != 0) return {};
  std::vector<xcb_atom_t> atoms(list->data.size() / 4);
  std::memcpy(atoms.data(), list->data.data(), list->data.size());
  const std::vector<std::string> names = atomNames(c_->c, atoms);

  // Plain text is read from the best text target offered; the other targets that hold data are
  // read in the owner's order.
  std::string_view text;
  for (const std::string_view name : kTextTargets) {
    if (std::find(names.begin(), names.end(), name) != names.end()) {
      text = name;
      break;
    }
  }
  std::vector<SelectionTarget> answers;
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    const std::string& name = names[i];
    if (name.empty() || (name != text && !isReadableTarget(name))) continue;
    if (std::any_of(answers.begin(), answers.end(), [&](const auto& a) { return a.name == name; }))
      continue;
    if (Clock::now() >= readDeadline) break;
    if (auto answer = convert(atoms[i], answerDeadline())) {
      answer->name = name;
      answers.push_back(std::move(*answer));
    }
  }
  pb::PasteboardItem item = itemForTargets(answers);
  if (item.types.empty()) return {};
  return {std::move(item)};
}

bool X11Clipboard::replaceOwner(std::vector<pb::PasteboardItem> items) {
  auto fresh = Owner::start(display_, std::move(items));
  if (!fresh) return false;
  // The old owner has lost the selection to the new one and ends by itself; wait for it.
  std::shared_ptr<Owner> old = std::exchange(owner_, std::move(fresh));
  if (old) old->stop();
  return true;
}

std::int64_t X11Clipboard::clearContents() {
  std::lock_guard lock(mutex_);
  replaceOwner({});
  pump(true);
  return changeCount_;
}

bool X11Clipboard::writeItems(const std::vector<pb::PasteboardItem>& items) {
  for (const auto& item : items)
    for (const auto& [type, data] : item.types)
      if (data.size() > maxDataSize_) return false;
  if (items.empty()) return true;
  std::lock_guard lock(mutex_);
  if (owner_ && currentOwner() == owner_->window() && owner_->add(items)) return true;
  return replaceOwner(items);
}

}  // namespace orvix::linuxbackend
