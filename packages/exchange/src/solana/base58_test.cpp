/*
 * Checks the Base58 conversion in both directions against fixed vectors, then its treatment of
 * leading zeros, its refusal of foreign characters and a round trip over many lengths. The vectors
 * pin the exact text, which a round trip alone could not: an encoder and decoder sharing the same
 * mistake would still agree with each other.
 */
#include "exchange/solana/base58.hpp"

#include <gtest/gtest.h>

#include "support/solana_tx.hpp"

namespace {

using exchange::solana::base58Decode;
using exchange::solana::base58Encode;
using exchange::solana::Bytes;

Bytes hex(std::string_view h) { return exchange::solana::toBytes(support::fromHex(h)); }

// Published vectors (Bitcoin Core's base58_encode_decode set and the Base58 draft), and the
// Solana addresses whose byte forms are fixed: the system program is 32 zero bytes.
TEST(Base58, EncodesAndDecodesPublishedVectors) {
  struct Case {
    std::string hex;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"636363", "aPEr"},
      {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
      {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
      {"516b6fcd0f", "ABnLTmg"},
      {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
      {"572e4794", "3EFU7m"},
      {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
      {"10c8511e", "Rt5zm"},
      {"00000000000000000000", "1111111111"},
      {"0000287fb4cd", "11233QC4"},
      {"48656c6c6f20576f726c6421", "2NEpo7TZRRrLZSi2U"},
      {std::string(64, '0'), "11111111111111111111111111111111"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base58Encode(hex(c.hex)), c.text);
    EXPECT_EQ(base58Decode(c.text), hex(c.hex));
  }
}

TEST(Base58, LeadingZerosAreLeadingOnesBothWays) {
  EXPECT_EQ(base58Encode(Bytes{0, 0, 1}), "112");
  EXPECT_EQ(base58Decode("112"), (Bytes{0, 0, 1}));
  EXPECT_EQ(base58Decode("1"), Bytes{0});
  // A "1" that is not leading is a zero digit, not a zero byte.
  EXPECT_EQ(base58Decode("21"), Bytes{58});
}

TEST(Base58, RefusesCharactersOutsideTheAlphabet) {
  // The mixed entries begin with valid digits, so a decoder that stopped at the first bad
  // character and returned the prefix would fail here. The last entry has bytes above 0x7f, which
  // test the table index.
  for (const char* bad : {"0", "O", "I", "l", "2g+", "2g ", "a3gV\n", "\xc3\xa9"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base58Decode(bad).has_value());
  }
}

TEST(Base58, RoundTripsEveryByteLengthUpToSixtyFour) {
  for (size_t n = 0; n <= 64; ++n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 37 + n);
    // A zero first byte sends these lengths through the leading-zero path as well as the
    // arithmetic.
    if (n > 2) b[0] = 0;
    SCOPED_TRACE(n);
    EXPECT_EQ(base58Decode(base58Encode(b)), b);
  }
}

}  // namespace
