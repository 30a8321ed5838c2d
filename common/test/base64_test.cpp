#include "orvix/common/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace orvix {
namespace {

TEST(Base64, KnownVectors) {
  const struct {
    std::string plain;
    std::string encoded;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\0\0", 3), "AAAA"},
      {"\xFB\xFF", "+/8="},  // the two non-alphanumeric alphabet characters
      {"\xFF\xFF\xFF", "////"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.plain), c.encoded);
    EXPECT_EQ(base64Decode(c.encoded), c.plain) << c.encoded;
  }
}

TEST(Base64, RoundTripsArbitraryBytesOfEveryTailLength) {
  std::mt19937 rng(42);
  for (std::size_t length = 0; length < 200; ++length) {
    std::string bytes(length, '\0');
    for (char& b : bytes)
      b = static_cast<char>(rng());
    const std::string encoded = base64Encode(bytes);
    ASSERT_EQ(encoded.size(), (length + 2) / 3 * 4);
    ASSERT_EQ(base64Decode(encoded), bytes) << "length " << length;
  }
}

TEST(Base64, RejectsNonCanonicalOrForeignInput) {
  const std::string rejected[] = {
      "Zg",        // length not a multiple of 4
      "Zg=",       // idem
      "Zm9vY",     // idem
      "Zg==Zg==",  // padding before the end
      "Z===",      // three padding characters
      "====",      // only padding
      "Zg=A",      // data after padding
      "=Zg=",      // leading padding
      "Zh==",      // unused bits set (one byte)
      "Zm9=",      // unused bits set (two bytes)
      "Zm9v\n",    // line break
      "Zm9v\r\nYmFy",
      "Zm 9",     // white space
      "Zm9v ",    // trailing white space
      "-_8=",     // URL-safe alphabet
      "Zm9\x80",  // non-ASCII byte
      std::string("Zm\0v", 4),
  };
  for (const auto& text : rejected)
    EXPECT_EQ(base64Decode(text), std::nullopt) << text;
}

}  // namespace
}  // namespace orvix
