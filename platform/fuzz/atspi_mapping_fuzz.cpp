// What an application answers on the accessibility bus (names, descriptions, object attributes,
// texts, roles and states are all its own), mapped to the model's attributes; text offsets
// converted between characters and UTF-16 units over its text; and web text markers, which
// callers hand back and may have made up.
#include <atspi/atspi-constants.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "linux/atspi_mapping.h"

using namespace orvix::linuxbackend::atspi;

namespace {

// Splits the input on NUL bytes into the pieces below, in order.
std::string_view next(std::string_view& input) {
  const auto nul = input.find('\0');
  std::string_view piece = input.substr(0, nul);
  input = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  return piece;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 12) return 0;
  Facts facts;
  std::uint32_t role = 0;
  std::array<std::uint32_t, 2> states{};
  std::memcpy(&role, data, 4);
  std::memcpy(states.data(), data + 4, 8);
  facts.role = role % (ATSPI_ROLE_LAST_DEFINED + 2);
  facts.states = states;
  std::string_view input(reinterpret_cast<const char*>(data + 12), size - 12);
  facts.name = std::string(next(input));
  facts.description = std::string(next(input));
  facts.text = std::string(next(input));
  facts.documentUri = std::string(next(input));
  std::map<std::string, std::string> attributes;
  while (!input.empty()) {
    std::string key(next(input));
    attributes[key] = std::string(next(input));
  }
  facts.attributes = std::move(attributes);
  for (const auto kind : {ObjectKind::kApplication, ObjectKind::kNode}) {
    for (const auto& name : attributeNames(kind, facts.role)) {
      orvix::ax::Value value;
      const auto error = deriveAttribute(name, kind, facts, value);
      // An answer carries a value exactly when it succeeded.
      if ((error == orvix::ax::kAXErrorSuccess) == value.empty()) __builtin_trap();
      (void)laterNeedsFor(name, facts);
    }
  }
  // Offsets and ranges over the text: conversions agree with each other and stay in the text.
  const std::string& text = *facts.text;
  const std::int64_t characters = characterCount(text);
  const std::int64_t units = unitsForCharacters(text, INT64_MAX);
  if (units < characters || units > 2 * characters) __builtin_trap();
  const std::int64_t at = static_cast<std::int64_t>(role % 64) - 4;
  const std::int64_t length = static_cast<std::int64_t>(states[0] % 64) - 4;
  if (at >= 0 && at <= characters &&
      charactersForUnits(text, unitsForCharacters(text, at), false) != at)
    __builtin_trap();
  if (charactersForUnits(text, at, false) > charactersForUnits(text, at, true)) __builtin_trap();
  if (auto slice = unitSlice(text, at, length)) {
    if (at < 0 || length < 0 || at + length > units) __builtin_trap();
  } else if (at >= 0 && length >= 0 && at + length <= units) {
    __builtin_trap();
  }
  (void)lineOfCharacter(text, at);
  (void)clampRange({at, length}, units);
  // Any bytes as a marker: either rejected, or a position that encodes back to the same bytes.
  if (auto marker =
          decodeMarker(std::string_view(reinterpret_cast<const char*>(data + 12), size - 12))) {
    if (encodeMarker(*marker) !=
        std::string_view(reinterpret_cast<const char*>(data + 12), size - 12))
      __builtin_trap();
  }
  for (const auto& token : splitClassList(
           facts.attributes->count("class") ? facts.attributes->at("class") : std::string()))
    if (token.empty() || token.find(' ') != std::string::npos) __builtin_trap();
  return 0;
}
