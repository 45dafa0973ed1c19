/*
 * Checks readWalletKey from both sides: the accepted forms must give one known key pair, and
 * refused texts must give an exact message. Inputs come from one published seed and public key,
 * encoded at run time as hex, a JSON array, Base58 or Base64, or damaged in the public half.
 * Expected messages are kHeader plus one note per format that decoded, so the wording, the byte
 * counts and the order of formats are all fixed here.
 */
#include "exchange/solana/wallet_key.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "exchange/solana/base58.hpp"
#include "support/solana_tx.hpp"

namespace {

using namespace exchange::solana;

// RFC 8032 test 1: the seed and its public key.
constexpr const char* kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* kPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr const char* kWallet = "FVen3X669xLzsi6N2V91DoiyzHzg1uAgqiT8jZ9nS96Z";

Bytes hex(std::string_view h) { return exchange::solana::toBytes(support::fromHex(h)); }

// Writes the bytes as decimal numbers without blanks; the comma goes before each element but the
// first, so the bytes 1 and 2 give "[1,2]".
std::string jsonArray(const Bytes& b) {
  std::string s = "[";
  for (size_t i = 0; i < b.size(); ++i) s += (i ? "," : "") + std::to_string(b[i]);
  return s + "]";
}

// Ends without a line break: each expected note starts with its own, and with no notes the message
// stops right after the colon.
const std::string kHeader =
    "Invalid private key format.\nSupported formats: JSON array, hex (0x...), Base58, Base64.\n"
    "Solana keys must be 64 bytes (or 32-byte seed).\nAttempted formats:";

TEST(WalletKey, ReadsTheRfcSeedInEveryForm) {
  const std::string seed = kSeedHex;
  const std::string secret = seed + kPublicHex;
  struct Case {
    std::string name, text, seedFormat;
  };
  // A seedFormat is expected only for the 32-byte forms; a 64-byte secret must leave it empty,
  // whatever its encoding.
  const Case cases[] = {
      {"hex seed", seed, "hex string"},
      {"0x hex seed", "0x" + seed, "hex string"},
      {"upper-case hex seed with blanks around",
       "  " + std::string("9D61B19DEFFD5A60BA844AF492EC2CC44449C5697B326919703BAC031CAE7F60") + "\n", "hex string"},
      {"hex secret with its public half", secret, ""},
      {"0x hex secret", "0x" + secret, ""},
      {"JSON array seed", jsonArray(hex(seed)), "JSON array"},
      {"JSON array secret", jsonArray(hex(secret)), ""},
      {"Base58 secret", base58Encode(hex(secret)), ""},
      {"Base58 seed", base58Encode(hex(seed)), "Base58"},
      {"Base64 secret", base::base64_encode(toText(hex(secret))), ""},
      {"Base64 seed", base::base64_encode(toText(hex(seed))), "Base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = readWalletKey(c.text);
    ASSERT_TRUE(k.ok()) << k.error().message();
    EXPECT_EQ(k->keypair.publicKey().toBase58(), kWallet);
    EXPECT_EQ(k->seedFormat, c.seedFormat);
  }
}

TEST(WalletKey, AFlippedDigitInThePublicHalfIsRefusedWithTheFormatsTried) {
  std::string secret = std::string(kSeedHex) + kPublicHex;
  // Index 100 lies in the second 64 digits, so the seed stays whole and only the public half is
  // wrong; the digit there is 7 and becomes a.
  secret[100] = secret[100] == 'a' ? 'b' : 'a';
  auto k = readWalletKey(secret);
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error().code(), base::Errc::InvalidInput);
  // 128 hex digits hold a "0", so they are no Base58; as Base64 they are 96 bytes.
  EXPECT_EQ(k.error().message(), kHeader +
                                     "\n  - hex string (64 bytes): the second half is not the public key of the first"
                                     "\n  - Base64 (96 bytes): not 64 bytes or a 32-byte seed");
}

TEST(WalletKey, MismatchedJsonArrayFallsThroughToTheNextFormat) {
  Bytes secret = hex(std::string(kSeedHex) + kPublicHex);
  // Byte 63 is the last of the public half; flipping its low bit turns 0x1a into 0x1b. Brackets
  // and commas belong to no other format, so a single note is expected.
  secret[63] ^= 1;
  auto k = readWalletKey(jsonArray(secret));
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error().message(),
            kHeader + "\n  - JSON array (64 bytes): the second half is not the public key of the first");
}

TEST(WalletKey, RefusesTextThatIsNoKey) {
  struct Case {
    std::string text;
    std::string notes;
  };
  // With its prefix the 62-digit text is 64 Base64 characters, and 64 * 6 / 8 gives the 48 bytes;
  // "abc" carries 18 bits, so 2 whole bytes.
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"[1, 2, 300]", ""},  // not byte values, and "[" is in no other alphabet
      {"[1,2,3]", "\n  - JSON array (3 bytes): not 64 bytes or a 32-byte seed"},
      {"0x" + std::string(62, 'a'), "\n  - Base64 (48 bytes): not 64 bytes or a 32-byte seed"},
      {"abc",
       "\n  - Base58 (3 bytes): not 64 bytes or a 32-byte seed\n  - Base64 (2 bytes): not 64 bytes or a 32-byte seed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto k = readWalletKey(c.text);
    ASSERT_FALSE(k.ok());
    EXPECT_EQ(k.error().message(), kHeader + c.notes);
  }
}

// Whatever was configured, no failure text repeats any run of it.
TEST(WalletKey, FailureTextsNameNoPartOfTheKey) {
  std::string secret = std::string(kSeedHex) + kPublicHex;
  // The last digit is an a and becomes b, so each encoding below still holds 64 bytes, but with
  // halves that disagree, and must be refused.
  secret[127] = secret[127] == 'a' ? 'b' : 'a';
  const std::string inputs[] = {secret, "0x" + secret, base58Encode(hex(secret)),
                                base::base64_encode(toText(hex(secret))), jsonArray(hex(secret))};
  for (const auto& in : inputs) {
    auto k = readWalletKey(in);
    ASSERT_FALSE(k.ok());
    const std::string& msg = k.error().message();
    // Slides an eight-character window over the input; writing the bound as i + 8 keeps a shorter
    // input from wrapping the unsigned size.
    for (size_t i = 0; i + 8 <= in.size(); ++i) {
      std::string run = in.substr(i, 8);
      if (run.find_first_not_of("0123456789,[]") == std::string::npos) continue;  // byte counts, not material
      ASSERT_EQ(msg.find(run), std::string::npos) << "leaks " << run;
    }
  }
}

}  // namespace
