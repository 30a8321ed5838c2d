// The stand-in desktop: a deterministic, in-memory desktop described by one JSON document
// (format in platform/sim/README.md). It serves the accessibility, workspace and audio layers
// (hardware properties, input units, microphone authorization, the screen-capture audio tap), the
// power registry, the keyboard (an event-tap source that tests drive), the general pasteboard,
// event posting (with applications that answer a copy chord) and the system settings
// (preferences, the Fn key functions, the Apple-event permission) when the process runs against
// it. A file-backed desktop watches its file and picks up every change, so a test can
// rewrite the file to make something happen in a running process.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvix/platform/accessibility.h"

namespace orvix::sim {

class SimAccessibility;
class SimWorkspace;
class SimAudioHardware;
class SimAudioComponents;
class SimCaptureAuthorization;
class SimPowerRegistry;
class SimScreenCapture;
class SimKeyboard;
class SimPasteboard;
class SimEventPosting;
class SimSettings;
class SimTextRecognition;
class SimKeychain;
class SimNowPlaying;
struct FileKey;

// A stored attribute value. Element references are kept as node indices and turned into element
// handles when read, so the world never holds handles to itself.
struct StoredValue {
  enum class Shape { Plain, Error, OneElement, ElementList };
  Shape shape = Shape::Plain;
  ax::Value plain;
  ax::AXError error = ax::kAXErrorSuccess;
  std::vector<int> elements;  // node indices; -1 for a reference to a node that does not exist
};

struct Node {
  std::string identity;  // "id" from the file, or a path such as "app:42/w0/3/1"
  int pid = 0;
  int parent = -1;  // -1 for an application node
  bool isApplication = false;
  int delayMs = 0;
  std::vector<int> children;  // windows, for an application node
  std::vector<std::pair<std::string, StoredValue>> attributes;
  std::vector<std::pair<std::string, ax::AXError>> setErrors;
  std::vector<std::pair<std::string, StoredValue>> parameterized;
  // Attribute and parameterized attribute names this node does not support, whatever else the
  // file or the computed text reads would answer.
  std::vector<std::string> unsupported;
};

// How an application answers a posted copy chord: after `delayMs`, it puts `text` (when given)
// or its focused element's selected text on the pasteboard.
struct CopyBehaviour {
  int delayMs = 0;
  std::optional<std::string> text;
};

struct App {
  pid_t pid = 0;
  std::optional<std::string> bundleId;
  std::optional<std::string> localizedName;
  int node = -1;
  std::optional<CopyBehaviour> copy;  // none: the application ignores copy chords
  bool pastes = false;  // a paste chord inserts the pasteboard's text into the focused element
};

// An application that is installed and can be launched (Workspace::openApplication): it runs
// `launchDelayMs` after the launch, unless `launchFails`.
struct InstalledApp {
  std::string bundleId;
  std::string url;
  std::optional<std::string> localizedName;
  pid_t pid = 0;
  int launchDelayMs = 0;
  bool launchFails = false;
};

// One version of the desktop. A reload builds a new one; attribute writes are kept beside it in an
// overlay that follows the element identities into the next version.
struct World {
  World() = default;
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  std::uint64_t generation = 0;
  bool trusted = true;
  std::optional<pid_t> frontmost;
  std::vector<App> apps;
  std::vector<Node> nodes;
  Node systemWide;  // extra attributes of the system-wide element
  std::map<std::string, int, std::less<>> byIdentity;
  std::string writeLogPath;
  // pid -> responsible pid; absent when the desktop has no responsible-process lookup.
  std::optional<std::map<pid_t, pid_t>> responsiblePids;
  // The bundle identifier of this process's main bundle ("hostBundleId").
  std::optional<std::string> hostBundleId;
  std::vector<InstalledApp> installed;

  // Written attribute values, by node index. `hasOverlay[i]` lets reads skip the lock for the
  // (many) nodes nobody wrote to.
  mutable std::mutex overlayMutex;
  mutable std::map<int, std::vector<std::pair<std::string, ax::Value>>> overlay;
  std::unique_ptr<std::atomic<bool>[]> hasOverlay;

  const App* appWithPid(pid_t pid) const;
  int indexOf(std::string_view identity) const;
};

// Parses a desktop document. Entries of the wrong shape are skipped and described in `warnings`.
std::shared_ptr<World> parseWorld(const nlohmann::json& doc, std::uint64_t generation,
                                  const std::string& baseDir, std::vector<std::string>& warnings);

class SimDesktop {
 public:
  // An empty desktop (trusted, nothing running). Tests feed it with load().
  SimDesktop();
  // A desktop read from `path` and watched for changes every `pollMs` milliseconds.
  explicit SimDesktop(std::string path, int pollMs = 20);
  ~SimDesktop();
  SimDesktop(const SimDesktop&) = delete;
  SimDesktop& operator=(const SimDesktop&) = delete;

  // Replaces the whole desktop state and notifies observers and audio listeners of what changed.
  void load(const nlohmann::json& doc);
  // Re-reads the file now; false when it could not be read or parsed (the old state stays).
  bool reloadFile();

  std::shared_ptr<const World> world() const;
  // Bumped on every new world; lets element handles use the world they hold without locking.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  SimAccessibility& accessibility() { return *accessibility_; }
  SimWorkspace& workspace() { return *workspace_; }
  SimAudioHardware& audio() { return *audio_; }
  SimAudioComponents& audioComponents() { return *audioComponents_; }
  SimCaptureAuthorization& captureAuthorization() { return *captureAuthorization_; }
  SimPowerRegistry& powerRegistry() { return *powerRegistry_; }
  SimScreenCapture& screenCapture() { return *screenCapture_; }
  SimKeyboard& keyboard() { return *keyboard_; }
  SimPasteboard& pasteboard() { return *pasteboard_; }
  SimEventPosting& eventPosting() { return *eventPosting_; }
  // Preferences, the Fn key functions and the Apple-event permission.
  SimSettings& settings() { return *settings_; }
  // The text recogniser (the "textRecognition" section).
  SimTextRecognition& textRecognition() { return *textRecognition_; }
  // The keychain (generic-password items, forced statuses, recorded calls).
  SimKeychain& keychain() { return *keychain_; }
  // The now-playing service ("nowPlaying" section).
  SimNowPlaying& nowPlaying() { return *nowPlaying_; }

 private:
  void install(std::shared_ptr<World> next, const nlohmann::json& doc);
  void watch(FileKey seen);

  std::string path_;
  int pollMs_ = 20;
  mutable std::mutex mutex_;
  std::shared_ptr<const World> world_;
  std::atomic<std::uint64_t> generation_{0};
  std::uint64_t nextGeneration_ = 1;
  std::unique_ptr<SimAccessibility> accessibility_;
  std::unique_ptr<SimWorkspace> workspace_;
  std::unique_ptr<SimAudioHardware> audio_;
  // Declared after audio_: input units read their devices from it.
  std::unique_ptr<SimAudioComponents> audioComponents_;
  std::unique_ptr<SimCaptureAuthorization> captureAuthorization_;
  std::unique_ptr<SimPowerRegistry> powerRegistry_;
  std::unique_ptr<SimScreenCapture> screenCapture_;
  std::unique_ptr<SimKeyboard> keyboard_;
  std::unique_ptr<SimPasteboard> pasteboard_;
  std::unique_ptr<SimSettings> settings_;
  std::unique_ptr<SimTextRecognition> textRecognition_;
  std::unique_ptr<SimKeychain> keychain_;
  std::unique_ptr<SimNowPlaying> nowPlaying_;
  // Declared last: its delayed copies read the desktop and write the pasteboard.
  std::unique_ptr<SimEventPosting> eventPosting_;
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};

// Converts between the stand-in file's value notation and accessibility values (used for the
// write log and by tests).
nlohmann::json valueToJson(const ax::Value& value);

}  // namespace orvix::sim
