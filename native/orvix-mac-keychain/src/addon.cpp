// The JavaScript face of the credential store: six synchronous functions, registered in a fixed
// order. Each checks its argument, calls LoadItem / SaveItem / DeleteItem with its item's spec and
// turns a keychain failure into a JavaScript Error with the status message.
#define NAPI_VERSION 8
#include <napi.h>

#include <string>

#include "credential_store.h"
#include "orvix/platform/platform.h"

namespace orvix::credentials {
namespace {

CredentialStore& Store() {
  static auto* store = new CredentialStore(platform::keychain());
  return *store;
}

Napi::Value Load(const Napi::CallbackInfo& info, const ItemSpec& spec) {
  Napi::Env env = info.Env();
  std::optional<std::string> value;
  try {
    value = Store().LoadItem(spec);
  } catch (const StatusError& error) {
    throw Napi::Error::New(env, error.what());
  }
  if (!value) return env.Null();
  return Napi::String::New(env, *value);
}

Napi::Value Save(const Napi::CallbackInfo& info, const ItemSpec& spec, const char* name) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsString())
    throw Napi::TypeError::New(env, std::string(name) + "(value): value must be a string");
  const std::string value = info[0].As<Napi::String>().Utf8Value();
  try {
    Store().SaveItem(spec, value);
  } catch (const StatusError& error) {
    throw Napi::Error::New(env, error.what());
  }
  return env.Undefined();
}

Napi::Value Delete(const Napi::CallbackInfo& info, const ItemSpec& spec) {
  Napi::Env env = info.Env();
  try {
    Store().DeleteItem(spec);
  } catch (const StatusError& error) {
    throw Napi::Error::New(env, error.what());
  }
  return env.Undefined();
}

Napi::Value LoadToken(const Napi::CallbackInfo& info) {
  return Load(info, TokenSpec());
}
Napi::Value SaveToken(const Napi::CallbackInfo& info) {
  return Save(info, TokenSpec(), "saveToken");
}
Napi::Value ClearToken(const Napi::CallbackInfo& info) {
  return Delete(info, TokenSpec());
}
Napi::Value LoadDataKey(const Napi::CallbackInfo& info) {
  return Load(info, DataKeySpec());
}
Napi::Value SaveDataKey(const Napi::CallbackInfo& info) {
  return Save(info, DataKeySpec(), "saveDataKey");
}
Napi::Value DeleteDataKey(const Napi::CallbackInfo& info) {
  return Delete(info, DataKeySpec());
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  struct Entry {
    const char* name;
    Napi::Function::Callback function;
  };
  static constexpr Entry kFunctions[] = {
      {"loadToken", LoadToken},     {"saveToken", SaveToken},     {"clearToken", ClearToken},
      {"loadDataKey", LoadDataKey}, {"saveDataKey", SaveDataKey}, {"deleteDataKey", DeleteDataKey},
  };
  // A property that cannot be set leaves a generic Node-API error for JavaScript; registration
  // goes on with the next one.
  for (const auto& entry : kFunctions) {
    try {
      exports.Set(entry.name, Napi::Function::New(env, entry.function, entry.name));
    } catch (const Napi::Error& error) {
      error.ThrowAsJavaScriptException();
    }
  }
  return exports;
}

}  // namespace

// Registers the module for Node-API version 8.
NODE_API_MODULE(orvix_mac_keychain, Init)

}  // namespace orvix::credentials
