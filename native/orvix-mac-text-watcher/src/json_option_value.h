// The options parser's view of a JSON document, for the unit tests and the fuzzer. JSON has no
// functions: an object whose only member is "$function" stands for one.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include "watch_options.h"

namespace orvix::textwatch {

struct JsonOptionValue {
  const nlohmann::json* value;

  bool isFunction() const {
    return value->is_object() && value->size() == 1 && value->contains("$function");
  }
  bool isObject() const { return value->is_object() || value->is_array(); }
  bool isNumber() const { return value->is_number(); }
  double number() const { return value->get<double>(); }
  std::optional<JsonOptionValue> property(const char* name) const {
    if (!value->is_object()) return std::nullopt;
    auto it = value->find(name);
    if (it == value->end()) return std::nullopt;
    return JsonOptionValue{&*it};
  }
};

static_assert(OptionValue<JsonOptionValue>);

// The document is the first argument; nullptr stands for a call without arguments.
inline OptionsError ParseWatchOptions(const nlohmann::json* document, WatchOptions& out) {
  std::optional<JsonOptionValue> options;
  if (document) options = JsonOptionValue{document};
  return ParseWatchOptions(options, out);
}

}  // namespace orvix::textwatch
