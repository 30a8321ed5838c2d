// Options objects as the host might pass them (any JSON document), through the same parser the
// addon runs on JavaScript values; and any bytes through the flush JSON, which must give back
// the text for every valid UTF-8 input.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "flush_json.h"
#include "json_option_value.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const std::string flush = orvix::textwatch::BuildFlushJson("idle", bytes);
  const auto parsed = nlohmann::json::parse(flush, nullptr, false);
  if (!parsed.is_discarded() && parsed.at("text").get<std::string>() != bytes) __builtin_trap();
  // Invalid UTF-8 is the only way to make the document unreadable: the same bytes as a JSON
  // string body are then refused too.
  if (parsed.is_discarded()) {
    std::string body;
    for (char c : bytes)
      body += static_cast<unsigned char>(c) >= 0x80 ? c : 'a';
    if (!nlohmann::json::parse("\"" + body + "\"", nullptr, false).is_discarded()) __builtin_trap();
  }

  const auto document = nlohmann::json::parse(bytes, nullptr, false);
  if (document.is_discarded()) return 0;
  orvix::textwatch::WatchOptions options;
  if (orvix::textwatch::ParseWatchOptions(&document, options) ==
      orvix::textwatch::OptionsError::kNone) {
    if (options.pid < 0) __builtin_trap();
    if (!document.contains("idleMs") && options.idleMs != orvix::textwatch::kDefaultIdleMs)
      __builtin_trap();
  }
  return 0;
}
