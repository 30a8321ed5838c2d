#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace orvix {

// Serialises value without any white space. Returns an empty string when serialisation fails
// (for example a string member holding invalid UTF-8); a successful result is never empty.
std::string compactJson(const nlohmann::json& value);

// base64Encode(compactJson(value)): one JSON value as a single line-safe token, or an empty
// string when serialisation failed.
std::string jsonLine(const nlohmann::json& value);

}  // namespace orvix
