// An access model that forwards to another one and lets a benchmark see every read: each element
// it hands out (also inside values) is wrapped, and elements handed back in values are unwrapped,
// so the code under measurement never meets an uncounted element.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvix/platform/accessibility.h"

namespace orvix::bench {

// Told of every read: once per call on an element (a batched read is one), and of each
// attribute value that came back.
class ReadListener {
 public:
  virtual ~ReadListener() = default;
  virtual void read() {}
  virtual void answered(std::string_view /*attribute*/, const ax::Value& /*value*/) {}
};

class CountedRef final : public ax::ElementRef {
 public:
  CountedRef(ax::Element inner, ReadListener& listener)
      : inner_(std::move(inner)), listener_(listener) {}

  static ax::Element wrap(ax::Element inner, ReadListener& listener) {
    if (!inner) return inner;
    return ax::Element(std::make_shared<CountedRef>(std::move(inner), listener));
  }

  ax::AXError copyAttributeValue(std::string_view attribute, ax::Value& out) const override {
    listener_.read();
    const ax::AXError e = ax::copyAttributeValue(inner_, attribute, out);
    if (e == ax::kAXErrorSuccess) answered(attribute, out);
    return e;
  }
  ax::AXError copyMultipleAttributeValues(const std::vector<std::string_view>& attributes,
                                          bool stopOnError,
                                          std::vector<ax::AttributeAnswer>& out) const override {
    listener_.read();
    const ax::AXError e = ax::copyMultipleAttributeValues(inner_, attributes, stopOnError, out);
    for (std::size_t i = 0; i < out.size() && i < attributes.size(); ++i) {
      if (out[i].error == ax::kAXErrorSuccess) answered(attributes[i], out[i].value);
    }
    return e;
  }
  ax::AXError copyAttributeNames(std::vector<std::string>& out) const override {
    listener_.read();
    return ax::copyAttributeNames(inner_, out);
  }
  ax::AXError copyParameterizedAttributeValue(std::string_view attribute,
                                              const ax::Value& parameter,
                                              ax::Value& out) const override {
    listener_.read();
    const ax::AXError e =
        ax::copyParameterizedAttributeValue(inner_, attribute, unwrap(parameter), out);
    if (e == ax::kAXErrorSuccess) answered(attribute, out);
    return e;
  }
  ax::AXError copyParameterizedAttributeNames(std::vector<std::string>& out) const override {
    listener_.read();
    return ax::copyParameterizedAttributeNames(inner_, out);
  }
  ax::AXError setAttributeValue(std::string_view attribute, const ax::Value& value) const override {
    return ax::setAttributeValue(inner_, attribute, unwrap(value));
  }
  ax::AXError getPid(pid_t& out) const override { return ax::getPid(inner_, out); }
  ax::AXError setMessagingTimeout(float seconds) const override {
    return ax::setMessagingTimeout(inner_, seconds);
  }
  bool equals(const ax::ElementRef& other) const override {
    const auto* o = dynamic_cast<const CountedRef*>(&other);
    return o && o->inner_ == inner_;
  }
  std::size_t hash() const override { return inner_.hash(); }

 private:
  void answered(std::string_view attribute, ax::Value& value) const {
    listener_.answered(attribute, value);
    wrapAll(value);
  }
  void wrapAll(ax::Value& value) const {
    if (auto* element = value.as<ax::Element>()) {
      *element = wrap(*element, listener_);
    } else if (auto* list = value.as<ax::List>()) {
      for (auto& item : *list)
        wrapAll(item);
    }
  }
  static ax::Value unwrap(const ax::Value& value) {
    if (const auto* element = value.as<ax::Element>()) {
      if (const auto* ref = dynamic_cast<const CountedRef*>(element->ref())) return ref->inner_;
    } else if (const auto* list = value.as<ax::List>()) {
      ax::List out;
      for (const auto& item : *list)
        out.push_back(unwrap(item));
      return out;
    }
    return value;
  }

  ax::Element inner_;
  ReadListener& listener_;
};

// The access model with its elements wrapped; read passes are passed on unless `passes` is off
// (to measure the backend without them).
class CountedAccessibility final : public ax::Accessibility {
 public:
  CountedAccessibility(ax::Accessibility& inner, ReadListener& listener, bool passes = true)
      : inner_(inner), listener_(listener), passes_(passes) {}
  bool isProcessTrusted() override { return inner_.isProcessTrusted(); }
  ax::Element createApplication(pid_t pid) override {
    return CountedRef::wrap(inner_.createApplication(pid), listener_);
  }
  ax::Element createSystemWide() override {
    return CountedRef::wrap(inner_.createSystemWide(), listener_);
  }
  ax::AXError createObserver(pid_t pid, ax::ObserverCallback callback,
                             std::unique_ptr<ax::Observer>& out) override {
    return inner_.createObserver(pid, std::move(callback), out);
  }
  void beginReadPass() override {
    if (passes_) inner_.beginReadPass();
  }
  void endReadPass() override {
    if (passes_) inner_.endReadPass();
  }

 private:
  ax::Accessibility& inner_;
  ReadListener& listener_;
  bool passes_;
};

}  // namespace orvix::bench
