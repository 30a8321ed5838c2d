#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvix {

// Encodes bytes with the standard base64 alphabet (A-Z a-z 0-9 + /), "=" padding and no line
// breaks.
std::string base64Encode(std::string_view bytes);

// Decodes standard, padded base64. Strict: the length must be a multiple of 4, only alphabet
// characters are accepted (no white space, no URL-safe '-' or '_'), "=" may only appear as one or
// two trailing padding characters, and the unused bits of the last quantum must be zero.
// Returns std::nullopt for anything else. An empty input decodes to an empty string.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace orvix
