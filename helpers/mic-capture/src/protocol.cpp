#include "protocol.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "orvix/common/base64.h"

namespace orvix::mic {

namespace {

// An optional '+' or '-' and one or more decimal digits, within a signed 64-bit value.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate as a negative number so that INT64_MIN parses too.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

}  // namespace

std::int64_t chunkSamplesFromArguments(const std::vector<std::string>& arguments) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] != "--chunk-samples") continue;
    if (i + 1 >= arguments.size()) return DEFAULT_CHUNK_SAMPLES;
    const auto value = parseDecimal(arguments[i + 1]);
    if (!value || *value < MIN_CHUNK_SAMPLES || *value > MAX_CHUNK_SAMPLES) {
      return DEFAULT_CHUNK_SAMPLES;
    }
    return *value;
  }
  return DEFAULT_CHUNK_SAMPLES;
}

std::optional<std::vector<std::string>> decodeCandidates(std::string_view text) {
  const auto bytes = base64Decode(text);
  if (!bytes) return std::nullopt;
  const auto doc = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
  std::vector<std::string> candidates;
  candidates.reserve(doc.size());
  for (const auto& item : doc) {
    if (!item.is_string()) return std::nullopt;
    candidates.push_back(item.get<std::string>());
  }
  return candidates;
}

CommandLine splitCommand(std::string_view line) {
  const std::size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) return {};
  line.remove_prefix(start);
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return {line, std::nullopt};
  return {line.substr(0, space), line.substr(space + 1)};
}

std::string base64(std::string_view text) {
  return base64Encode(text);
}

}  // namespace orvix::mic
