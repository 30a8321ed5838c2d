// Configuration objects as the host might pass them: any JSON document (and any bytes as a key
// name), through the same parser the addon runs on JavaScript values.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json_config_value.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const orvix::input::KeyId key = orvix::input::KeyIdFromName(text);
  if (key != orvix::input::kNoKey && orvix::input::KeyName(key) != text) __builtin_trap();

  const auto document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded()) return 0;
  const auto config = orvix::input::ParseConfig(document);
  for (const auto& rule : config.gatedSwallow) {
    if (rule.key == orvix::input::kNoKey || rule.key > orvix::input::kLastKey) __builtin_trap();
  }
  for (const auto& chord : config.windowsChords) {
    if (chord.empty()) __builtin_trap();
  }
  if (config.alwaysSwallow.test(orvix::input::kNoKey)) __builtin_trap();
  return 0;
}
