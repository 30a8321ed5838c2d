// The JavaScript face of the services addon: seventeen synchronous functions, registered in a
// fixed order. Each checks its arguments (TypeError / RangeError with fixed messages), calls the
// plain C++ service (services.h) and converts the answer. The one thing kept here is which
// devices each JavaScript environment ducked and has not restored: they are restored when the
// environment is torn down (a worker ending, or the process exiting normally), unless another
// environment of the process still holds them ducked.
#define NAPI_VERSION 8
#include <napi.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "arguments.h"
#include "orvix/platform/platform.h"
#include "services.h"

namespace orvix::services {
namespace {

class PlatformBackends final : public Backends {
 public:
  ax::Accessibility& accessibility() override { return platform::accessibility(); }
  ws::Workspace& workspace() override { return platform::workspace(); }
  events::EventPosting& eventPosting() override { return platform::eventPosting(); }
  pb::Pasteboard& pasteboard() override { return platform::generalPasteboard(); }
  settings::Preferences& preferences() override { return platform::preferences(); }
  settings::TextInputSources& textInputSources() override { return platform::textInputSources(); }
  settings::AppleEvents& appleEvents() override { return platform::appleEvents(); }
  audio::AudioHardware& audioHardware() override { return platform::audioHardware(); }
};

// One for the process: the looked-up system functions are remembered for its life.
MacServices& Services() {
  static auto* backends = new PlatformBackends();
  static auto* services = new MacServices(*backends);
  return *services;
}

// The devices this environment's duckOtherOutputs calls ducked that no unduckOutputs call has
// named since. Owned by the environment's cleanup hook.
struct DuckedDevices {
  std::set<audio::ObjectID> devices;
};

DuckedDevices& Ducked(Napi::Env env) {
  return *env.GetInstanceData<DuckedDevices>();
}

// The environments of the process (the main thread, workers) that hold each device ducked: one
// environment's teardown restores a device only when no other still holds it, and an
// unduckOutputs call restores it for all of them.
std::mutex& HoldersMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::map<audio::ObjectID, std::set<const DuckedDevices*>>& Holders() {
  static auto* holders = new std::map<audio::ObjectID, std::set<const DuckedDevices*>>;
  return *holders;
}

// Node runs environment cleanup hooks when the event loop has ended and when a worker stops,
// but not on process.exit() or an uncaught exception (the platform's own exit handling covers
// those where it needs to).
void RestoreDuckedAtTeardown(void* arg) {
  auto* ducked = static_cast<DuckedDevices*>(arg);
  std::vector<std::optional<audio::ObjectID>> ids;
  {
    // Held across the call, as in the ducking functions.
    std::lock_guard lock(HoldersMutex());
    for (audio::ObjectID device : ducked->devices) {
      const auto holders = Holders().find(device);
      if (holders == Holders().end() || holders->second.erase(ducked) == 0) continue;
      if (!holders->second.empty()) continue;  // another environment still holds it ducked
      Holders().erase(holders);
      ids.push_back(device);
    }
    if (!ids.empty()) Services().UnduckOutputs(ids);
  }
  delete ducked;
}

// The instance data is freed by the cleanup hook, not by its finalizer.
void KeepDucked(Napi::Env, DuckedDevices*) {}

// Marks the externals made by captureFocusedElement. An external without it (made by another
// addon) is never read as an element: it compares unequal to the focused element.
constexpr napi_type_tag kElementTokenTag = {0x6f7276697873766cULL, 0x656c656d656e7431ULL};

using Token = Napi::External<ax::Element>;

Napi::Value MakeToken(Napi::Env env, ax::Element element) {
  Token token = Token::New(env, new ax::Element(std::move(element)),
                           [](Napi::Env, ax::Element* owned) { delete owned; });
  token.TypeTag(&kElementTokenTag);
  return token;
}

// The element of a token from captureFocusedElement; null for any other external.
const ax::Element* TokenElement(const Napi::Value& value) {
  Token token = value.As<Token>();
  if (!token.CheckTypeTag(&kElementTokenTag)) return nullptr;
  return token.Data();
}

Napi::Value Throw(Napi::Error error) {
  error.ThrowAsJavaScriptException();
  return error.Env().Undefined();
}

Napi::Value TypeError(Napi::Env env, const char* message) {
  return Throw(Napi::TypeError::New(env, message));
}

bool OptionalTrue(const Napi::CallbackInfo& info, std::size_t index) {
  return info.Length() > index && info[index].IsBoolean() && info[index].As<Napi::Boolean>();
}

Napi::Value NumberOrNull(Napi::Env env, const std::optional<double>& value) {
  return value ? Napi::Value(Napi::Number::New(env, *value)) : env.Null();
}

Napi::Value BooleanOrNull(Napi::Env env, const std::optional<bool>& value) {
  return value ? Napi::Value(Napi::Boolean::New(env, *value)) : env.Null();
}

// ---- Registered functions ----------------------------------------------------------------

Napi::Value AutomationStatusForSystemEvents(const Napi::CallbackInfo& info) {
  const auto status = Services().AutomationStatusForSystemEvents(OptionalTrue(info, 0));
  return Napi::String::New(info.Env(), std::string(AutomationStatusName(status)));
}

Napi::Value PostKeyChord(const Napi::CallbackInfo& info) {
  if (info.Length() < 1 || !info[0].IsNumber())
    return TypeError(info.Env(), "postKeyChord requires a numeric keyCode");
  const auto keyCode =
      static_cast<events::CGKeyCode>(NumberToUint32(info[0].As<Napi::Number>().DoubleValue()));
  return Napi::Boolean::New(info.Env(), Services().PostKeyChord(keyCode, OptionalTrue(info, 1)));
}

Napi::Value ReadFocusedText(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const auto text = Services().ReadFocusedText();
  if (!text) return env.Null();
  Napi::Object out = Napi::Object::New(env);
  out.Set("value", text->value);
  out.Set("role", text->role);
  out.Set("subrole", text->subrole);
  out.Set("pid", Napi::Number::New(env, text->pid));
  out.Set("isSecure", false);
  return out;
}

Napi::Value CaptureFocusedElement(const Napi::CallbackInfo& info) {
  ax::Element element = Services().CopyFocusedElement();
  if (!element) return info.Env().Null();
  return MakeToken(info.Env(), std::move(element));
}

Napi::Value IsFocusedElement(const Napi::CallbackInfo& info) {
  if (info.Length() < 1 || !info[0].IsExternal())
    return TypeError(info.Env(), "isFocusedElement(token) expects a captureFocusedElement() token");
  const ax::Element* element = TokenElement(info[0]);
  return Napi::Boolean::New(info.Env(), element && Services().IsFocusedElement(*element));
}

Napi::Value ReadCaretTail(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 3 || !info[0].IsExternal() || !info[1].IsNumber() || !info[2].IsNumber())
    return TypeError(env,
                     "readCaretTail(token, beforeUnits, afterUnits) expects a token and counts");
  const ax::Element* element = TokenElement(info[0]);
  if (!element) return env.Null();
  const auto tail =
      Services().ReadCaretTail(*element, CaretCount(info[1].As<Napi::Number>().DoubleValue()),
                               CaretCount(info[2].As<Napi::Number>().DoubleValue()));
  if (!tail) return env.Null();
  Napi::Object out = Napi::Object::New(env);
  out.Set("selectionLength", Napi::Number::New(env, static_cast<double>(tail->selectionLength)));
  out.Set("before", tail->before);
  out.Set("after", tail->after);
  return out;
}

Napi::Value FrontmostApplication(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const auto app = Services().FrontmostApplication();
  if (!app) return env.Null();
  Napi::Object out = Napi::Object::New(env);
  out.Set("name", app->name);
  out.Set("bundleId", app->bundleId);
  out.Set("pid", Napi::Number::New(env, app->pid));
  return out;
}

Napi::Value FnUsageType(const Napi::CallbackInfo& info) {
  const auto type = Services().FnUsageType();
  return NumberOrNull(info.Env(),
                      type ? std::optional<double>(static_cast<double>(*type)) : std::nullopt);
}

Napi::Value SetFnUsageType(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsNumber())
    return TypeError(env, "setFnUsageType requires a numeric usage type");
  const auto type = FnUsageTypeArgument(info[0].As<Napi::Number>().DoubleValue());
  if (!type) return Throw(Napi::RangeError::New(env, "Fn usage type must be between 0 and 3"));
  return Napi::Boolean::New(env, Services().SetFnUsageType(*type));
}

Napi::Value DefaultOutputDeviceId(const Napi::CallbackInfo& info) {
  const auto device = Services().DefaultOutputDeviceId();
  return NumberOrNull(info.Env(), device ? std::optional<double>(*device) : std::nullopt);
}

Napi::Value DefaultOutputIsHeadphones(const Napi::CallbackInfo& info) {
  return BooleanOrNull(info.Env(), Services().DefaultOutputIsHeadphones());
}

Napi::Value OutputMuted(const Napi::CallbackInfo& info) {
  return BooleanOrNull(info.Env(), Services().OutputMuted());
}

Napi::Value SetOutputMuted(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsBoolean())
    return TypeError(env, "setOutputMuted requires a boolean");
  std::optional<audio::ObjectID> device;
  if (info.Length() > 1 && info[1].IsNumber())
    device = NumberToUint32(info[1].As<Napi::Number>().DoubleValue());
  const auto changed = Services().SetOutputMuted(info[0].As<Napi::Boolean>(), device);
  if (!changed) return Napi::Boolean::New(env, false);
  return Napi::Number::New(env, *changed);
}

Napi::Value DuckOtherOutputs(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsNumber())
    return TypeError(env, "duckOtherOutputs requires a level");
  std::optional<double> ramp;
  if (info.Length() > 1 && info[1].IsNumber()) ramp = info[1].As<Napi::Number>().DoubleValue();
  DuckOutcome outcome;
  {
    // Held across the call, so that no other environment's teardown decides on these devices
    // between the ducking and the bookkeeping.
    std::lock_guard lock(HoldersMutex());
    outcome = Services().DuckOtherOutputs(info[0].As<Napi::Number>().DoubleValue(), ramp);
    DuckedDevices& ducked = Ducked(env);
    for (audio::ObjectID device : outcome.ducked) {
      ducked.devices.insert(device);
      Holders()[device].insert(&ducked);
    }
  }
  switch (outcome.kind) {
    case DuckOutcome::Kind::Unavailable:
      return env.Null();
    case DuckOutcome::Kind::LevelNotFinite:
      return TypeError(env, "duckOtherOutputs level must be finite");
    case DuckOutcome::Kind::Ducked:
      break;
  }
  Napi::Array out = Napi::Array::New(env, outcome.ducked.size());
  for (std::uint32_t i = 0; i < outcome.ducked.size(); ++i)
    out.Set(i, Napi::Number::New(env, outcome.ducked[i]));
  return out;
}

Napi::Value UnduckOutputs(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsArray())
    return TypeError(env, "unduckOutputs requires an array of device ids");
  Napi::Array array = info[0].As<Napi::Array>();
  std::vector<std::optional<audio::ObjectID>> devices;
  devices.reserve(array.Length());
  for (std::uint32_t i = 0; i < array.Length(); ++i) {
    Napi::Value element = array.Get(i);
    devices.push_back(element.IsNumber()
                          ? UnduckDeviceIdArgument(element.As<Napi::Number>().DoubleValue())
                          : std::nullopt);
  }
  // Asked for, so restored for every environment, whatever the answer.
  std::lock_guard lock(HoldersMutex());
  for (const auto& device : devices) {
    if (!device) continue;
    Ducked(env).devices.erase(*device);
    Holders().erase(*device);
  }
  return Napi::Boolean::New(env, Services().UnduckOutputs(devices));
}

Napi::Value OtherProcessPlayingOutput(const Napi::CallbackInfo& info) {
  return BooleanOrNull(info.Env(), Services().OtherProcessPlayingOutput());
}

Napi::Value WriteTransientPasteboard(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsString())
    return TypeError(env, "writeTransientPasteboard requires a string");
  const std::string text = info[0].As<Napi::String>().Utf8Value();
  const std::string html =
      info.Length() > 1 && info[1].IsString() ? info[1].As<Napi::String>().Utf8Value() : "";
  return Napi::Boolean::New(env, Services().WriteTransientPasteboard(text, html));
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  struct Entry {
    const char* name;
    Napi::Function::Callback function;
  };
  static constexpr Entry kFunctions[] = {
      {"automationStatusForSystemEvents", AutomationStatusForSystemEvents},
      {"postKeyChord", PostKeyChord},
      {"readFocusedText", ReadFocusedText},
      {"captureFocusedElement", CaptureFocusedElement},
      {"isFocusedElement", IsFocusedElement},
      {"readCaretTail", ReadCaretTail},
      {"frontmostApplication", FrontmostApplication},
      {"fnUsageType", FnUsageType},
      {"setFnUsageType", SetFnUsageType},
      {"defaultOutputDeviceId", DefaultOutputDeviceId},
      {"defaultOutputIsHeadphones", DefaultOutputIsHeadphones},
      {"outputMuted", OutputMuted},
      {"setOutputMuted", SetOutputMuted},
      {"duckOtherOutputs", DuckOtherOutputs},
      {"unduckOutputs", UnduckOutputs},
      {"otherProcessPlayingOutput", OtherProcessPlayingOutput},
      {"writeTransientPasteboard", WriteTransientPasteboard},
  };
  for (const auto& entry : kFunctions)
    exports.Set(entry.name, Napi::Function::New(env, entry.function, entry.name));
  auto* ducked = new DuckedDevices();
  env.SetInstanceData<DuckedDevices, KeepDucked>(ducked);
  NAPI_THROW_IF_FAILED(env, napi_add_env_cleanup_hook(env, RestoreDuckedAtTeardown, ducked),
                       exports);
  return exports;
}

}  // namespace

// Registers the module for Node-API version 8.
NODE_API_MODULE(orvix_mac_services, Init)

}  // namespace orvix::services
