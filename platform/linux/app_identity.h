// Application identities on Linux: what the system knows of a process (its executable, the
// WM_CLASS of its windows, the desktop entry it was launched from) mapped to the bundle-like
// identifier and name the rest of the system uses for applications. Pure functions: the facts are
// gathered elsewhere (linux_workspace.cpp), so the mapping is tested on its own.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvix::linuxbackend {

struct ProcessFacts {
  // The executable's path or file name (/proc/<pid>/exe, else argv[0], else the command name).
  std::string executable;
  // The command line after argv[0].
  std::vector<std::string> arguments;
  // WM_CLASS of one of the process's windows: instance and class.
  std::optional<std::string> wmInstance;
  std::optional<std::string> wmClass;
  // The desktop entry the process was launched from: a path, a file name or an id.
  std::optional<std::string> desktopEntry;
};

struct AppIdentity {
  std::string bundleId;  // empty when nothing is known of the process
  std::string name;
};

// The identity of an application this system knows by name (browsers, chat applications), or
// nullopt. Looked up in the executable's file name, then the WM_CLASS class, the WM_CLASS
// instance, then the desktop entry; the first one that names a known application wins.
std::optional<AppIdentity> knownApplication(const ProcessFacts& facts);

// knownApplication(), else an identity of our own: the executable's file name as identifier (the
// same identifier this process gives itself and the sound server gives streams), the WM_CLASS
// class, else that file name, as name. Always valid UTF-8: a value that is not is read as
// Latin-1 (WM_CLASS's encoding).
AppIdentity applicationIdentity(const ProcessFacts& facts);

// Whether the command line is that of a helper process of a multi-process application (a
// Chromium renderer, GPU or utility process: a "--type=" argument), not an application itself.
// Also finds the argument in a command line rewritten into one space-separated string.
bool isHelperProcess(const std::vector<std::string>& arguments);

// The file name of an executable path, without the " (deleted)" the kernel appends to the link of
// an executable replaced or removed since it started.
std::string executableName(std::string_view path);

// The name of a desktop entry given as a path, file name or id: "/usr/share/applications/
// google-chrome.desktop" -> "google-chrome".
std::string desktopEntryName(std::string_view entry);

// The NUL-separated fields of /proc/<pid>/cmdline or /proc/<pid>/environ (a trailing NUL ends the
// last field rather than starting an empty one).
std::vector<std::string> splitNulSeparated(std::string_view data);

// The desktop entry a process was launched from, from its environment: GIO_LAUNCHED_DESKTOP_FILE
// when GIO_LAUNCHED_DESKTOP_FILE_PID names this process; else BAMF_DESKTOP_FILE_HINT when the
// parent's environment does not carry the same hint. Both variables are inherited by everything
// the application starts (a terminal's shells), so an inherited value says nothing about `pid`.
std::optional<std::string> desktopEntryFromEnvironment(const std::vector<std::string>& environment,
                                                       pid_t pid,
                                                       const std::vector<std::string>& parentEnv);

// Whether a process with `environment` and command-line `arguments` belongs to another X display
// than `ours` (this process's DISPLAY). A --display= argument (Chromium's and GTK's) names its
// display, else its DISPLAY; the screen part is ignored (":0.0" is ":0"). A process with a readable
// environment and no display at all (neither DISPLAY nor a Wayland display) shows nothing on ours:
// it is elsewhere too (a browser a script started for another display by argument, a service).
// Without a DISPLAY of ours, or with an unreadable (empty) environment, nothing says it is
// elsewhere.
bool onAnotherDisplay(const std::vector<std::string>& environment, std::string_view ours,
                      const std::vector<std::string>& arguments = {});

// WM_CLASS's value: two NUL-terminated strings, instance then class. A missing class is nullopt.
void splitWmClass(std::string_view value, std::optional<std::string>& instance,
                  std::optional<std::string>& wmClass);

}  // namespace orvix::linuxbackend
