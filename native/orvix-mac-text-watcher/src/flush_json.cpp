#include "flush_json.h"

namespace orvix::textwatch {

std::string EscapeFlushText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 2);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string BuildFlushJson(std::string_view reason, std::string_view text) {
  std::string json = "{\"reason\":\"";
  json += reason;
  json += "\",\"text\":\"";
  json += EscapeFlushText(text);
  json += "\"}";
  return json;
}

}  // namespace orvix::textwatch
