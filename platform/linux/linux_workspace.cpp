#include "linux/linux_workspace.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "linux/app_identity.h"

namespace orvix::linuxbackend {

namespace {

template <typename T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

// Longest property value read, in 32-bit units: a client list of 16384 windows, a long WM_CLASS.
constexpr std::uint32_t kMaxPropertyUnits = 16384;

Reply<xcb_get_property_reply_t> propertyReply(xcb_connection_t* c,
                                              xcb_get_property_cookie_t cookie) {
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, &error));
  std::free(error);  // a window that went away: no value
  return reply;
}

std::optional<std::uint32_t> cardinal(xcb_get_property_reply_t* reply, xcb_atom_t type) {
  if (!reply || reply->type != type || reply->format != 32 ||
      xcb_get_property_value_length(reply) < 4)
    return std::nullopt;
  std::uint32_t value = 0;
  std::memcpy(&value, xcb_get_property_value(reply), sizeof value);
  return value;
}

// The owner of a window from its _NET_WM_PID and WM_CLASS requests; nullopt without a pid.
std::optional<InterfaceProcess> windowOwner(xcb_connection_t* c,
                                            xcb_get_property_cookie_t pidCookie,
                                            xcb_get_property_cookie_t classCookie) {
  auto pidReply = propertyReply(c, pidCookie);
  auto classReply = propertyReply(c, classCookie);
  const auto pid = cardinal(pidReply.get(), XCB_ATOM_CARDINAL);
  if (!pid || *pid == 0 || *pid > static_cast<std::uint32_t>(INT32_MAX)) return std::nullopt;
  InterfaceProcess process;
  process.pid = static_cast<pid_t>(*pid);
  if (classReply && classReply->type == XCB_ATOM_STRING && classReply->format == 8)
    splitWmClass(
        std::string_view(static_cast<const char*>(xcb_get_property_value(classReply.get())),
                         xcb_get_property_value_length(classReply.get())),
        process.wmInstance, process.wmClass);
  return process;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool processExists(pid_t pid) {
  std::error_code ec;
  return pid > 0 && std::filesystem::exists("/proc/" + std::to_string(pid), ec);
}

// "pid (comm) state ppid ...": the command name may hold spaces and parentheses.
bool readStat(pid_t pid, std::string& state, pid_t& parent) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(stat.substr(close + 1));
  fields >> state >> parent;
  return true;
}

pid_t parentOf(pid_t pid) {
  std::string state;
  pid_t parent = 0;
  return readStat(pid, state, parent) ? parent : 0;
}

// A process that has exited but not been waited for (a zombie) is no longer running.
bool hasExited(pid_t pid) {
  std::string state;
  pid_t parent = 0;
  return !readStat(pid, state, parent) || state == "Z" || state == "X";
}

// What /proc tells of a process: its executable and command line. The executable link of another
// user's process is not readable; argv[0] stands in, else the command name. `helper` tells
// whether it is a helper process (isHelperProcess()), judged on the whole command line, since a
// process that rewrote its command line into one string has only an argv[0].
ProcessFacts processFacts(pid_t pid, bool* helper = nullptr) {
  const std::string dir = "/proc/" + std::to_string(pid);
  ProcessFacts facts;
  auto arguments = splitNulSeparated(readFile(dir + "/cmdline"));
  if (helper) *helper = isHelperProcess(arguments);
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink(dir + "/exe", ec);
  if (!ec) facts.executable = exe.string();
  if (!arguments.empty()) {
    if (facts.executable.empty()) facts.executable = arguments.front();
    facts.arguments.assign(std::make_move_iterator(arguments.begin() + 1),
                           std::make_move_iterator(arguments.end()));
  }
  if (facts.executable.empty()) {
    // No command line: a kernel thread, or a process that has exited (which has no executable
    // either, but keeps its command name until it is waited for).
    if (hasExited(pid)) return facts;
    std::ifstream comm(dir + "/comm");
    std::getline(comm, facts.executable);
  }
  return facts;
}

// Whether the process runs on another X display than ours (see onAnotherDisplay()).
bool isOnAnotherDisplay(pid_t pid, const ProcessFacts& facts) {
  const char* ours = std::getenv("DISPLAY");
  if (!ours || !*ours) return false;
  return onAnotherDisplay(splitNulSeparated(readFile("/proc/" + std::to_string(pid) + "/environ")),
                          ours, facts.arguments);
}

// The desktop entry of a process, when its environment can be read (only its owner can).
std::optional<std::string> desktopEntryOf(pid_t pid) {
  const auto environment = splitNulSeparated(readFile("/proc/" + std::to_string(pid) + "/environ"));
  if (environment.empty()) return std::nullopt;
  const pid_t parent = parentOf(pid);
  const auto parentEnv =
      parent > 0 ? splitNulSeparated(readFile("/proc/" + std::to_string(parent) + "/environ"))
                 : std::vector<std::string>();
  return desktopEntryFromEnvironment(environment, pid, parentEnv);
}

ws::RunningApplication runningApplication(pid_t pid, const ProcessFacts& facts) {
  const AppIdentity identity = applicationIdentity(facts);
  ws::RunningApplication app;
  app.pid = pid;
  if (!identity.bundleId.empty()) app.bundleId = identity.bundleId;
  if (!identity.name.empty()) app.localizedName = identity.name;
  return app;
}

}  // namespace

// ---- X11Windows ----

X11Windows::~X11Windows() {
  if (connection_) xcb_disconnect(connection_);
}

bool X11Windows::connected() {
  if (connection_ && !xcb_connection_has_error(connection_)) return true;
  if (connection_) {
    xcb_disconnect(connection_);
    connection_ = nullptr;
  }
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now < retryAfter_) return false;
  retryAfter_ = now + std::chrono::seconds(1);
  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return false;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNumber && screens.rem; ++i)
    xcb_screen_next(&screens);
  if (!screens.rem) {
    xcb_disconnect(c);
    return false;
  }
  root_ = screens.data->root;
  constexpr std::string_view kNames[] = {"_NET_ACTIVE_WINDOW", "_NET_CLIENT_LIST", "_NET_WM_PID"};
  xcb_intern_atom_cookie_t cookies[3];
  for (int i = 0; i < 3; ++i)
    cookies[i] = xcb_intern_atom(c, 0, kNames[i].size(), kNames[i].data());
  xcb_atom_t atoms[3] = {};
  for (int i = 0; i < 3; ++i) {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookies[i], nullptr));
    atoms[i] = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  }
  if (!atoms[0] || !atoms[1] || !atoms[2]) {
    xcb_disconnect(c);
    return false;
  }
  activeWindow_ = atoms[0];
  clientList_ = atoms[1];
  wmPid_ = atoms[2];
  connection_ = c;
  return true;
}

std::vector<InterfaceProcess> X11Windows::interfaceProcesses() {
  std::lock_guard guard(lock_);
  if (!connected()) return {};
  xcb_connection_t* c = connection_;
  std::vector<xcb_window_t> windows;
  auto list = propertyReply(
      c, xcb_get_property(c, 0, root_, clientList_, XCB_ATOM_WINDOW, 0, kMaxPropertyUnits));
  if (list && list->type == XCB_ATOM_WINDOW && list->format == 32) {
    const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(list.get()));
    windows.assign(ids, ids + xcb_get_property_value_length(list.get()) / 4);
  } else {
    // No window manager keeps a client list: the top-level windows are the clients.
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root_), &error));
    std::free(error);
    if (tree) {
      const auto* ids = xcb_query_tree_children(tree.get());
      windows.assign(ids, ids + xcb_query_tree_children_length(tree.get()));
    }
  }
  // Every request first, then the replies: one round trip for all windows.
  std::vector<std::pair<xcb_get_property_cookie_t, xcb_get_property_cookie_t>> cookies;
  cookies.reserve(windows.size());
  for (const auto window : windows) {
    cookies.emplace_back(
        xcb_get_property(c, 0, window, wmPid_, XCB_ATOM_CARDINAL, 0, 1),
        xcb_get_property(c, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, kMaxPropertyUnits));
  }
  std::vector<InterfaceProcess> out;
  for (const auto& [pidCookie, classCookie] : cookies) {
    if (auto owner = windowOwner(c, pidCookie, classCookie)) out.push_back(std::move(*owner));
  }
  return out;
}

std::optional<InterfaceProcess> X11Windows::ownerOf(xcb_window_t window) {
  xcb_connection_t* c = connection_;
  return windowOwner(
      c, xcb_get_property(c, 0, window, wmPid_, XCB_ATOM_CARDINAL, 0, 1),
      xcb_get_property(c, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, kMaxPropertyUnits));
}

std::optional<InterfaceProcess> X11Windows::activeWindowOwner() {
  std::lock_guard guard(lock_);
  if (!connected()) return std::nullopt;
  auto reply = propertyReply(
      connection_, xcb_get_property(connection_, 0, root_, activeWindow_, XCB_ATOM_WINDOW, 0, 1));
  const auto window = cardinal(reply.get(), XCB_ATOM_WINDOW);
  if (!window || *window == XCB_WINDOW_NONE) return std::nullopt;
  return ownerOf(*window);
}

// ---- ProcWorkspace ----

ProcWorkspace::ProcWorkspace() : x11_(std::make_shared<X11Windows>()) {}

void ProcWorkspace::addInterfaceProcessSource(std::shared_ptr<InterfaceProcessSource> source) {
  std::lock_guard guard(sourcesLock_);
  sources_.push_back(std::move(source));
}

std::vector<ws::RunningApplication> ProcWorkspace::runningApplications() {
  // The first entry for a pid gives its WM_CLASS.
  std::map<pid_t, InterfaceProcess> interface;
  auto collect = [&](const std::vector<InterfaceProcess>& processes) {
    for (const auto& process : processes)
      interface.emplace(process.pid, process);
  };
  collect(x11_->interfaceProcesses());
  {
    std::lock_guard guard(sourcesLock_);
    for (const auto& source : sources_)
      collect(source->interfaceProcesses());
  }

  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    auto [ptr, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (err != std::errc() || ptr != name.data() + name.size() || pid <= 0) continue;
    pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());

  std::vector<ws::RunningApplication> out;
  for (const pid_t pid : pids) {
    bool helper = false;
    ProcessFacts facts = processFacts(pid, &helper);
    if (facts.executable.empty() || helper) continue;
    const auto windowed = interface.find(pid);
    if (windowed != interface.end()) {
      facts.wmInstance = windowed->second.wmInstance;
      facts.wmClass = windowed->second.wmClass;
      facts.desktopEntry = desktopEntryOf(pid);
    } else if (!knownApplication(facts) || isOnAnotherDisplay(pid, facts)) {
      // A known application without a window here may still be one of this desktop (a chat
      // application in the tray), unless it runs on another display.
      continue;
    }
    out.push_back(runningApplication(pid, facts));
  }
  return out;
}

std::optional<ws::RunningApplication> ProcWorkspace::frontmostApplication() {
  const auto owner = x11_->activeWindowOwner();
  // A window may name a process of another machine or pid namespace: only local ones count.
  if (!owner || !processExists(owner->pid)) return std::nullopt;
  ProcessFacts facts = processFacts(owner->pid);
  facts.wmInstance = owner->wmInstance;
  facts.wmClass = owner->wmClass;
  facts.desktopEntry = desktopEntryOf(owner->pid);
  return runningApplication(owner->pid, facts);
}

ws::Workspace::ResponsiblePidFunction ProcWorkspace::responsiblePidFunction() {
  return [](pid_t pid) -> pid_t {
    // Bounded: a parent chain is short, and a chain read while processes exit may loop.
    for (int step = 0; step < 64 && pid > 1; ++step) {
      if (hasExited(pid)) return -1;
      bool helper = false;
      processFacts(pid, &helper);
      if (!helper) return pid;
      pid = parentOf(pid);
    }
    return -1;
  };
}

std::optional<std::string> ProcWorkspace::mainBundleIdentifier() {
  // What libpulse reports as application.process.binary for the streams of this process.
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  std::string name = exe.filename().string();
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace orvix::linuxbackend
