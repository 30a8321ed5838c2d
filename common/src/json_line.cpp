#include "orvix/common/json_line.h"

#include <exception>

#include "orvix/common/base64.h"

namespace orvix {

std::string compactJson(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const std::exception&) {
    // dump() throws nlohmann::json::type_error for strings that are not valid UTF-8.
    return {};
  }
}

std::string jsonLine(const nlohmann::json& value) {
  const std::string json = compactJson(value);
  if (json.empty()) return {};
  return base64Encode(json);
}

}  // namespace orvix
