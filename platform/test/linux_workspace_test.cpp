// The Linux workspace: applications among this machine's processes, and the frontmost one from
// the active window of a private X display (scripts/x-displays.sh). The test plays the window
// manager: it sets the root window's _NET_CLIENT_LIST and _NET_ACTIVE_WINDOW itself.
#include "linux/linux_workspace.h"

#include <signal.h>
#include <spawn.h>

#include <sys/wait.h>
#include <unistd.h>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "pulse_test_support.h"
#include "x11_displays.h"

namespace orvix::linuxbackend {
namespace {

using pulsetest::runCommand;

// A process running a copy of /bin/sh under the name `name` (so /proc shows that executable),
// sleeping until the test ends. Killed on destruction.
class NamedProcess {
 public:
  // `argv0`: another argv[0] than the executable's path.
  // `environment`: the process's environment instead of this one's.
  NamedProcess(const std::filesystem::path& dir, const std::string& name,
               const std::vector<std::string>& extraArguments = {}, const std::string& argv0 = {},
               std::optional<std::vector<std::string>> environment = std::nullopt) {
    const auto exe = dir / name;
    std::error_code ec;
    if (!std::filesystem::exists(exe, ec)) std::filesystem::copy_file("/bin/sh", exe, ec);
    // Not the last command of the script, so the shell stays (it would exec a last command).
    std::vector<std::string> args{argv0.empty() ? exe.string() : argv0, "-c", "sleep 60; :", "sh"};
    args.insert(args.end(), extraArguments.begin(), extraArguments.end());
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    // A process group of its own, so that its sleep goes with it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> envp;
    if (environment) {
      for (auto& v : *environment)
        envp.push_back(v.data());
      envp.push_back(nullptr);
    }
    if (::posix_spawn(&pid_, exe.c_str(), nullptr, &attributes, argv.data(),
                      environment ? envp.data() : environ) != 0)
      pid_ = 0;
    posix_spawnattr_destroy(&attributes);
    // Until the exec is done, /proc shows the test binary; the new command line and environment
    // show a moment after the new executable does.
    pulsetest::waitUntil([&] {
      std::error_code e;
      if (std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", e) != exe)
        return false;
      std::ifstream cmdline("/proc/" + std::to_string(pid_) + "/cmdline");
      return cmdline.peek() != std::ifstream::traits_type::eof();
    });
  }
  ~NamedProcess() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

class WorkspaceProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/orvix-ws-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  static const ws::RunningApplication* find(const std::vector<ws::RunningApplication>& apps,
                                            pid_t pid) {
    auto it = std::find_if(apps.begin(), apps.end(), [&](const auto& a) { return a.pid == pid; });
    return it == apps.end() ? nullptr : &*it;
  }
  std::filesystem::path dir_;
};

TEST_F(WorkspaceProcessTest, KnownExecutablesWithoutDisplay) {
  // Restored however the test ends.
  struct NoDisplay {
    std::optional<std::string> saved;
    NoDisplay() {
      if (const char* display = std::getenv("DISPLAY")) saved = display;
      ::unsetenv("DISPLAY");
    }
    ~NoDisplay() {
      if (saved) ::setenv("DISPLAY", saved->c_str(), 1);
    }
  } noDisplay;
  {
    NamedProcess chrome(dir_, "chrome");
    NamedProcess renderer(dir_, "chrome", {"--type=renderer"});
    // A helper that rewrote its command line into one string.
    NamedProcess rewritten(dir_, "chrome", {}, "/opt/google/chrome/chrome --type=gpu-process");
    NamedProcess slack(dir_, "slack");
    NamedProcess other(dir_, "plain-tool");
    ProcWorkspace workspace;
    const auto apps = workspace.runningApplications();
    EXPECT_TRUE(std::is_sorted(apps.begin(), apps.end(),
                               [](const auto& a, const auto& b) { return a.pid < b.pid; }));
    const auto* c = find(apps, chrome.pid());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->bundleId, "com.google.Chrome");
    EXPECT_EQ(c->localizedName, "Google Chrome");
    const auto* s = find(apps, slack.pid());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->bundleId, "com.tinyspeck.slackmacgap");
    EXPECT_FALSE(find(apps, renderer.pid())) << "a renderer is not an application";
    EXPECT_FALSE(find(apps, rewritten.pid())) << "nor is a helper with one-string command line";
    EXPECT_FALSE(find(apps, other.pid())) << "a process without a window is not";
    const auto chromes = workspace.applicationsWithBundleId("com.google.Chrome");
    EXPECT_TRUE(find(chromes, chrome.pid()));
    EXPECT_FALSE(find(chromes, renderer.pid()));
    EXPECT_EQ(workspace.frontmostApplication(), std::nullopt);
  }
}

// Another desktop's browser is not an application of this one, however known its executable.
TEST_F(WorkspaceProcessTest, KnownExecutablesOfAnotherDisplayAreLeftOut) {
  struct Display {
    std::optional<std::string> saved;
    Display() {
      if (const char* display = std::getenv("DISPLAY")) saved = display;
      // A display nobody serves: the workspace finds no windows on it.
      ::setenv("DISPLAY", ":4242", 1);
    }
    ~Display() {
      if (saved)
        ::setenv("DISPLAY", saved->c_str(), 1);
      else
        ::unsetenv("DISPLAY");
    }
  } display;
  NamedProcess here(dir_, "chromium", {}, {}, std::vector<std::string>{"DISPLAY=:4242.0"});
  NamedProcess elsewhere(dir_, "chromium", {}, {}, std::vector<std::string>{"DISPLAY=:7"});
  NamedProcess unset(dir_, "slack", {}, {}, std::vector<std::string>{"HOME=/"});
  NamedProcess wayland(dir_, "slack", {}, {},
                       std::vector<std::string>{"HOME=/", "WAYLAND_DISPLAY=wayland-0"});
  NamedProcess byArgument(dir_, "chromium", {"--display=:7"}, {},
                          std::vector<std::string>{"DISPLAY=:4242"});
  ProcWorkspace workspace;
  const auto apps = workspace.runningApplications();
  EXPECT_TRUE(find(apps, here.pid()));
  EXPECT_FALSE(find(apps, elsewhere.pid()));
  EXPECT_FALSE(find(apps, unset.pid())) << "no display at all: it shows nothing on ours";
  EXPECT_TRUE(find(apps, wayland.pid())) << "a client of a Wayland session may be in the tray";
  EXPECT_FALSE(find(apps, byArgument.pid())) << "its argument names another display";
}

// A browser that has exited but was not waited for (its parent is gone or busy) keeps its name
// in /proc; it is not running.
TEST_F(WorkspaceProcessTest, ExitedProcessesAreNotApplications) {
  const auto exe = dir_ / "chromium";
  std::error_code ec;
  std::filesystem::copy_file("/bin/sh", exe, ec);
  std::vector<std::string> args{exe.string(), "-c", "exit 0"};
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  const auto state = [&] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close == std::string::npos ? std::string() : line.substr(close + 2, 1);
  };
  pulsetest::waitUntil([&] { return state() == "Z"; });
  ASSERT_EQ(state(), "Z");
  ProcWorkspace workspace;
  const auto apps = workspace.runningApplications();
  EXPECT_FALSE(find(apps, pid));
  ::waitpid(pid, nullptr, 0);
}

// A helper process (an audio service started by a browser) answers for the application above
// it; an application answers for itself; a process that is gone has no answer.
TEST_F(WorkspaceProcessTest, ResponsibleProcessOfAHelperIsItsApplication) {
  NamedProcess helper(dir_, "chromium", {"--type=utility", "--utility-sub-type=audio"});
  NamedProcess application(dir_, "chromium");
  ASSERT_GT(helper.pid(), 0);
  ASSERT_GT(application.pid(), 0);
  ProcWorkspace workspace;
  const auto responsible = workspace.responsiblePidFunction();
  ASSERT_TRUE(responsible);
  EXPECT_EQ(responsible(helper.pid()), ::getpid());
  EXPECT_EQ(responsible(application.pid()), application.pid());
  EXPECT_EQ(responsible(0x7ffffff0), -1);
}

class X11WorkspaceTest : public WorkspaceProcessTest {
 protected:
  static void SetUpTestSuite() {
    if (haveTools()) displays_ = x11test::PrivateDisplays::start(error_);
  }
  static void TearDownTestSuite() { displays_.reset(); }
  static bool haveTools() {
    return runCommand("command -v Xvfb >/dev/null 2>&1 && command -v Xephyr >/dev/null 2>&1")
        .has_value();
  }
  void SetUp() override {
    if (!haveTools())
      GTEST_SKIP() << "Xvfb or Xephyr is not installed (Debian xvfb, xserver-xephyr)";
    ASSERT_TRUE(displays_) << error_;
    WorkspaceProcessTest::SetUp();
    displays_->useInner();
    int screen = 0;
    c_ = xcb_connect(nullptr, &screen);
    ASSERT_FALSE(xcb_connection_has_error(c_));
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    activeWindow_ = atom("_NET_ACTIVE_WINDOW");
    clientList_ = atom("_NET_CLIENT_LIST");
    wmPid_ = atom("_NET_WM_PID");
  }
  void TearDown() override {
    if (c_) {
      xcb_delete_property(c_, root_, activeWindow_);
      xcb_delete_property(c_, root_, clientList_);
      xcb_disconnect(c_);
    }
    WorkspaceProcessTest::TearDown();
  }

  xcb_atom_t atom(const std::string& name) {
    auto* reply =
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, name.size(), name.data()), nullptr);
    const xcb_atom_t a = reply ? reply->atom : 0;
    std::free(reply);
    return a;
  }
  // A top-level window owned by `pid` (none: no _NET_WM_PID) with WM_CLASS `instance\0cls\0`.
  xcb_window_t window(pid_t pid, const std::string& instance, const std::string& cls) {
    const xcb_window_t w = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, 0, 0, 10, 10, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    if (pid > 0) {
      const std::uint32_t value = static_cast<std::uint32_t>(pid);
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, wmPid_, XCB_ATOM_CARDINAL, 32, 1, &value);
    }
    const std::string wmClass = instance + '\0' + cls + '\0';
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        wmClass.size(), wmClass.data());
    return w;
  }
  void setClientList(const std::vector<xcb_window_t>& windows) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, clientList_, XCB_ATOM_WINDOW, 32,
                        windows.size(), windows.data());
    sync();
  }
  void setActive(std::optional<xcb_window_t> window) {
    if (window)
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, activeWindow_, XCB_ATOM_WINDOW, 32, 1,
                          &*window);
    else
      xcb_delete_property(c_, root_, activeWindow_);
    sync();
  }
  // Once this round trip is answered, the server has done every earlier request of ours.
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  static inline std::unique_ptr<x11test::PrivateDisplays> displays_;
  static inline std::string error_;
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_atom_t activeWindow_ = 0, clientList_ = 0, wmPid_ = 0;
};

TEST_F(X11WorkspaceTest, WindowOwnersAreApplications) {
  NamedProcess editor(dir_, "notes-editor");
  NamedProcess electron(dir_, "electron");
  NamedProcess helper(dir_, "electron", {"--type=renderer"});
  NamedProcess background(dir_, "background-tool");
  const auto notes = window(editor.pid(), "notes", "Notes");
  const auto slack = window(electron.pid(), "slack", "Slack");
  const auto helperWindow = window(helper.pid(), "slack", "Slack");
  const auto ownerless = window(0, "x", "X");
  const auto remote = window(0x3ffffff0, "remote", "Remote");  // no such process here

  auto check = [&](const char* what) {
    ProcWorkspace workspace;
    const auto apps = workspace.runningApplications();
    const auto* n = find(apps, editor.pid());
    ASSERT_TRUE(n) << what;
    EXPECT_EQ(n->bundleId, "notes-editor") << what;
    EXPECT_EQ(n->localizedName, "Notes") << what;
    const auto* s = find(apps, electron.pid());
    ASSERT_TRUE(s) << what;
    EXPECT_EQ(s->bundleId, "com.tinyspeck.slackmacgap") << what;
    EXPECT_EQ(s->localizedName, "Slack") << what;
    EXPECT_FALSE(find(apps, helper.pid())) << what;
    EXPECT_FALSE(find(apps, background.pid())) << what;
    EXPECT_FALSE(find(apps, 0x3ffffff0)) << what;
  };
  setClientList({notes, slack, helperWindow, ownerless, remote});
  check("from the client list");
  // Without a window manager's list the top-level windows are the clients.
  xcb_delete_property(c_, root_, clientList_);
  sync();
  check("from the top-level windows");
}

TEST_F(X11WorkspaceTest, FrontmostIsTheActiveWindowsOwner) {
  NamedProcess editor(dir_, "notes-editor");
  NamedProcess browser(dir_, "chromium");
  const auto notes = window(editor.pid(), "notes", "Notes");
  const auto chromium = window(browser.pid(), "chromium", "Chromium");
  const auto ownerless = window(0, "x", "X");
  const auto remote = window(0x3ffffff0, "remote", "Remote");
  const auto gone = window(editor.pid(), "gone", "Gone");
  xcb_destroy_window(c_, gone);
  ProcWorkspace workspace;  // one connection for every case
  const struct {
    const char* what;
    std::optional<xcb_window_t> active;
    pid_t pid;
    const char* bundleId;
    const char* name;
  } cases[] = {
      {"an application's window", notes, editor.pid(), "notes-editor", "Notes"},
      {"a browser window", chromium, browser.pid(), "com.google.Chrome", "Chromium"},
      {"no active window", XCB_WINDOW_NONE, 0, nullptr, nullptr},
      {"no property", std::nullopt, 0, nullptr, nullptr},
      {"a window without a pid", ownerless, 0, nullptr, nullptr},
      {"a pid of no process here", remote, 0, nullptr, nullptr},
      {"a window that is gone", gone, 0, nullptr, nullptr},
      {"again an application's window", notes, editor.pid(), "notes-editor", "Notes"},
  };
  for (const auto& c : cases) {
    setActive(c.active);
    const auto front = workspace.frontmostApplication();
    if (!c.pid) {
      EXPECT_EQ(front, std::nullopt) << c.what;
      continue;
    }
    ASSERT_TRUE(front) << c.what;
    EXPECT_EQ(front->pid, c.pid) << c.what;
    EXPECT_EQ(front->bundleId, c.bundleId) << c.what;
    EXPECT_EQ(front->localizedName, c.name) << c.what;
  }
}

// With a real window manager: openbox keeps the client list (its frames, the root window's
// children, carry no pid) and makes a newly mapped window the active one.
TEST_F(X11WorkspaceTest, OpenboxActiveWindow) {
  if (!runCommand("command -v openbox >/dev/null 2>&1"))
    GTEST_SKIP() << "openbox is not installed (Debian openbox)";
  const std::string config = (dir_ / "config").string();
  pid_t wm = 0;
  {
    // Its own folders for settings and cache, so nothing of the user's is read or written.
    const std::string command = "XDG_CONFIG_HOME=" + pulsetest::shellQuote(config) +
                                " XDG_CACHE_HOME=" + pulsetest::shellQuote(config) +
                                " exec openbox --sm-disable >/dev/null 2>&1";
    std::vector<std::string> args{"/bin/sh", "-c", command};
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&wm, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  }
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } stop{wm};
  const xcb_atom_t check = atom("_NET_SUPPORTING_WM_CHECK");
  ASSERT_TRUE(pulsetest::waitUntil(
      [&] {
        auto* reply = xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, root_, check, XCB_ATOM_WINDOW, 0, 1), nullptr);
        const bool managed = reply && xcb_get_property_value_length(reply) == 4;
        std::free(reply);
        return managed;
      },
      std::chrono::seconds(10)))
      << "openbox did not start";

  NamedProcess editor(dir_, "notes-editor");
  NamedProcess browser(dir_, "google-chrome");
  ProcWorkspace workspace;
  auto front = [&] {
    const auto app = workspace.frontmostApplication();
    return app ? app->pid : 0;
  };
  auto listed = [&](pid_t pid) { return find(workspace.runningApplications(), pid) != nullptr; };
  // Activates a managed window as a taskbar does: the window manager decides and sets the
  // root's _NET_ACTIVE_WINDOW (a new window's focus depends on its focus-stealing rules).
  auto activate = [&](xcb_window_t w) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = w;
    event.type = activeWindow_;
    event.data.data32[0] = 2;  // from a pager
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c_, 0, root_,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    sync();
  };
  // Maps `w` until openbox manages it (reparents it into a frame): a window mapped while openbox
  // is still starting up may be left alone.
  auto manage = [&](xcb_window_t w) {
    auto parent = [&] {
      auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr);
      const xcb_window_t p = tree ? tree->parent : 0;
      std::free(tree);
      return p;
    };
    for (int attempt = 0; attempt < 5; ++attempt) {
      xcb_map_window(c_, w);
      sync();
      if (pulsetest::waitUntil([&] { return parent() != root_; }, std::chrono::seconds(1)))
        return true;
      xcb_unmap_window(c_, w);
      sync();
    }
    return false;
  };
  const auto notes = window(editor.pid(), "notes", "Notes");
  const auto chrome = window(browser.pid(), "google-chrome", "Google-chrome");
  ASSERT_TRUE(manage(notes));
  ASSERT_TRUE(manage(chrome));
  // In the client list, although the root's children are now openbox's frames.
  ASSERT_TRUE(pulsetest::waitUntil([&] { return listed(editor.pid()) && listed(browser.pid()); }));
  activate(notes);
  ASSERT_TRUE(pulsetest::waitUntil([&] { return front() == editor.pid(); }))
      << runCommand("xprop -root _NET_ACTIVE_WINDOW _NET_CLIENT_LIST").value_or("");
  EXPECT_EQ(workspace.frontmostApplication()->localizedName, "Notes");
  activate(chrome);
  ASSERT_TRUE(pulsetest::waitUntil([&] { return front() == browser.pid(); }));
  EXPECT_EQ(workspace.frontmostApplication()->bundleId, "com.google.Chrome");
  xcb_destroy_window(c_, chrome);
  xcb_destroy_window(c_, notes);
  sync();
  EXPECT_TRUE(pulsetest::waitUntil([&] { return front() == 0; }));
  // Without its window the editor is no application; the browser still is, by its executable.
  EXPECT_TRUE(pulsetest::waitUntil([&] { return !listed(editor.pid()); }));
  EXPECT_TRUE(listed(browser.pid()));
}

}  // namespace
}  // namespace orvix::linuxbackend
