// The configuration parser's view of a JavaScript value. Property reads go through Node-API, so
// getters run and a failing call surfaces as a thrown JavaScript error.
#pragma once

#include <napi.h>

#include <optional>
#include <string>

#include "watcher_config.h"

namespace orvix::input {

struct JsConfigValue {
  Napi::Value value;

  bool isObject() const { return value.IsObject(); }
  bool isArray() const { return value.IsArray(); }
  bool isString() const { return value.IsString(); }
  bool isBoolean() const { return value.IsBoolean(); }
  std::optional<JsConfigValue> property(const char* name) const {
    return JsConfigValue{value.As<Napi::Object>().Get(name)};
  }
  std::uint32_t length() const { return value.As<Napi::Array>().Length(); }
  JsConfigValue element(std::uint32_t index) const {
    return JsConfigValue{value.As<Napi::Object>().Get(index)};
  }
  std::string string() const { return value.As<Napi::String>().Utf8Value(); }
  bool boolean() const { return value.As<Napi::Boolean>().Value(); }
};

static_assert(ConfigValue<JsConfigValue>);

}  // namespace orvix::input
