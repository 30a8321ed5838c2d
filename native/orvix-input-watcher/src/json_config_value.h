// The configuration parser's view of a JSON document, for tests and the fuzzer.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "watcher_config.h"

namespace orvix::input {

struct JsonConfigValue {
  const nlohmann::json* value;

  bool isObject() const { return value->is_object() || value->is_array(); }
  bool isArray() const { return value->is_array(); }
  bool isString() const { return value->is_string(); }
  bool isBoolean() const { return value->is_boolean(); }
  std::optional<JsonConfigValue> property(const char* name) const {
    if (!value->is_object()) return std::nullopt;
    auto it = value->find(name);
    if (it == value->end()) return std::nullopt;
    return JsonConfigValue{&*it};
  }
  std::uint32_t length() const { return static_cast<std::uint32_t>(value->size()); }
  JsonConfigValue element(std::uint32_t index) const { return JsonConfigValue{&(*value)[index]}; }
  std::string string() const { return value->get<std::string>(); }
  bool boolean() const { return value->get<bool>(); }
};

static_assert(ConfigValue<JsonConfigValue>);

inline WatcherConfig ParseConfig(const nlohmann::json& document) {
  return ParseConfig(JsonConfigValue{&document});
}

}  // namespace orvix::input
