// What the host asks the watcher to swallow, parsed from the JavaScript configuration object.
// Parsing is written once over a small read-only value interface, so that the addon feeds it
// JavaScript values and the fuzzer feeds it JSON documents through the same code.
#pragma once

#include <bitset>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "key_ids.h"

namespace orvix::input {

using KeySet = std::bitset<kKeyIdLimit>;

struct SuppressionRule {
  KeyId key = kNoKey;
  std::vector<KeyId> modifiers;  // empty: the key is swallowed unconditionally
};

struct WatcherConfig {
  KeySet alwaysSwallow;
  std::vector<SuppressionRule> gatedSwallow;
  std::vector<std::vector<KeyId>> windowsChords;  // carried for other platforms, not consulted
  bool conditionalEscape = false;
};

// A read-only view of one configuration value (a JavaScript value, a JSON value, ...).
template <typename V>
concept ConfigValue = requires(const V& v, const char* name, std::uint32_t i) {
  { v.isObject() } -> std::convertible_to<bool>;  // an object (arrays count, as in JavaScript)
  { v.isArray() } -> std::convertible_to<bool>;
  { v.isString() } -> std::convertible_to<bool>;
  { v.isBoolean() } -> std::convertible_to<bool>;
  { v.property(name) } -> std::same_as<std::optional<V>>;  // of an object; nullopt when absent
  { v.length() } -> std::convertible_to<std::uint32_t>;    // of an array
  { v.element(i) } -> std::same_as<V>;                     // of an array
  { v.string() } -> std::convertible_to<std::string>;
  { v.boolean() } -> std::convertible_to<bool>;
};

namespace detail {

template <ConfigValue V>
KeyId keyOf(const V& value) {
  return value.isString() ? KeyIdFromName(value.string()) : kNoKey;
}

template <ConfigValue V>
std::vector<KeyId> keysOf(const V& array) {
  std::vector<KeyId> keys;
  const std::uint32_t n = array.length();
  for (std::uint32_t i = 0; i < n; ++i) {
    if (KeyId key = keyOf(array.element(i)); key != kNoKey) keys.push_back(key);
  }
  return keys;
}

}  // namespace detail

// Not an object: the empty configuration. Unknown names and entries of the wrong kind are skipped
// one by one; a property of the wrong kind is ignored as a whole.
template <ConfigValue V>
WatcherConfig ParseConfig(const V& root) {
  WatcherConfig config;
  if (!root.isObject()) return config;

  if (auto always = root.property("alwaysSwallow"); always && always->isArray()) {
    for (KeyId key : detail::keysOf(*always))
      config.alwaysSwallow.set(key);
  }
  if (auto gated = root.property("gatedSwallow"); gated && gated->isArray()) {
    const std::uint32_t n = gated->length();
    for (std::uint32_t i = 0; i < n; ++i) {
      V entry = gated->element(i);
      if (!entry.isObject()) continue;
      auto keyValue = entry.property("key");
      KeyId key = keyValue ? detail::keyOf(*keyValue) : kNoKey;
      if (key == kNoKey) continue;
      SuppressionRule rule{key, {}};
      if (auto modifiers = entry.property("modifiers"); modifiers && modifiers->isArray()) {
        rule.modifiers = detail::keysOf(*modifiers);
      }
      config.gatedSwallow.push_back(std::move(rule));
    }
  }
  if (auto chords = root.property("windowsChords"); chords && chords->isArray()) {
    const std::uint32_t n = chords->length();
    for (std::uint32_t i = 0; i < n; ++i) {
      V chord = chords->element(i);
      if (!chord.isArray()) continue;
      if (auto keys = detail::keysOf(chord); !keys.empty()) {
        config.windowsChords.push_back(std::move(keys));
      }
    }
  }
  if (auto escape = root.property("conditionalEscape"); escape && escape->isBoolean()) {
    config.conditionalEscape = escape->boolean();
  }
  return config;
}

}  // namespace orvix::input
