#include "orvix/common/base64.h"

#include <array>
#include <cstdint>

namespace orvix {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::uint8_t kInvalid = 0xFF;

// Maps every byte to its 6-bit value, or kInvalid when it is not in the alphabet ('=' included;
// padding is handled separately).
constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table)
    entry = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}

constexpr std::array<std::uint8_t, 256> kDecode = makeDecodeTable();

inline std::uint8_t decodeChar(char c) {
  return kDecode[static_cast<unsigned char>(c)];
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out((n + 2) / 3 * 4, '\0');
  char* o = out.data();

  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v =
        (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 0x3F];
    *o++ = kAlphabet[(v >> 6) & 0x3F];
    *o++ = kAlphabet[v & 0x3F];
  }
  if (const std::size_t rest = n - i; rest > 0) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 0x3F];
    *o++ = rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    *o++ = '=';
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  const std::size_t n = text.size();
  if (n % 4 != 0) return std::nullopt;
  if (n == 0) return std::string();

  // Padding may only occupy the last one or two positions.
  std::size_t padding = 0;
  if (text[n - 1] == '=') padding = text[n - 2] == '=' ? 2 : 1;

  std::string out;
  out.resize(n / 4 * 3 - padding);
  char* o = out.data();

  // All quanta except the last are four alphabet characters.
  const std::size_t fullEnd = n - 4;
  for (std::size_t i = 0; i < fullEnd; i += 4) {
    const std::uint8_t a = decodeChar(text[i]), b = decodeChar(text[i + 1]),
                       c = decodeChar(text[i + 2]), d = decodeChar(text[i + 3]);
    if ((a | b | c | d) & 0xC0) return std::nullopt;  // kInvalid has the top bits set
    const std::uint32_t v =
        (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    *o++ = static_cast<char>(v >> 16);
    *o++ = static_cast<char>((v >> 8) & 0xFF);
    *o++ = static_cast<char>(v & 0xFF);
  }

  const std::uint8_t a = decodeChar(text[fullEnd]);
  const std::uint8_t b = decodeChar(text[fullEnd + 1]);
  const std::uint8_t c = padding == 2 ? 0 : decodeChar(text[fullEnd + 2]);
  const std::uint8_t d = padding >= 1 ? 0 : decodeChar(text[fullEnd + 3]);
  if ((a | b | c | d) & 0xC0) return std::nullopt;  // kInvalid has the top bits set
  const std::uint32_t v =
      (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
  // Bits that do not fit into the decoded bytes must be zero, so every byte string has exactly one
  // accepted encoding.
  if (padding == 2 && (v & 0xFFFF) != 0) return std::nullopt;
  if (padding == 1 && (v & 0xFF) != 0) return std::nullopt;
  *o++ = static_cast<char>(v >> 16);
  if (padding < 2) *o++ = static_cast<char>((v >> 8) & 0xFF);
  if (padding < 1) *o++ = static_cast<char>(v & 0xFF);
  return out;
}

}  // namespace orvix
