/*
 * Turns wire bytes into a checked transaction and back. `Transaction::parse` walks the input once
 * with a `Reader`, fills the message, applies the header and index rules, and keeps a copy of the
 * raw message bytes. `sign` and `serialize` work from that copy and never re-encode the parsed
 * fields, so changing the parsed message would not change what is sent. Both rely on the counts
 * that `parse` has already checked.
 */
#include "exchange/solana/transaction.hpp"

#include <cstring>

#include <fmt/format.h>

namespace exchange::solana {

namespace {

// Reads the wire bytes front to back; the first failure sticks and names what was being read.
class Reader {
 public:
  // Keeps a view only, so the input must outlive the reader.
  explicit Reader(ByteView data) : data_(data) {}

  bool failed() const { return error_.has_value(); }
  const std::string& error() const { return *error_; }
  size_t offset() const { return pos_; }
  bool atEnd() const { return pos_ == data_.size(); }

  void fail(std::string what) {
    if (!error_) error_ = std::move(what);
  }

  // After a failure every read returns zero or an empty view and moves nothing, so callers can
  // read several fields in a row and test `failed()` once.
  uint8_t byte(const char* what) {
    if (failed()) return 0;
    if (pos_ >= data_.size()) {
      fail(fmt::format("truncated at {}", what));
      return 0;
    }
    return data_[pos_++];
  }

  ByteView take(size_t n, const char* what) {
    if (failed()) return {};
    // `pos_` never passes the end, so this subtraction cannot wrap, whereas `pos_ + n` could for a
    // huge `n`.
    if (data_.size() - pos_ < n) {
      fail(fmt::format("truncated at {}", what));
      return {};
    }
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  // Moves on only by the bytes the length itself used. Each decoding fault becomes its own
  // message, naming the field being read.
  uint16_t compactU16(const char* what) {
    if (failed()) return 0;
    auto r = decodeCompactU16(data_.subspan(pos_));
    if (auto* v = std::get_if<CompactU16>(&r)) {
      pos_ += v->size;
      return v->value;
    }
    switch (std::get<CompactU16Fault>(r)) {
      case CompactU16Fault::Truncated:
        fail(fmt::format("truncated at {}", what));
        break;
      case CompactU16Fault::Overflow:
        fail(fmt::format("length of {} overflows 16 bits", what));
        break;
      case CompactU16Fault::NotShortest:
        fail(fmt::format("length of {} is not in its shortest form", what));
        break;
    }
    return 0;
  }

  PublicKey key(const char* what) {
    PublicKey k;
    auto b = take(kPublicKeySize, what);
    if (!failed()) std::memcpy(k.bytes.data(), b.data(), kPublicKeySize);
    return k;
  }

  // A bad length gives n = 0 and a sticky failure, so the result is then an empty array.
  Bytes byteArray(const char* what) {
    uint16_t n = compactU16(what);
    auto b = take(n, what);
    return Bytes(b.begin(), b.end());
  }

 private:
  ByteView data_;
  size_t pos_ = 0;
  std::optional<std::string> error_;
};

constexpr uint8_t kVersionPrefix = 0x80;

void readMessage(Reader& r, Message& m) {
  uint8_t first = r.byte("message header");
  if (r.failed()) return;
  // The top bit tells the two layouts apart. 0x80 is version 0 and the signer count follows in the
  // next byte; 0x81 is version 1 and refused; 0x01 is a legacy message whose first byte already is
  // the signer count.
  if (first & kVersionPrefix) {
    m.version = uint8_t(first & 0x7f);
    if (*m.version != 0) return r.fail(fmt::format("unsupported message version {}", *m.version));
    m.header.numRequiredSignatures = r.byte("message header");
  } else {
    m.header.numRequiredSignatures = first;
  }
  m.header.numReadonlySignedAccounts = r.byte("message header");
  m.header.numReadonlyUnsignedAccounts = r.byte("message header");

  uint16_t keys = r.compactU16("account keys");
  // Stopping at the first failure keeps a large count over a short input from filling the list
  // with blank keys.
  for (uint16_t i = 0; i < keys && !r.failed(); ++i) m.accountKeys.push_back(r.key("account keys"));
  auto hash = r.take(32, "recent blockhash");
  if (!r.failed()) std::memcpy(m.recentBlockhash.data(), hash.data(), 32);

  uint16_t count = r.compactU16("instructions");
  for (uint16_t i = 0; i < count && !r.failed(); ++i) {
    CompiledInstruction ix;
    ix.programIdIndex = r.byte("instruction");
    ix.accountIndexes = r.byteArray("instruction accounts");
    ix.data = r.byteArray("instruction data");
    m.instructions.push_back(std::move(ix));
  }
  if (m.version) {
    uint16_t lookups = r.compactU16("address table lookups");
    for (uint16_t i = 0; i < lookups && !r.failed(); ++i) {
      AddressTableLookup l;
      l.accountKey = r.key("address table lookup");
      l.writableIndexes = r.byteArray("address table lookup");
      l.readonlyIndexes = r.byteArray("address table lookup");
      m.addressTableLookups.push_back(std::move(l));
    }
  }
}

// The header and index rules the runtime checks before it looks at a message.
std::optional<std::string> checkMessage(const Message& m) {
  const auto& h = m.header;
  size_t statics = m.accountKeys.size();
  // Read-only signers are the last of the signers, so at least one signer must be left over for
  // slot 0 to be writable. One signer with one read-only signer is refused.
  if (h.numRequiredSignatures == 0 || h.numReadonlySignedAccounts >= h.numRequiredSignatures)
    return "the fee payer must be a writable signer";
  // Signers and read-only non-signers are separate groups of the static keys: 1 signer plus 4
  // read-only accounts does not fit in 4 keys.
  if (size_t(h.numRequiredSignatures) + h.numReadonlyUnsignedAccounts > statics)
    return "the header counts more accounts than the message has";
  size_t total = statics;
  for (const auto& l : m.addressTableLookups) {
    if (l.writableIndexes.empty() && l.readonlyIndexes.empty()) return "an address table lookup loads no account";
    // Loaded accounts are numbered after the static keys. With 4 static keys and a lookup of one
    // writable and one read-only account, total is 6 and indexes 0 to 5 are valid.
    total += l.writableIndexes.size() + l.readonlyIndexes.size();
  }
  // Account indexes are single bytes, so 256 accounts is the most they can reach.
  if (total > 256) return "more than 256 accounts";
  for (const auto& ix : m.instructions) {
    // Programs are never loaded from a table, and the fee payer is never a program.
    if (ix.programIdIndex == 0 || ix.programIdIndex >= statics) return "an instruction's program index is out of range";
    for (uint8_t a : ix.accountIndexes)
      if (a >= total) return "an instruction's account index is out of range";
  }
  return std::nullopt;
}

base::Unexpected invalid(const std::string& reason) {
  return base::fail(fmt::format("Invalid Solana transaction: {}", reason), base::Errc::InvalidInput);
}

}  // namespace

void appendCompactU16(Bytes& out, uint16_t value) {
  uint32_t v = value;
  // Runs at least once so that 0 still gives one byte. For 0x80 the first round writes 0x80 (low
  // bits zero, more to come) and the second writes 0x01.
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(b);
  } while (v);
}

// Up to three bytes; the third may carry only the top two bits, and only the shortest form is
// accepted, as the runtime's own decoder demands.
std::variant<CompactU16, CompactU16Fault> decodeCompactU16(ByteView data) {
  uint32_t value = 0;
  for (size_t i = 0; i < 3; ++i) {
    if (i >= data.size()) return CompactU16Fault::Truncated;
    uint8_t b = data[i];
    // Two bytes give 14 bits, leaving room for two more. This also refuses a continuation bit in
    // the third byte.
    if (i == 2 && b > 0x03) return CompactU16Fault::Overflow;
    value |= uint32_t(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) {
      // A zero last byte adds nothing, so a shorter form exists: 0x80 0x00 would be 0 again. A
      // lone 0x00 is the proper form of 0 and passes.
      if (i > 0 && b == 0) return CompactU16Fault::NotShortest;
      return CompactU16{uint16_t(value), i + 1};
    }
  }
  return CompactU16Fault::Overflow;
}

base::Result<Transaction> Transaction::parse(ByteView wire) {
  Reader r(wire);
  Transaction tx;
  uint16_t sigs = r.compactU16("signatures");
  for (uint16_t i = 0; i < sigs && !r.failed(); ++i) {
    auto b = r.take(kSignatureSize, "signatures");
    if (r.failed()) break;
    Signature s;
    std::memcpy(s.data(), b.data(), kSignatureSize);
    tx.signatures_.push_back(s);
  }
  // The message runs from here to the end of the input, which is the range copied below once
  // trailing bytes are ruled out.
  size_t messageStart = r.offset();
  readMessage(r, tx.message_);
  if (r.failed()) return invalid(r.error());
  if (!r.atEnd()) return invalid("bytes after the message");
  if (auto bad = checkMessage(tx.message_)) return invalid(*bad);
  if (tx.signatures_.size() != tx.message_.header.numRequiredSignatures)
    return invalid(fmt::format("{} signatures for {} required signers", tx.signatures_.size(),
                               tx.message_.header.numRequiredSignatures));
  tx.messageBytes_.assign(wire.begin() + messageStart, wire.end());
  return tx;
}

base::Status Transaction::sign(const Keypair& key) {
  const auto& keys = message_.accountKeys;
  // Signers come first among the keys, and signature i belongs to key i. `parse` has made sure
  // that both lists are long enough for this count.
  for (size_t i = 0; i < message_.header.numRequiredSignatures; ++i) {
    if (keys[i] == key.publicKey()) {
      signatures_[i] = key.sign(messageBytes_);
      return {};
    }
  }
  return base::fail(
      fmt::format("the wallet {} is not a required signer of the transaction", key.publicKey().toBase58()),
      base::Errc::InvalidInput);
}

Bytes Transaction::serialize() const {
  Bytes out;
  // Three bytes is the longest a compact-u16 can be.
  out.reserve(3 + signatures_.size() * kSignatureSize + messageBytes_.size());
  appendCompactU16(out, uint16_t(signatures_.size()));
  for (const auto& s : signatures_) out.insert(out.end(), s.begin(), s.end());
  out.insert(out.end(), messageBytes_.begin(), messageBytes_.end());
  return out;
}

}  // namespace exchange::solana
