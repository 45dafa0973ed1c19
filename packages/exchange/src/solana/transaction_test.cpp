/*
 * Checks the compact length codec and the transaction parser, signer and serializer against wire
 * bytes made by separate support builders. Most tests start from a `TxLayout`, change a field or
 * two, build the bytes and parse them, so a failure can be traced to that one change. Signatures
 * are verified with OpenSSL instead of the code under test. The refusal tests match the full error
 * text, apart from the truncation test, which matches its prefix and code.
 */
#include "exchange/solana/transaction.hpp"

#include <gtest/gtest.h>

#include "support/fake_jupiter.hpp"
#include "support/solana_tx.hpp"

namespace {

using namespace exchange::solana;
using support::key32;
using support::TxLayout;

// The same fill byte always gives the same key pair, so separate calls can be compared with each
// other.
Keypair testKey(uint8_t fill = 7) { return *Keypair::fromSeed(Bytes(32, fill)); }

// The layout builders take plain 32-byte arrays; `pk` goes the other way.
support::Key32 raw(const PublicKey& k) {
  support::Key32 out;
  std::copy(k.bytes.begin(), k.bytes.end(), out.begin());
  return out;
}

PublicKey pk(const support::Key32& k) { return *PublicKey::fromBytes(k); }

TEST(CompactU16, DecodesShortestFormsAndRefusesTheRest) {
  struct Case {
    Bytes bytes;
    std::optional<uint16_t> value;  // none: refused
    size_t size = 0;
  };
  const Case cases[] = {
      {{0x00}, 0, 1},
      {{0x7f}, 0x7f, 1},
      {{0x80, 0x01}, 0x80, 2},
      {{0xff, 0x7f}, 0x3fff, 2},
      {{0x80, 0x80, 0x01}, 0x4000, 3},
      {{0xff, 0xff, 0x03}, 0xffff, 3},
      {{0x05, 0xaa}, 5, 1},          // only the length's own bytes are read
      {{0x80, 0x00}, std::nullopt},  // a zero last byte: not the shortest form
      {{0x80, 0x80, 0x00}, std::nullopt},
      {{0xff, 0xff, 0x04}, std::nullopt},  // past 16 bits
      {{0x80, 0x80, 0x80}, std::nullopt},
      {{0x80}, std::nullopt},  // cut short
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    auto r = decodeCompactU16(c.bytes);
    // Refused inputs are only required to give some fault; which fault it is stays unchecked here.
    if (!c.value) {
      EXPECT_TRUE(std::holds_alternative<CompactU16Fault>(r));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<CompactU16>(r));
    EXPECT_EQ(std::get<CompactU16>(r).value, *c.value);
    EXPECT_EQ(std::get<CompactU16>(r).size, c.size);
    // Encoding the value must give back the bytes that were read. Cutting at `size` drops trailing
    // data, so {0x05, 0xaa} is compared as {0x05}.
    Bytes encoded;
    appendCompactU16(encoded, *c.value);
    EXPECT_EQ(encoded, Bytes(c.bytes.begin(), c.bytes.begin() + c.size));
  }
}

TEST(Transaction, ParsesAVersionedMessageWithLookups) {
  auto payer = raw(testKey().publicKey());
  TxLayout layout = TxLayout::swapFor(payer);
  std::string wire = support::buildTransaction(layout);
  auto tx = Transaction::parse(toBytes(wire));
  ASSERT_TRUE(tx.ok()) << tx.error().message();
  const Message& m = tx->message();
  EXPECT_EQ(m.version, std::optional<uint8_t>(0));
  EXPECT_EQ(m.header.numRequiredSignatures, 1);
  EXPECT_EQ(m.header.numReadonlySignedAccounts, 0);
  EXPECT_EQ(m.header.numReadonlyUnsignedAccounts, 2);
  ASSERT_EQ(m.accountKeys.size(), 4u);
  EXPECT_EQ(m.feePayer(), testKey().publicKey());
  EXPECT_EQ(m.accountKeys[3], pk(key32(0x33)));
  EXPECT_EQ(m.recentBlockhash, key32(0xbb));
  ASSERT_EQ(m.instructions.size(), 2u);
  EXPECT_EQ(m.instructions[1].programIdIndex, 3);
  // With four static keys, indexes 4 and 5 point at loaded accounts: 4 is the writable one (table
  // entry 7) and 5 the read-only one (entry 9).
  EXPECT_EQ(m.instructions[1].accountIndexes, (Bytes{0, 1, 4, 5}));
  EXPECT_EQ(toText(m.instructions[1].data), "route");
  ASSERT_EQ(m.addressTableLookups.size(), 1u);
  EXPECT_EQ(m.addressTableLookups[0].accountKey, pk(key32(0x44)));
  EXPECT_EQ(m.addressTableLookups[0].writableIndexes, Bytes{7});
  EXPECT_EQ(m.addressTableLookups[0].readonlyIndexes, Bytes{9});
  // The kept message bytes must equal the builder's output, and serializing without signing must
  // reproduce the whole input, signatures included.
  EXPECT_EQ(toText(tx->messageBytes()), support::buildMessage(layout));
  EXPECT_EQ(toText(tx->serialize()), wire);
}

TEST(Transaction, ParsesALegacyMessage) {
  TxLayout layout;
  layout.versioned = false;
  // Two signers with one of them read-only still leaves the fee payer writable, so the header
  // passes the parser's rules.
  layout.requiredSignatures = 2;
  layout.readonlySigned = 1;
  layout.readonlyUnsigned = 1;
  layout.keys = {key32(1), key32(2), key32(3), key32(4)};
  layout.instructions = {{3, {0, 1, 2}, "x"}};
  auto tx = Transaction::parse(toBytes(support::buildTransaction(layout)));
  ASSERT_TRUE(tx.ok()) << tx.error().message();
  EXPECT_FALSE(tx->message().version.has_value());
  EXPECT_EQ(tx->signatures().size(), 2u);
  EXPECT_TRUE(tx->message().addressTableLookups.empty());
  EXPECT_EQ(toText(tx->messageBytes()), support::buildMessage(layout));
}

// Every prefix of a valid transaction is cut short somewhere and must be refused, never read
// past its end.
TEST(Transaction, RefusesEveryTruncation) {
  std::string wire = support::buildTransaction(TxLayout::swapFor(key32(9)));
  // Starts with empty input, which already fails at the signature count, and stops one byte short
  // of the full wire, which is valid.
  for (size_t n = 0; n < wire.size(); ++n) {
    SCOPED_TRACE(n);
    auto tx = Transaction::parse(toBytes(wire.substr(0, n)));
    ASSERT_FALSE(tx.ok());
    EXPECT_EQ(tx.error().code(), base::Errc::InvalidInput);
    // Searching from position 0 backwards matches only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(tx.error().message().rfind("Invalid Solana transaction: ", 0), 0u) << tx.error().message();
  }
}

TEST(Transaction, RefusesWhatAValidatorWouldNotRead) {
  struct Case {
    const char* name;
    // Applied to a fresh valid layout, so each case breaks only what its edit changes.
    std::function<void(TxLayout&)> edit;
    std::string extra;  // bytes appended after the transaction
    const char* reason;
  };
  const Case cases[] = {
      {"version 1", [](TxLayout&) {}, "", nullptr},
      {"bytes after the message", [](TxLayout&) {}, "\x01", "bytes after the message"},
      {"fewer signatures than signers",
       [](TxLayout& t) {
         // The header stays consistent, since 2 signers plus 2 read-only accounts fit the 4 static
         // keys. Parsing therefore gets as far as comparing the signature count.
         t.signatures = {std::string(64, '\0')};
         t.requiredSignatures = 2;
       },
       "", "1 signatures for 2 required signers"},
      {"no signer",
       [](TxLayout& t) {
         // Dropping the signatures as well keeps both counts at zero, so the fee-payer rule is the
         // one that refuses it.
         t.requiredSignatures = 0;
         t.signatures = {};
       },
       "", "the fee payer must be a writable signer"},
      {"read-only fee payer", [](TxLayout& t) { t.readonlySigned = 1; }, "", "the fee payer must be a writable signer"},
      {"header counts too many", [](TxLayout& t) { t.readonlyUnsigned = 4; }, "",
       "the header counts more accounts than the message has"},
      {"program is the fee payer", [](TxLayout& t) { t.instructions[0].program = 0; }, "",
       "an instruction's program index is out of range"},
      {"program from a lookup table", [](TxLayout& t) { t.instructions[0].program = 4; }, "",
       "an instruction's program index is out of range"},
      {"account past the lookups", [](TxLayout& t) { t.instructions[1].accounts.push_back(6); }, "",
       "an instruction's account index is out of range"},
      {"empty lookup",
       [](TxLayout& t) {
         // The valid lookup stays in place; only this added one has no indexes.
         t.lookups.push_back({key32(0x55), {}, {}});
       },
       "", "an address table lookup loads no account"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TxLayout layout = TxLayout::swapFor(key32(9));
    c.edit(layout);
    std::string wire = support::buildTransaction(layout) + c.extra;
    if (std::string(c.name) == "version 1") {
      // Skips the one-byte signature count and the 64-byte signatures, which with one signer gives
      // offset 65. The byte there is the version byte, and 0x81 is the version flag with version
      // 1.
      size_t at = 1 + layout.requiredSignatures * 64;
      wire[at] = char(0x81);
    }
    auto tx = Transaction::parse(toBytes(wire));
    ASSERT_FALSE(tx.ok());
    // A null reason belongs to the version case alone.
    std::string reason = c.reason ? c.reason : "unsupported message version 1";
    EXPECT_EQ(tx.error().message(), "Invalid Solana transaction: " + reason);
  }
}

TEST(Transaction, SigningFillsOnlyOurSlotOverTheMessageAsReceived) {
  Keypair ours = testKey(7);
  TxLayout layout;
  layout.requiredSignatures = 2;
  layout.readonlySigned = 1;
  layout.readonlyUnsigned = 1;
  // Our key is the second signer, so a signer that just wrote slot 0 would overwrite the peer's
  // signature and fail here.
  layout.keys = {key32(0x10), raw(ours.publicKey()), key32(0x30)};
  layout.instructions = {{2, {0, 1}, "pay"}};
  // Not a real signature. Parsing does not verify signatures, so it goes through and is easy to
  // recognise afterwards.
  std::string peer(64, 'P');  // a co-signer's signature already in place
  layout.signatures = {peer, std::string(64, '\0')};
  std::string wire = support::buildTransaction(layout);
  auto tx = Transaction::parse(toBytes(wire));
  ASSERT_TRUE(tx.ok()) << tx.error().message();
  ASSERT_TRUE(tx->sign(ours).ok());

  std::vector<std::string> sigs;
  std::string message;
  ASSERT_TRUE(support::splitTransaction(toText(tx->serialize()), sigs, message));
  EXPECT_EQ(message, support::buildMessage(layout));
  ASSERT_EQ(sigs.size(), 2u);
  EXPECT_EQ(sigs[0], peer);
  // Verified over the message taken from the serialized output, which proves that the bytes sent
  // are the bytes signed.
  EXPECT_TRUE(support::opensslVerifyEd25519(raw(ours.publicKey()), message, sigs[1]));
}

TEST(Transaction, SigningRefusesAKeyThatIsNotARequiredSigner) {
  Keypair ours = testKey(7);
  TxLayout layout = TxLayout::swapFor(key32(0x10));
  // Index 1 lies outside the single required signer, so `sign` must not find the key even though
  // the message contains it.
  layout.keys[1] = raw(ours.publicKey());  // present, but as a plain writable account
  auto tx = Transaction::parse(toBytes(support::buildTransaction(layout)));
  ASSERT_TRUE(tx.ok());
  auto st = tx->sign(ours);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "the wallet " + ours.publicKey().toBase58() + " is not a required signer of the transaction");
  // A refused signing must leave the existing slot as it was.
  EXPECT_EQ(tx->signatures()[0], Signature{});
}

}  // namespace
