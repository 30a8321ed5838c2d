// Candidate lists as the host sends them: any bytes after "start " or "candidates ".
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "orvix/common/base64.h"
#include "protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  orvix::mic::decodeCandidates(text);
  // Also as the decoded bytes, so that the JSON checks see arbitrary documents.
  if (const auto list = orvix::mic::decodeCandidates(orvix::base64Encode(text))) {
    for (const auto& candidate : *list) {
      if (candidate.size() > size) __builtin_trap();
    }
  }
  return 0;
}
