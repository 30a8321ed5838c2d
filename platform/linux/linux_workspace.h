// Running applications on Linux: the processes of this machine (/proc) that are applications,
// which of them owns the active window (the X server, EWMH), and their identities
// (app_identity.h). See README.md beside this file for the rules.
//
// This process's own identifier is the file name of its executable: the identifier the sound
// server's process objects give this process's streams, and its helper processes started from
// the same executable (see README.md beside this file).
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvix/platform/workspace.h"

namespace orvix::linuxbackend {

// A process with a user interface, and what the source knows of it.
struct InterfaceProcess {
  pid_t pid = 0;
  std::optional<std::string> wmInstance;
  std::optional<std::string> wmClass;
};

// Where the workspace learns which processes have a user interface. The X display is one; an
// accessibility registry (the applications registered with it) is another.
class InterfaceProcessSource {
 public:
  virtual ~InterfaceProcessSource() = default;
  // In the source's own order; a process may appear more than once (the first entry counts).
  virtual std::vector<InterfaceProcess> interfaceProcesses() = 0;
};

// The windows of the X display named by $DISPLAY, through one XCB connection kept open between
// calls (opened at the first call; opened again after the display went away, at most once a
// second). Thread-safe.
class X11Windows : public InterfaceProcessSource {
 public:
  X11Windows() = default;
  ~X11Windows() override;
  X11Windows(const X11Windows&) = delete;
  X11Windows& operator=(const X11Windows&) = delete;

  // The owners (_NET_WM_PID) of the window manager's client windows (_NET_CLIENT_LIST), in that
  // list's order; without that list, of the root window's children. Windows without a pid are
  // left out. Empty without a display.
  std::vector<InterfaceProcess> interfaceProcesses() override;
  // The owner of the active window (_NET_ACTIVE_WINDOW on the root window); nullopt without a
  // display, an active window or its _NET_WM_PID.
  std::optional<InterfaceProcess> activeWindowOwner();

 private:
  bool connected();  // with lock_ held
  std::optional<InterfaceProcess> ownerOf(xcb_window_t window);

  std::mutex lock_;
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_atom_t activeWindow_ = 0, clientList_ = 0, wmPid_ = 0;
  std::chrono::steady_clock::time_point retryAfter_{};
};

class ProcWorkspace : public ws::Workspace {
 public:
  ProcWorkspace();
  // The processes that are applications, by pid: every process with a user interface (a source
  // lists it) and every process the identity mapping knows by its executable; never a helper
  // process of another application.
  std::vector<ws::RunningApplication> runningApplications() override;
  // The owner of the X display's active window.
  std::optional<ws::RunningApplication> frontmostApplication() override;
  // The file name of /proc/self/exe ("orvix"); nullopt when it cannot be read.
  std::optional<std::string> mainBundleIdentifier() override;
  // A helper process (a command line with --type=, like a browser's audio service) belongs to the
  // nearest ancestor that is not a helper; any other process is its own. -1 for a process that
  // does not exist (or whose ancestry cannot be read).
  ResponsiblePidFunction responsiblePidFunction() override;

  // Another source of processes with a user interface (beside the X display).
  void addInterfaceProcessSource(std::shared_ptr<InterfaceProcessSource> source);

 private:
  std::shared_ptr<X11Windows> x11_;
  std::mutex sourcesLock_;
  std::vector<std::shared_ptr<InterfaceProcessSource>> sources_;
};

}  // namespace orvix::linuxbackend
