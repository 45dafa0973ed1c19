/*
 * Checks both directions against one table, then decoding alone on unpadded and malformed text.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

TEST(Base64, EncodesAndDecodesTheRfcVectors) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // The last row needs the s suffix: it keeps the zero byte at which a plain literal would end.
  // Its first two bytes also cover values above 0x7f.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\x00"s, "//4A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base::base64_encode(c.bytes), c.text);
    EXPECT_EQ(base::base64_decode(c.text), c.bytes);
  }
}

TEST(Base64, DecodeAcceptsMissingPaddingAndRefusesWhatNoEncoderWrites) {
  EXPECT_EQ(base::base64_decode("Zg"), "f");
  EXPECT_EQ(base::base64_decode("Zm8"), "fo");
  // These cover a lone character, '=' in the wrong place or number, and characters outside the
  // alphabet.
  for (const char* bad : {"Z", "Zg=", "Z===", "Zm9v=", "Zm=v", "Zm9 v", "Zm9-", "====", "Zg==Zg=="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base::base64_decode(bad).has_value());
  }
}

}  // namespace
