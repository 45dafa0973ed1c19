/*
 * Tests key derivation, signing and verification against fixed vectors, then the size and
 * consistency checks on imported keys and on public key text. Ed25519 signatures are
 * deterministic, so the expected signature can be compared byte for byte. A second implementation
 * verifies the same signatures, which ties the code under test to the one the test fakes rely on.
 */
#include "exchange/solana/ed25519.hpp"

#include <gtest/gtest.h>

#include "support/fake_jupiter.hpp"
#include "support/solana_tx.hpp"

namespace {

using namespace exchange::solana;

// Turns the hex text of the vectors into the byte type that the key functions take.
Bytes hex(std::string_view h) { return exchange::solana::toBytes(support::fromHex(h)); }

// RFC 8032 section 7.1, tests 1 to 3.
TEST(Ed25519, MatchesTheRfc8032Vectors) {
  struct Case {
    std::string seed, publicKey, message, signature;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
       "4655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302ae"
       "eb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28"
       "dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    auto k = Keypair::fromSeed(hex(c.seed));
    ASSERT_TRUE(k);
    EXPECT_EQ(Bytes(k->publicKey().bytes.begin(), k->publicKey().bytes.end()), hex(c.publicKey));
    Signature sig = k->sign(hex(c.message));
    EXPECT_EQ(Bytes(sig.begin(), sig.end()), hex(c.signature));
    EXPECT_TRUE(verify(k->publicKey(), hex(c.message), sig));
    // The fakes check signatures with OpenSSL; both must agree.
    support::Key32 pk;
    std::copy(k->publicKey().bytes.begin(), k->publicKey().bytes.end(), pk.begin());
    EXPECT_TRUE(support::opensslVerifyEd25519(pk, toText(hex(c.message)), toText(sig)));
    // One flipped bit must be enough to make the signature fail; without this, a verify that
    // accepted everything would pass the test.
    sig[5] ^= 1;
    EXPECT_FALSE(verify(k->publicKey(), hex(c.message), sig));
  }
}

TEST(Ed25519, SecretKeyMustCarryItsOwnPublicKey) {
  Bytes secret =
      hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"
          "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto k = Keypair::fromSecretKey(secret);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->publicKey().toBase58(), "FVen3X669xLzsi6N2V91DoiyzHzg1uAgqiT8jZ9nS96Z");
  // Index 40 lies in the second half (32 to 63), so the seed stays intact and only the stored
  // public key is wrong. This reaches the comparison in fromSecretKey and not its length check.
  secret[40] ^= 1;
  EXPECT_FALSE(Keypair::fromSecretKey(secret));
  EXPECT_FALSE(Keypair::fromSecretKey(Bytes(63, 1)));
  EXPECT_FALSE(Keypair::fromSeed(Bytes(31, 1)));
}

TEST(Ed25519, PublicKeyTextIsBase58OfExactly32Bytes) {
  auto sol = PublicKey::fromBase58("So11111111111111111111111111111111111111112");
  ASSERT_TRUE(sol);
  EXPECT_EQ(sol->toBase58(), "So11111111111111111111111111111111111111112");
  const std::string text = "So11111111111111111111111111111111111111112";
  // A leading "1" stands for a whole zero byte, but this text starts with "S", so dropping or
  // adding a character changes the size of the number itself.
  EXPECT_FALSE(PublicKey::fromBase58(text.substr(1)));            // 31 bytes
  EXPECT_FALSE(PublicKey::fromBase58(text + "2"));                // 33 bytes
  EXPECT_FALSE(PublicKey::fromBase58(text.substr(0, 42) + "0"));  // not Base58
}

}  // namespace
