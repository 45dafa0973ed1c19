#pragma once
// Solana transactions in their wire format, legacy and version 0 (with address-table lookups):
// a compact array of signatures, then the message. Parsing keeps the message bytes exactly as
// received, because the signatures cover those bytes and a peer may already have signed them;
// signing writes only our signature slot and re-sends everything else unchanged.
//
// Wire format: compact-u16 lengths (7 bits per byte, least significant first, at most 3 bytes,
// shortest form only); message = [0x80 | version] (absent for legacy), header (3 bytes), account
// keys, recent blockhash (32 bytes), instructions, and for v0 the address-table lookups.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "exchange/solana/bytes.hpp"
#include "exchange/solana/ed25519.hpp"

namespace exchange::solana {

struct MessageHeader {
  uint8_t numRequiredSignatures = 0;
  uint8_t numReadonlySignedAccounts = 0;
  uint8_t numReadonlyUnsignedAccounts = 0;
};

struct CompiledInstruction {
  uint8_t programIdIndex = 0;
  Bytes accountIndexes;
  Bytes data;
};

struct AddressTableLookup {
  PublicKey accountKey;
  Bytes writableIndexes;
  Bytes readonlyIndexes;
};

struct Message {
  std::optional<uint8_t> version;  // none for a legacy message
  MessageHeader header;
  std::vector<PublicKey> accountKeys;  // the static keys; signers first, fee payer at 0
  std::array<uint8_t, 32> recentBlockhash{};
  std::vector<CompiledInstruction> instructions;
  std::vector<AddressTableLookup> addressTableLookups;  // v0 only

  const PublicKey& feePayer() const { return accountKeys.front(); }
};

// Shortest compact-u16 form of `value`.
void appendCompactU16(Bytes& out, uint16_t value);

struct CompactU16 {
  uint16_t value = 0;
  size_t size = 0;  // bytes read
};
enum class CompactU16Fault { Truncated, Overflow, NotShortest };
// The compact-u16 at the start of `data`, or why there is none.
std::variant<CompactU16, CompactU16Fault> decodeCompactU16(ByteView data);

class Transaction {
 public:
  // Fails (InvalidInput) with "Invalid Solana transaction: <reason>" on anything a validator
  // would refuse to read: truncation, trailing bytes, a long or oversized length, an unknown
  // version, a signature count other than the required signers', inconsistent header counts, an
  // index past the accounts, an empty lookup or a program loaded from a lookup table.
  static base::Result<Transaction> parse(ByteView wire);

  const Message& message() const { return message_; }
  const Bytes& messageBytes() const { return messageBytes_; }
  const std::vector<Signature>& signatures() const { return signatures_; }

  // Signs the message bytes with `key` and stores the signature in the slot of `key` among the
  // required signers; fails (InvalidInput) when `key` is not a required signer.
  base::Status sign(const Keypair& key);
  // The wire form: the signatures, then the message bytes as received.
  Bytes serialize() const;

 private:
  std::vector<Signature> signatures_;
  Message message_;
  Bytes messageBytes_;
};

}  // namespace exchange::solana
