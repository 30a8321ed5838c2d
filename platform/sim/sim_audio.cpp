#include "sim/sim_audio.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "orvix/common/serial_queue.h"

namespace orvix::sim {

using audio::kAudioHardwareBadObjectError;
using audio::kAudioHardwareBadPropertySizeError;
using audio::kAudioHardwareIllegalOperationError;
using audio::kAudioHardwareUnknownPropertyError;
using audio::noErr;
using audio::ObjectID;
using audio::OSStatus;
using audio::PropertyAddress;
using audio::PropertyData;
using nlohmann::json;

namespace {

// ---- JSON parsing --------------------------------------------------------------------------

std::optional<audio::FourCC> codeFromText(std::string_view text) {
  if (text.size() != 4) return std::nullopt;
  audio::FourCC code = 0;
  for (char c : text)
    code = (code << 8) | static_cast<unsigned char>(c);
  return code;
}

// "sel /scop" or "sel /scop/element"; selector and scope are taken by position because
// several codes contain spaces.
std::optional<PropertyAddress> parseAddress(std::string_view key) {
  if (key.size() < 9 || key[4] != '/') return std::nullopt;
  PropertyAddress address{*codeFromText(key.substr(0, 4)), *codeFromText(key.substr(5, 4)),
                          audio::kElementMain};
  if (address.selector == audio::kPropertyWildcardSelector ||
      address.scope == audio::kPropertyWildcardScope) {
    return std::nullopt;
  }
  if (key.size() == 9) return address;
  const std::string_view element = key.substr(10);
  if (key[9] != '/' || element.empty() || element.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : element) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value >= audio::kPropertyWildcardElement) return std::nullopt;
  address.element = static_cast<std::uint32_t>(value);
  return address;
}

std::optional<std::uint32_t> asU32(const json& j) {
  if (j.is_number_unsigned()) {
    const auto v = j.get<std::uint64_t>();
    if (v <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(v);
  } else if (j.is_number_integer()) {
    const auto v = j.get<std::int64_t>();
    if (v >= 0 && v <= std::numeric_limits<std::uint32_t>::max()) {
      return static_cast<std::uint32_t>(v);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> u32FromJson(const json& j) {
  return asU32(j);
}

std::optional<OSStatus> statusFromJson(const json& j) {
  if (j.is_string()) {
    if (auto code = codeFromText(j.get<std::string>())) return static_cast<OSStatus>(*code);
    return std::nullopt;
  }
  if (j.is_number_integer() || j.is_number_unsigned()) {
    if (j.is_number_unsigned()) {
      const auto v = j.get<std::uint64_t>();
      if (v <= std::numeric_limits<std::uint32_t>::max()) return static_cast<OSStatus>(v);
      return std::nullopt;
    }
    const auto v = j.get<std::int64_t>();
    if (v >= std::numeric_limits<OSStatus>::min() && v <= std::numeric_limits<OSStatus>::max()) {
      return static_cast<OSStatus>(v);
    }
  }
  return std::nullopt;
}

namespace {

template <typename T>
std::optional<std::vector<T>> asU32Array(const json& j, std::uint32_t max) {
  if (!j.is_array()) return std::nullopt;
  std::vector<T> out;
  out.reserve(j.size());
  for (const auto& item : j) {
    auto v = asU32(item);
    if (!v || *v > max) return std::nullopt;
    out.push_back(static_cast<T>(*v));
  }
  return out;
}

// Parses the value under one of the typed keys; nullopt when the JSON has the wrong shape.
std::optional<PropertyData> parseValue(const std::string& kind, const json& j) {
  constexpr auto kU32Max = std::numeric_limits<std::uint32_t>::max();
  if (kind == "u32") {
    // Four-character codes (transport types, data sources) may be written as text.
    if (j.is_string()) {
      if (auto code = codeFromText(j.get<std::string>())) return PropertyData{*code};
      return std::nullopt;
    }
    if (auto v = asU32(j)) return PropertyData{*v};
  } else if (kind == "f64") {
    if (j.is_number()) return PropertyData{j.get<double>()};
  } else if (kind == "objects") {
    if (auto ids = asU32Array<ObjectID>(j, kU32Max)) return PropertyData{std::move(*ids)};
  } else if (kind == "string") {
    if (j.is_string()) return PropertyData{j.get<std::string>()};
  } else if (kind == "buffers") {
    if (auto channels = asU32Array<std::uint32_t>(j, kU32Max)) {
      return PropertyData{audio::StreamConfiguration{std::move(*channels)}};
    }
  } else if (kind == "bytes") {
    if (auto bytes = asU32Array<std::uint8_t>(j, 0xFF)) return PropertyData{std::move(*bytes)};
  }
  return std::nullopt;
}

constexpr const char* kValueKinds[] = {"u32", "f64", "objects", "string", "buffers", "bytes"};

bool isValueKind(const std::string& key) {
  return std::find_if(std::begin(kValueKinds), std::end(kValueKinds),
                      [&](const char* kind) { return key == kind; }) != std::end(kValueKinds);
}

std::optional<SimAudioHardware::Property> parseProperty(const json& desc, const std::string& where,
                                                        std::vector<std::string>& warnings) {
  auto skip = [&](const std::string& why) {
    warnings.push_back(where + ": " + why + "; property skipped");
    return std::nullopt;
  };
  if (!desc.is_object()) return skip("expected an object");

  SimAudioHardware::Property property;
  bool hasError = false;
  int valueKeys = 0;
  for (const auto& [key, item] : desc.items()) {
    if (isValueKind(key)) {
      ++valueKeys;
      property.value = parseValue(key, item);
      if (!property.value) return skip("\"" + key + "\" has the wrong type or range");
    } else if (key == "error") {
      const auto status = statusFromJson(item);
      if (!status || *status == noErr) {
        return skip("\"error\" must be a non-zero status (four characters or an integer)");
      }
      property.error = *status;
      hasError = true;
    } else if (key == "settable") {
      if (item.is_boolean()) {
        property.settable = item.get<bool>();
      } else {
        warnings.push_back(where + ": \"settable\" must be true or false; ignored");
      }
    } else if (key == "delayMs") {
      if (auto ms = asU32(item)) {
        property.delay = std::chrono::milliseconds(*ms);
      } else {
        warnings.push_back(where + ": \"delayMs\" must be a non-negative integer; ignored");
      }
    } else {
      warnings.push_back(where + ": unknown key \"" + key + "\" ignored");
    }
  }
  if (valueKeys > 1) return skip("more than one value");
  if (hasError && valueKeys > 0) return skip("\"error\" and a value are exclusive");
  if (!hasError && valueKeys == 0) return skip("needs a value or an \"error\"");
  return property;
}

// One field of a process entry: a plain value of the property's type, or a full property
// description (to give an error, a delay, ...).
std::optional<SimAudioHardware::Property> parseProcessField(const std::string& kind, const json& j,
                                                            const std::string& where,
                                                            std::vector<std::string>& warnings) {
  if (j.is_object()) return parseProperty(j, where, warnings);
  SimAudioHardware::Property property;
  if (kind == "pid" && j.is_number_integer()) {
    // A pid_t read as UInt32: negative values keep their bit pattern.
    const auto v = j.get<std::int64_t>();
    if (v >= std::numeric_limits<std::int32_t>::min() &&
        v <= std::numeric_limits<std::int32_t>::max()) {
      property.value = PropertyData{static_cast<std::uint32_t>(static_cast<std::int32_t>(v))};
      return property;
    }
  } else if (kind == "string" && j.is_string()) {
    property.value = PropertyData{j.get<std::string>()};
    return property;
  } else if (kind == "flag" && (j.is_boolean() || asU32(j))) {
    property.value = PropertyData{j.is_boolean() ? std::uint32_t{j.get<bool>()} : *asU32(j)};
    return property;
  }
  warnings.push_back(where + ": wrong type; property skipped");
  return std::nullopt;
}

// The "processes" shorthand: each entry becomes a process object with its pid, bundle id and
// running flags, listed in the system object's process list unless that list is given.
void parseProcesses(const json& section, SimAudioHardware::State& state,
                    std::vector<std::string>& warnings) {
  const auto processes = section.find("processes");
  if (processes == section.end() || processes->is_null()) return;
  if (!processes->is_array()) {
    warnings.push_back("audio.processes: expected an array; no process objects loaded");
    return;
  }
  static const std::pair<const char*, std::pair<audio::FourCC, const char*>> kFields[] = {
      {"pid", {audio::kPropertyProcessPID, "pid"}},
      {"bundleId", {audio::kPropertyProcessBundleID, "string"}},
      {"runningInput", {audio::kPropertyProcessIsRunningInput, "flag"}},
      {"runningOutput", {audio::kPropertyProcessIsRunningOutput, "flag"}},
  };
  std::vector<ObjectID> listed;
  for (std::size_t i = 0; i < processes->size(); ++i) {
    const json& entry = (*processes)[i];
    std::string where = "audio.processes[" + std::to_string(i) + "]";
    const auto id = entry.is_object() && entry.contains("id") ? asU32(entry["id"]) : std::nullopt;
    if (!id || *id == audio::kUnknownObject || *id == audio::kSystemObject) {
      warnings.push_back(where + ": needs a non-zero 32-bit \"id\" other than 1; skipped");
      continue;
    }
    if (state.count(*id)) {
      warnings.push_back(where + ": id " + std::to_string(*id) + " already used; skipped");
      continue;
    }
    auto& properties = state[*id];
    for (const auto& [key, item] : entry.items()) {
      if (key == "id") continue;
      auto field = std::find_if(std::begin(kFields), std::end(kFields),
                                [&name = key](const auto& f) { return name == f.first; });
      if (field == std::end(kFields)) {
        warnings.push_back(where + ": unknown key \"" + key + "\" ignored");
        continue;
      }
      if (auto property =
              parseProcessField(field->second.second, item, where + " " + key, warnings))
        properties.emplace(PropertyAddress{field->second.first}, std::move(*property));
    }
    listed.push_back(*id);
  }
  auto& system = state[audio::kSystemObject];
  const PropertyAddress list{audio::kPropertyProcessObjects};
  if (!system.count(list)) {
    SimAudioHardware::Property property;
    property.value = PropertyData{listed};
    system.emplace(list, std::move(property));
  }
}

SimAudioHardware::State parseSection(const json& section, std::vector<std::string>& warnings) {
  SimAudioHardware::State state;
  if (section.is_null()) return state;
  if (!section.is_object()) {
    warnings.push_back("audio: expected an object; no audio objects loaded");
    return state;
  }
  for (const auto& [key, item] : section.items()) {
    if (key != "objects" && key != "processes" && key != "duck")
      warnings.push_back("audio: unknown key \"" + key + "\" ignored");
  }
  const auto objects = section.find("objects");
  if (objects == section.end() || objects->is_null()) {
    parseProcesses(section, state, warnings);
    return state;
  }
  if (!objects->is_array()) {
    warnings.push_back("audio.objects: expected an array; no audio objects loaded");
    return state;
  }

  for (std::size_t i = 0; i < objects->size(); ++i) {
    const json& entry = (*objects)[i];
    std::string where = "audio.objects[" + std::to_string(i) + "]";
    if (!entry.is_object()) {
      warnings.push_back(where + ": expected an object; skipped");
      continue;
    }
    const auto idIt = entry.find("id");
    const auto id = idIt == entry.end() ? std::nullopt : asU32(*idIt);
    if (!id || *id == audio::kUnknownObject) {
      warnings.push_back(where + ": \"id\" must be a non-zero 32-bit integer; skipped");
      continue;
    }
    where += " (id " + std::to_string(*id) + ")";
    if (state.count(*id)) {
      warnings.push_back(where + ": duplicate id; skipped");
      continue;
    }
    for (const auto& [key, item] : entry.items()) {
      if (key != "id" && key != "properties") {
        warnings.push_back(where + ": unknown key \"" + key + "\" ignored");
      }
    }

    auto& properties = state[*id];
    const auto props = entry.find("properties");
    if (props == entry.end() || props->is_null()) continue;
    if (!props->is_object()) {
      warnings.push_back(where + ".properties: expected an object; object has no properties");
      continue;
    }
    for (const auto& [key, desc] : props->items()) {
      const std::string propWhere = where + " \"" + key + "\"";
      const auto address = parseAddress(key);
      if (!address) {
        warnings.push_back(propWhere +
                           ": key must read \"sel /scop\" or \"sel /scop/element\"; skipped");
        continue;
      }
      if (properties.count(*address)) {
        warnings.push_back(propWhere + ": same address listed twice; skipped");
        continue;
      }
      if (auto property = parseProperty(desc, propWhere, warnings)) {
        properties.emplace(*address, std::move(*property));
      }
    }
  }
  parseProcesses(section, state, warnings);
  return state;
}

// ---- change detection ----------------------------------------------------------------------

// What a reader can observe: the value or the error. Settability and delay are not data.
bool sameData(const SimAudioHardware::Property& a, const SimAudioHardware::Property& b) {
  return a.error == b.error && a.value == b.value;
}

void diffObject(ObjectID id, const SimAudioHardware::ObjectProperties* before,
                const SimAudioHardware::ObjectProperties* after,
                std::map<ObjectID, std::vector<PropertyAddress>>& changes) {
  static const SimAudioHardware::ObjectProperties kNone;
  const auto& a = before ? *before : kNone;
  const auto& b = after ? *after : kNone;
  std::vector<PropertyAddress> changed;
  auto ia = a.begin();
  auto ib = b.begin();
  while (ia != a.end() || ib != b.end()) {
    if (ib == b.end() || (ia != a.end() && ia->first < ib->first)) {
      changed.push_back((ia++)->first);
    } else if (ia == a.end() || ib->first < ia->first) {
      changed.push_back((ib++)->first);
    } else {
      if (!sameData(ia->second, ib->second)) changed.push_back(ia->first);
      ++ia;
      ++ib;
    }
  }
  if (!changed.empty()) changes[id] = std::move(changed);
}

std::map<ObjectID, std::vector<PropertyAddress>> diffStates(const SimAudioHardware::State& before,
                                                            const SimAudioHardware::State& after) {
  std::map<ObjectID, std::vector<PropertyAddress>> changes;
  std::set<ObjectID> ids;
  for (const auto& [id, props] : before)
    ids.insert(id);
  for (const auto& [id, props] : after)
    ids.insert(id);
  for (ObjectID id : ids) {
    const auto a = before.find(id);
    const auto b = after.find(id);
    diffObject(id, a == before.end() ? nullptr : &a->second,
               b == after.end() ? nullptr : &b->second, changes);
  }
  return changes;
}

}  // namespace

// ---- SimAudioHardware ----------------------------------------------------------------------

SimAudioHardware::SimAudioHardware() = default;

SimAudioHardware::~SimAudioHardware() = default;

std::vector<std::string> SimAudioHardware::load(const json& audioSection,
                                                const std::function<void()>& beforeListeners) {
  std::vector<std::string> warnings;
  State next = parseSection(audioSection, warnings);
  std::optional<std::map<ObjectID, OSStatus>> duck;
  if (audioSection.is_object() && audioSection.contains("duck")) {
    const json& section = audioSection["duck"];
    duck.emplace();
    if (!section.is_object()) {
      warnings.push_back(
          "audio.duck: expected an object of device id -> status; every call answers 0");
    } else {
      for (const auto& [key, value] : section.items()) {
        ObjectID id = 0;
        const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
        const auto status = statusFromJson(value);
        if (ec != std::errc() || end != key.data() + key.size() || !status) {
          warnings.push_back("audio.duck: \"" + key +
                             "\" must map a device id to a status; skipped");
          continue;
        }
        (*duck)[id] = *status;
      }
    }
  }
  {
    std::lock_guard lock(duckMutex_);
    duck_ = std::move(duck);
  }

  std::lock_guard change(changeMutex_);
  // state_ only changes under changeMutex_, so reading it here without stateMutex_ is safe.
  const Changes changes = diffStates(state_, next);
  {
    std::unique_lock lock(stateMutex_);
    state_.swap(next);
  }
  if (beforeListeners) beforeListeners();
  listeners_.notify(changes);
  return warnings;
}

audio::DuckFunction SimAudioHardware::lookUpAudioDeviceDuck() {
  duckLookups_.fetch_add(1);
  std::lock_guard lock(duckMutex_);
  if (!duck_) return {};
  return [this](ObjectID device, float level, float rampSeconds) -> OSStatus {
    std::lock_guard lock(duckMutex_);
    duckCalls_.push_back({device, level, rampSeconds});
    if (!duck_) return noErr;
    const auto it = duck_->find(device);
    return it == duck_->end() ? noErr : it->second;
  };
}

std::vector<SimAudioHardware::DuckCall> SimAudioHardware::duckCalls() const {
  std::lock_guard lock(duckMutex_);
  return duckCalls_;
}

OSStatus SimAudioHardware::getPropertyDataSize(ObjectID object, const PropertyAddress& address,
                                               std::uint32_t& size) {
  PropertyData data;
  OSStatus status = getPropertyData(object, address, data);
  if (status == noErr) size = audio::dataSize(data);
  return status;
}

OSStatus SimAudioHardware::getPropertyData(ObjectID object, const PropertyAddress& address,
                                           PropertyData& out) {
  reads_.fetch_add(1, std::memory_order_relaxed);
  OSStatus status = noErr;
  std::chrono::milliseconds delay{0};
  {
    std::shared_lock lock(stateMutex_);
    const auto obj = state_.find(object);
    if (obj == state_.end()) return kAudioHardwareBadObjectError;
    const auto prop = obj->second.find(address);
    if (prop == obj->second.end()) return kAudioHardwareUnknownPropertyError;
    delay = prop->second.delay;
    status = prop->second.error;
    if (status == noErr) out = *prop->second.value;
  }
  // The answer is slow: the caller waits, as it would for a device that takes its time.
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  return status;
}

SimAudioHardware::DeviceView SimAudioHardware::deviceView(ObjectID device) const {
  DeviceView view;
  std::shared_lock lock(stateMutex_);
  const auto obj = state_.find(device);
  if (obj == state_.end()) return view;
  const auto& properties = obj->second;
  const auto find = [&](const PropertyAddress& address) -> const PropertyData* {
    const auto prop = properties.find(address);
    if (prop == properties.end() || prop->second.error != noErr) return nullptr;
    return &*prop->second.value;
  };
  if (const auto* streams = find({audio::kPropertyStreams, audio::kScopeInput})) {
    const auto* ids = std::get_if<std::vector<ObjectID>>(streams);
    view.hasInput = ids && !ids->empty();
  }
  if (const auto* rate = find({audio::kPropertyNominalSampleRate, audio::kScopeGlobal})) {
    if (const auto* value = std::get_if<double>(rate)) view.nominalRate = *value;
  }
  if (const auto* layout = find({audio::kPropertyStreamConfiguration, audio::kScopeInput})) {
    if (const auto* config = std::get_if<audio::StreamConfiguration>(layout)) {
      for (std::uint32_t channels : config->channelsPerBuffer)
        view.inputChannels += channels;
    }
  }
  return view;
}

bool SimAudioHardware::hasProperty(ObjectID object, const PropertyAddress& address) {
  reads_.fetch_add(1, std::memory_order_relaxed);
  std::shared_lock lock(stateMutex_);
  const auto obj = state_.find(object);
  return obj != state_.end() && obj->second.count(address) > 0;
}

OSStatus SimAudioHardware::isPropertySettable(ObjectID object, const PropertyAddress& address,
                                              bool& settable) {
  reads_.fetch_add(1, std::memory_order_relaxed);
  std::shared_lock lock(stateMutex_);
  const auto obj = state_.find(object);
  if (obj == state_.end()) return kAudioHardwareBadObjectError;
  const auto prop = obj->second.find(address);
  if (prop == obj->second.end()) return kAudioHardwareUnknownPropertyError;
  if (prop->second.error != noErr) return prop->second.error;
  settable = prop->second.settable;
  return noErr;
}

OSStatus SimAudioHardware::setPropertyData(ObjectID object, const PropertyAddress& address,
                                           const PropertyData& data) {
  std::lock_guard change(changeMutex_);
  {
    std::unique_lock lock(stateMutex_);
    const auto obj = state_.find(object);
    if (obj == state_.end()) return kAudioHardwareBadObjectError;
    const auto prop = obj->second.find(address);
    if (prop == obj->second.end()) return kAudioHardwareUnknownPropertyError;
    Property& property = prop->second;
    if (property.error != noErr) return property.error;
    if (!property.settable) return kAudioHardwareIllegalOperationError;
    if (property.value->index() != data.index()) return kAudioHardwareBadPropertySizeError;
    if (*property.value == data) return noErr;
    property.value = data;
  }
  listeners_.notify({{object, {address}}});
  return noErr;
}

OSStatus SimAudioHardware::addPropertyListener(ObjectID object, const PropertyAddress& address,
                                               SerialQueue& queue, audio::ListenerBlock block) {
  if (!block || !*block) return kAudioHardwareIllegalOperationError;
  if (object != audio::kSystemObject) {
    std::shared_lock lock(stateMutex_);
    if (!state_.count(object)) return kAudioHardwareBadObjectError;
  }
  listeners_.add(object, address, queue, std::move(block));
  return noErr;
}

OSStatus SimAudioHardware::removePropertyListener(ObjectID object, const PropertyAddress& address,
                                                  SerialQueue& queue,
                                                  const audio::ListenerBlock& block) {
  return listeners_.remove(object, address, queue, block);
}

}  // namespace orvix::sim
