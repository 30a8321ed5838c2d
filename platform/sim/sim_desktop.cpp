#include "sim/sim_desktop.h"

#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <fstream>
#include <sstream>

#include "orvix/common/log.h"
#include "sim/sim_accessibility.h"
#include "sim/sim_audio.h"
#include "sim/sim_audio_unit.h"
#include "sim/sim_capture_authorization.h"
#include "sim/sim_event_posting.h"
#include "sim/sim_keyboard.h"
#include "sim/sim_keychain.h"
#include "sim/sim_now_playing.h"
#include "sim/sim_pasteboard.h"
#include "sim/sim_power_registry.h"
#include "sim/sim_screen_capture.h"
#include "sim/sim_settings.h"
#include "sim/sim_text_recognition.h"
#include "sim/sim_workspace.h"

namespace orvix::sim {

namespace {

using nlohmann::json;

// Parses one value of the file's notation. Element references are collected as identities and
// resolved once every node exists.
struct PendingRef {
  int node;  // -1 for the system-wide element
  bool parameterized;
  std::size_t position;
  std::vector<std::string> ids;
};

bool parseNumberPair(const json& j, double& a, double& b) {
  if (!j.is_array() || j.size() != 2 || !j[0].is_number() || !j[1].is_number()) return false;
  a = j[0].get<double>();
  b = j[1].get<double>();
  return true;
}

std::string markerData(const json& j) {
  if (j.is_number_integer()) return std::to_string(j.get<std::int64_t>());
  if (j.is_string()) return j.get<std::string>();
  return {};
}

ax::Value parsePlain(const json& j, bool& ok, std::string& why);

ax::Value parseObjectValue(const json& j, bool& ok, std::string& why) {
  if (j.size() != 1) {
    ok = false;
    why = "a value object has exactly one key";
    return {};
  }
  // Keys and values straight from the object: `*j.items().begin()` would refer to a temporary
  // that is gone at the end of the statement.
  const auto first = j.begin();
  const std::string& key = first.key();
  const json& v = first.value();
  double a = 0, b = 0;
  if (key == "text" && v.is_string()) return v.get<std::string>();
  if (key == "number" && v.is_number()) return ax::Number{v.get<double>()};
  if (key == "url" && v.is_string()) return ax::Url{v.get<std::string>()};
  if (key == "range" && parseNumberPair(v, a, b))
    return ax::Range{static_cast<std::int64_t>(a), static_cast<std::int64_t>(b)};
  if (key == "point" && parseNumberPair(v, a, b)) return ax::Point{a, b};
  if (key == "size" && parseNumberPair(v, a, b)) return ax::Size{a, b};
  if (key == "marker") return ax::TextMarker{markerData(v)};
  if (key == "markerRange" && v.is_array() && v.size() == 2)
    return ax::TextMarkerRange{{markerData(v[0])}, {markerData(v[1])}};
  ok = false;
  why = "unknown value notation '" + key + "'";
  return {};
}

ax::Value parsePlain(const json& j, bool& ok, std::string& why) {
  switch (j.type()) {
    case json::value_t::string:
      return j.get<std::string>();
    case json::value_t::boolean:
      return j.get<bool>();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return ax::Number{j.get<double>()};
    case json::value_t::array: {
      ax::List list;
      list.reserve(j.size());
      for (const auto& item : j)
        list.push_back(parsePlain(item, ok, why));
      return list;
    }
    case json::value_t::object:
      return parseObjectValue(j, ok, why);
    default:
      ok = false;
      why = "null is not a value (use {\"error\": -25212} for a missing one)";
      return {};
  }
}

bool isElementRefObject(const json& j) {
  return j.is_object() && j.size() == 1 && (j.contains("element") || j.contains("elements"));
}

// Parses an attribute value into `out`; false (with `why`) when the notation is wrong.
bool parseStored(const json& j, StoredValue& out, std::vector<std::string>& ids, std::string& why) {
  if (j.is_object() && j.size() == 1 && j.contains("error")) {
    const json& code = j["error"];
    if (!code.is_number_integer()) {
      why = "error code must be an integer";
      return false;
    }
    out.shape = StoredValue::Shape::Error;
    out.error = code.get<ax::AXError>();
    return true;
  }
  if (isElementRefObject(j)) {
    if (j.contains("element")) {
      if (!j["element"].is_string()) {
        why = "element reference must be an id";
        return false;
      }
      out.shape = StoredValue::Shape::OneElement;
      ids.push_back(j["element"].get<std::string>());
    } else {
      if (!j["elements"].is_array()) {
        why = "elements must be a list of ids";
        return false;
      }
      out.shape = StoredValue::Shape::ElementList;
      for (const auto& id : j["elements"]) {
        if (!id.is_string()) {
          why = "elements must be a list of ids";
          return false;
        }
        ids.push_back(id.get<std::string>());
      }
    }
    return true;
  }
  bool ok = true;
  out.shape = StoredValue::Shape::Plain;
  out.plain = parsePlain(j, ok, why);
  return ok;
}

bool isAttributeKey(std::string_view key) {
  return key.size() > 2 && key.substr(0, 2) == "AX";
}

struct Parser {
  World& world;
  std::vector<std::string>& warnings;
  std::vector<PendingRef> pending;

  void warn(const std::string& where, const std::string& what) {
    warnings.push_back(where + ": " + what);
  }

  void parseInto(const std::string& where, const std::string& key, const json& value,
                 std::vector<std::pair<std::string, StoredValue>>& into, int nodeIndex,
                 bool parameterized) {
    StoredValue stored;
    std::vector<std::string> ids;
    std::string why;
    if (!parseStored(value, stored, ids, why)) {
      warn(where + " " + key, why);
      return;
    }
    if (!ids.empty()) pending.push_back({nodeIndex, parameterized, into.size(), std::move(ids)});
    into.emplace_back(key, std::move(stored));
  }

  // `nodeIndex` is -1 for the system-wide element.
  void parseAttributes(const json& j, Node& node, int nodeIndex) {
    for (const auto& [key, value] : j.items()) {
      if (isAttributeKey(key))
        parseInto(node.identity, key, value, node.attributes, nodeIndex, false);
    }
    if (j.contains("parameterized") && j["parameterized"].is_object()) {
      for (const auto& [key, value] : j["parameterized"].items())
        parseInto(node.identity, key, value, node.parameterized, nodeIndex, true);
    }
    if (j.contains("unsupported")) {
      if (!j["unsupported"].is_array()) {
        warn(node.identity, "unsupported must be a list of names");
      } else {
        for (const auto& name : j["unsupported"]) {
          if (name.is_string()) {
            node.unsupported.push_back(name.get<std::string>());
          } else {
            warn(node.identity, "unsupported: names must be strings");
          }
        }
      }
    }
    if (j.contains("setErrors") && j["setErrors"].is_object()) {
      for (const auto& [key, value] : j["setErrors"].items()) {
        if (value.is_number_integer()) node.setErrors.emplace_back(key, value.get<ax::AXError>());
      }
    }
    if (j.contains("delayMs") && j["delayMs"].is_number_integer())
      node.delayMs = std::max(0, j["delayMs"].get<int>());
  }

  // Adds `j` and its subtree; returns the node index, or -1 when `j` is not a node.
  int parseNode(const json& j, int parent, int pid, const std::string& autoIdentity) {
    if (!j.is_object()) {
      warn(autoIdentity, "a node must be an object");
      return -1;
    }
    int index = static_cast<int>(world.nodes.size());
    world.nodes.emplace_back();
    {
      Node& node = world.nodes.back();
      node.pid = pid;
      node.parent = parent;
      node.identity =
          j.contains("id") && j["id"].is_string() ? j["id"].get<std::string>() : autoIdentity;
      parseAttributes(j, node, index);
    }
    if (j.contains("children")) {
      const json& children = j["children"];
      if (!children.is_array()) {
        warn(world.nodes[index].identity, "children must be a list");
      } else {
        std::vector<int> kids;
        kids.reserve(children.size());
        for (std::size_t i = 0; i < children.size(); ++i) {
          int child = parseNode(children[i], index, pid,
                                world.nodes[index].identity + "/" + std::to_string(i));
          if (child >= 0) kids.push_back(child);
        }
        world.nodes[index].children = std::move(kids);
      }
    }
    return index;
  }

  void parseApp(const json& j, std::size_t position) {
    std::string where = "applications[" + std::to_string(position) + "]";
    if (!j.is_object() || !j.contains("pid") || !j["pid"].is_number_integer()) {
      warn(where, "an application needs an integer pid");
      return;
    }
    App app;
    app.pid = j["pid"].get<pid_t>();
    if (j.contains("bundleId") && j["bundleId"].is_string())
      app.bundleId = j["bundleId"].get<std::string>();
    if (j.contains("name") && j["name"].is_string())
      app.localizedName = j["name"].get<std::string>();
    if (j.contains("copy")) {
      const json& copy = j["copy"];
      if (!copy.is_object()) {
        warn(where, "copy must be an object; the application ignores copy chords");
      } else {
        CopyBehaviour behaviour;
        if (copy.contains("delayMs") && copy["delayMs"].is_number_integer())
          behaviour.delayMs = std::max(0, copy["delayMs"].get<int>());
        if (copy.contains("text") && copy["text"].is_string())
          behaviour.text = copy["text"].get<std::string>();
        app.copy = std::move(behaviour);
      }
    }
    if (j.contains("paste")) {
      if (j["paste"].is_boolean()) {
        app.pastes = j["paste"].get<bool>();
      } else {
        warn(where, "paste must be true or false; the application ignores paste chords");
      }
    }
    app.node = static_cast<int>(world.nodes.size());
    world.nodes.emplace_back();
    std::string identity = "app:" + std::to_string(app.pid);
    {
      Node& node = world.nodes.back();
      node.identity = identity;
      node.pid = app.pid;
      node.isApplication = true;
      parseAttributes(j, node, app.node);
    }
    if (j.contains("windows")) {
      if (!j["windows"].is_array()) {
        warn(where, "windows must be a list");
      } else {
        std::vector<int> windows;
        for (std::size_t i = 0; i < j["windows"].size(); ++i) {
          int w =
              parseNode(j["windows"][i], app.node, app.pid, identity + "/w" + std::to_string(i));
          if (w >= 0) windows.push_back(w);
        }
        world.nodes[app.node].children = std::move(windows);
      }
    }
    world.apps.push_back(std::move(app));
  }

  void resolveRefs() {
    for (const auto& ref : pending) {
      Node& node = ref.node < 0 ? world.systemWide : world.nodes[ref.node];
      StoredValue& target =
          (ref.parameterized ? node.parameterized : node.attributes)[ref.position].second;
      for (const auto& id : ref.ids) {
        int index = world.indexOf(id);
        if (index < 0) warn(id, "reference to an element that does not exist");
        target.elements.push_back(index);
      }
    }
  }
};

// "installed": [{"bundleId": ..., "url": ..., "name": ..., "pid": ..., "launchDelayMs": ...,
// "launchFails": ...}]; only bundleId is required.
void parseInstalled(const json& list, World& world, std::vector<std::string>& warnings) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    const json& j = list[i];
    const std::string where = "installed[" + std::to_string(i) + "]";
    if (!j.is_object() || !j.contains("bundleId") || !j["bundleId"].is_string()) {
      warnings.push_back(where + ": needs a bundleId string; skipped");
      continue;
    }
    InstalledApp app;
    app.bundleId = j["bundleId"].get<std::string>();
    app.url = j.contains("url") && j["url"].is_string()
                  ? j["url"].get<std::string>()
                  : "file:///Applications/" + app.bundleId + ".app/";
    if (j.contains("name") && j["name"].is_string())
      app.localizedName = j["name"].get<std::string>();
    app.pid = j.contains("pid") && j["pid"].is_number_integer() ? j["pid"].get<pid_t>()
                                                                : 90000 + static_cast<pid_t>(i);
    if (j.contains("launchDelayMs") && j["launchDelayMs"].is_number_integer())
      app.launchDelayMs = std::max(0, j["launchDelayMs"].get<int>());
    if (j.contains("launchFails") && j["launchFails"].is_boolean())
      app.launchFails = j["launchFails"].get<bool>();
    world.installed.push_back(std::move(app));
  }
}

}  // namespace

const App* World::appWithPid(pid_t pid) const {
  for (const auto& app : apps) {
    if (app.pid == pid) return &app;
  }
  return nullptr;
}

int World::indexOf(std::string_view identity) const {
  auto it = byIdentity.find(identity);
  return it == byIdentity.end() ? -1 : it->second;
}

std::shared_ptr<World> parseWorld(const json& doc, std::uint64_t generation,
                                  const std::string& baseDir, std::vector<std::string>& warnings) {
  auto world = std::make_shared<World>();
  world->generation = generation;
  if (!doc.is_object()) {
    warnings.push_back("the desktop document must be a JSON object");
  } else {
    Parser parser{*world, warnings, {}};
    if (doc.contains("trusted") && doc["trusted"].is_boolean())
      world->trusted = doc["trusted"].get<bool>();
    if (doc.contains("frontmost") && doc["frontmost"].is_number_integer())
      world->frontmost = doc["frontmost"].get<pid_t>();
    if (doc.contains("writeLog") && doc["writeLog"].is_string()) {
      std::string path = doc["writeLog"].get<std::string>();
      world->writeLogPath =
          (path.empty() || path[0] == '/' || baseDir.empty()) ? path : baseDir + "/" + path;
    }
    if (doc.contains("responsiblePids")) {
      if (!doc["responsiblePids"].is_object()) {
        warnings.push_back("responsiblePids must be an object");
      } else {
        world->responsiblePids.emplace();
        for (const auto& [key, value] : doc["responsiblePids"].items()) {
          pid_t pid = 0;
          auto [ptr, ec] = std::from_chars(key.data(), key.data() + key.size(), pid);
          if (ec != std::errc() || ptr != key.data() + key.size() || !value.is_number_integer()) {
            warnings.push_back("responsiblePids: \"" + key + "\" must map a pid to a pid");
            continue;
          }
          (*world->responsiblePids)[pid] = value.get<pid_t>();
        }
      }
    }
    if (doc.contains("hostBundleId")) {
      if (doc["hostBundleId"].is_string()) {
        world->hostBundleId = doc["hostBundleId"].get<std::string>();
      } else {
        warnings.push_back("hostBundleId must be a string");
      }
    }
    if (doc.contains("installed")) {
      if (!doc["installed"].is_array()) {
        warnings.push_back("installed must be a list");
      } else {
        parseInstalled(doc["installed"], *world, warnings);
      }
    }
    if (doc.contains("applications")) {
      if (!doc["applications"].is_array()) {
        warnings.push_back("applications must be a list");
      } else {
        for (std::size_t i = 0; i < doc["applications"].size(); ++i)
          parser.parseApp(doc["applications"][i], i);
      }
    }
    world->systemWide.identity = "systemWide";
    if (doc.contains("systemWide") && doc["systemWide"].is_object())
      parser.parseAttributes(doc["systemWide"], world->systemWide, -1);
    for (std::size_t i = 0; i < world->nodes.size(); ++i) {
      auto [it, inserted] =
          world->byIdentity.emplace(world->nodes[i].identity, static_cast<int>(i));
      if (!inserted)
        warnings.push_back(world->nodes[i].identity + ": duplicate id, first one wins");
    }
    parser.resolveRefs();
  }
  world->hasOverlay = std::make_unique<std::atomic<bool>[]>(world->nodes.size());
  return world;
}

SimDesktop::SimDesktop()
    : accessibility_(std::make_unique<SimAccessibility>(*this)),
      workspace_(std::make_unique<SimWorkspace>(*this)),
      audio_(std::make_unique<SimAudioHardware>()),
      audioComponents_(std::make_unique<SimAudioComponents>(*audio_)),
      captureAuthorization_(std::make_unique<SimCaptureAuthorization>()),
      powerRegistry_(std::make_unique<SimPowerRegistry>()),
      screenCapture_(std::make_unique<SimScreenCapture>()),
      keyboard_(std::make_unique<SimKeyboard>()),
      pasteboard_(std::make_unique<SimPasteboard>()),
      settings_(std::make_unique<SimSettings>(*this)),
      textRecognition_(std::make_unique<SimTextRecognition>()),
      keychain_(std::make_unique<SimKeychain>()),
      nowPlaying_(std::make_unique<SimNowPlaying>()),
      eventPosting_(std::make_unique<SimEventPosting>(*this)) {
  std::vector<std::string> warnings;
  install(parseWorld(nlohmann::json::object(), nextGeneration_++, "", warnings),
          nlohmann::json::object());
}

// The file's identity (inode, size, modification time); the watcher reloads when it changes.
struct FileKey {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  std::int64_t mtimeNs = 0;
  bool operator==(const FileKey&) const = default;
};

namespace {

bool fileKeyOf(const std::string& path, FileKey& key) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  key = {st.st_dev, st.st_ino, st.st_size,
         static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  return true;
}

}  // namespace

SimDesktop::SimDesktop(std::string path, int pollMs) : SimDesktop() {
  path_ = std::move(path);
  pollMs_ = pollMs;
  keyboard_->setDesktopFile(path_);
  // Taken before the first read, so that a change made while it is read (or before the watcher
  // starts) is still seen as a change.
  FileKey seen;
  fileKeyOf(path_, seen);
  if (!reloadFile())
    writeStderrLine("[sim-desktop] cannot use '" + path_ + "' yet; starting with an empty desktop");
  watcher_ = std::thread([this, seen] { watch(seen); });
}

SimDesktop::~SimDesktop() {
  stop_ = true;
  if (watcher_.joinable()) watcher_.join();
}

std::shared_ptr<const World> SimDesktop::world() const {
  std::lock_guard lock(mutex_);
  return world_;
}

void SimDesktop::load(const nlohmann::json& doc) {
  std::vector<std::string> warnings;
  std::string baseDir;
  if (auto slash = path_.rfind('/'); slash != std::string::npos) baseDir = path_.substr(0, slash);
  std::shared_ptr<World> next;
  {
    std::lock_guard lock(mutex_);
    next = parseWorld(doc, nextGeneration_++, baseDir, warnings);
  }
  for (const auto& w : warnings)
    writeStderrLine("[sim-desktop] " + w);
  install(std::move(next), doc);
}

bool SimDesktop::reloadFile() {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return false;
  std::stringstream buffer;
  buffer << in.rdbuf();
  nlohmann::json doc = nlohmann::json::parse(buffer.str(), nullptr, false);
  if (doc.is_discarded()) return false;
  load(doc);
  return true;
}

namespace {

// Whether the file gives `attribute` a different plain value in `after` than in `before`.
bool fileChangedValue(const Node& before, const Node& after, const std::string& attribute) {
  const auto find = [&attribute](const Node& node) -> const StoredValue* {
    for (const auto& [name, value] : node.attributes) {
      if (name == attribute) return &value;
    }
    return nullptr;
  };
  const StoredValue* old = find(before);
  const StoredValue* now = find(after);
  if (!now || now->shape != StoredValue::Shape::Plain) return false;
  return !old || old->shape != StoredValue::Shape::Plain || !(old->plain == now->plain);
}

}  // namespace

void SimDesktop::install(std::shared_ptr<World> next, const nlohmann::json& doc) {
  std::shared_ptr<const World> previous;
  {
    std::lock_guard lock(mutex_);
    previous = world_;
  }
  // Written values belong to elements, not to one version of the file: carry them over, except
  // where the new version of the file gives the attribute a new plain value (an edit made by the
  // file, like the user typing, replaces what was written before).
  if (previous) {
    std::lock_guard lock(previous->overlayMutex);
    for (const auto& [index, entries] : previous->overlay) {
      int moved = next->indexOf(previous->nodes[index].identity);
      if (moved < 0) continue;
      std::vector<std::pair<std::string, ax::Value>> kept;
      for (const auto& entry : entries) {
        if (!fileChangedValue(previous->nodes[index], next->nodes[moved], entry.first))
          kept.push_back(entry);
      }
      if (kept.empty()) continue;
      next->overlay[moved] = std::move(kept);
      next->hasOverlay[moved] = true;
    }
  }
  // Every service takes its own section before the new tree is published, so that whoever sees
  // the new tree also finds the rest of this version of the desktop. An absent section is null,
  // except for the power registry, whose entry exists unless the file says null.
  const auto section = [&](const char* key, nlohmann::json absent = nullptr) {
    return doc.is_object() && doc.contains(key) ? doc[key] : absent;
  };
  std::vector<std::string> warnings;
  const auto add = [&](std::vector<std::string> more) {
    warnings.insert(warnings.end(), more.begin(), more.end());
  };
  const nlohmann::json microphone = section("microphone");
  add(audioComponents_->load(microphone));
  add(captureAuthorization_->load(microphone));
  add(powerRegistry_->load(section("powerRegistry", nlohmann::json::object())));
  add(screenCapture_->load(section("systemOutput")));
  add(keyboard_->load(section("keyboard")));
  add(pasteboard_->load(section("pasteboard")));
  add(eventPosting_->load(section("eventPosting")));
  add(settings_->load(section("settings")));
  add(textRecognition_->load(section("textRecognition")));
  {
    // Relative log paths (keychain calls, sent media commands) are taken from the desktop file's
    // folder.
    std::string baseDir;
    if (auto slash = path_.rfind('/'); slash != std::string::npos) baseDir = path_.substr(0, slash);
    add(keychain_->load(section("keychain"), baseDir));
    add(nowPlaying_->load(section("nowPlaying"), baseDir));
  }
  // Audio listeners hear of their changes only once the tree is published too: they may read any
  // part of the new desktop.
  add(audio_->load(section("audio"), [&] {
    {
      std::lock_guard lock(mutex_);
      world_ = next;
      generation_.store(next->generation, std::memory_order_release);
    }
    if (previous) accessibility_->worldChanged(previous, next);
  }));
  for (const auto& w : warnings)
    writeStderrLine("[sim-desktop] " + w);
}

void SimDesktop::watch(FileKey seen) {
  // Polls the file's identity rather than relying on a platform notification API, so the
  // stand-in behaves the same everywhere. Writers should replace the file atomically (write a
  // temporary file, then rename it over this one).
  while (!stop_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMs_));
    FileKey now;
    if (!fileKeyOf(path_, now) || now == seen) continue;
    if (reloadFile()) seen = now;
  }
}

namespace {

json markerJson(const ax::TextMarker& m) {
  return m.data;
}

}  // namespace

nlohmann::json valueToJson(const ax::Value& value) {
  return std::visit(
      [](const auto& v) -> json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool>) {
          return v;
        } else if constexpr (std::is_same_v<T, ax::Number>) {
          return v.value;
        } else if constexpr (std::is_same_v<T, ax::Element>) {
          return json{{"element", true}};
        } else if constexpr (std::is_same_v<T, ax::List>) {
          json out = json::array();
          for (const auto& item : v)
            out.push_back(valueToJson(item));
          return out;
        } else if constexpr (std::is_same_v<T, ax::Url>) {
          return json{{"url", v.text}};
        } else if constexpr (std::is_same_v<T, ax::Range>) {
          return json{{"range", {v.location, v.length}}};
        } else if constexpr (std::is_same_v<T, ax::Point>) {
          return json{{"point", {v.x, v.y}}};
        } else if constexpr (std::is_same_v<T, ax::Size>) {
          return json{{"size", {v.width, v.height}}};
        } else if constexpr (std::is_same_v<T, ax::TextMarker>) {
          return json{{"marker", markerJson(v)}};
        } else {
          return json{{"markerRange", {markerJson(v.start), markerJson(v.end)}}};
        }
      },
      value.storage());
}

}  // namespace orvix::sim
