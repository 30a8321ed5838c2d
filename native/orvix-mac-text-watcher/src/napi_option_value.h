// The options parser's view of a JavaScript value. Property reads go through Node-API, so getters
// run and a failing call surfaces as a thrown JavaScript error.
#pragma once

#include <napi.h>

#include <optional>

#include "watch_options.h"

namespace orvix::textwatch {

struct JsOptionValue {
  Napi::Value value;

  bool isObject() const { return value.IsObject(); }
  bool isFunction() const { return value.IsFunction(); }
  bool isNumber() const { return value.IsNumber(); }
  double number() const { return value.As<Napi::Number>().DoubleValue(); }
  std::optional<JsOptionValue> property(const char* name) const {
    return JsOptionValue{value.As<Napi::Object>().Get(name)};
  }
};

static_assert(OptionValue<JsOptionValue>);

}  // namespace orvix::textwatch
