// The services addon's argument checks and text conversion against what they promise: numbers
// taken from the input's first bytes, the rest as text from the platform.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "arguments.h"
#include "host_text.h"
#include "orvix/common/text.h"

using namespace orvix::services;

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckNumber(double value) {
  if (auto type = FnUsageTypeArgument(value)) {
    Check(*type >= 0 && *type <= 3 && static_cast<double>(*type) == value);
  } else {
    Check(!(value == 0 || value == 1 || value == 2 || value == 3));
  }
  if (auto level = DuckLevelArgument(value))
    Check(*level >= 0 && *level <= 1);
  else
    Check(!std::isfinite(value) || std::fabs(value) > 3.4e38);
  const float ramp = DuckRampArgument(value);
  Check(ramp >= 0 && ramp <= 1);
  if (auto id = UnduckDeviceIdArgument(value)) Check(*id > 0 && static_cast<double>(*id) == value);
  Check(CaretCount(value) >= 0);
  // ToUint32 agrees with the 64-bit reading wherever that is exact.
  if (std::isfinite(value) && std::fabs(value) < 9.0e15)
    Check(NumberToUint32(value) == static_cast<std::uint32_t>(NumberToInt64(value)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size >= sizeof(double)) {
    double value;
    std::memcpy(&value, data, sizeof value);
    CheckNumber(value);
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string host = HostText(text);
  // Valid exactly when a round trip through UTF-16 gives the same bytes back.
  const bool valid = orvix::toUtf8(orvix::toUtf16(text)) == text;
  Check(orvix::isValidUtf8(text) == valid);
  Check(orvix::isValidUtf8(host) && host.find('\0') == std::string::npos);
  Check(valid ? text.substr(0, host.size()) == host : host.empty());
  // The UTF-16 path agrees with the UTF-8 one, and an unpaired surrogate empties it.
  if (valid) Check(HostTextFromUtf16(orvix::toUtf16(text)) == host);
  const std::u16string units = orvix::fromWtf8(text);
  const bool unpaired = orvix::toWtf8(units) != orvix::toUtf8(units);
  if (unpaired) Check(HostTextFromUtf16(units).empty());
  return 0;
}
