#include "host_text.h"

#include "orvix/common/text.h"

namespace orvix::services {

namespace {

std::string UpToNul(std::string_view text) {
  return std::string(text.substr(0, text.find('\0')));
}

}  // namespace

std::string HostText(std::string_view text) {
  if (!isValidUtf8(text)) return {};
  return UpToNul(text);
}

std::string HostTextFromUtf16(std::u16string_view units) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 == units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return {};
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return {};
    }
  }
  return UpToNul(toUtf8(units));
}

}  // namespace orvix::services
