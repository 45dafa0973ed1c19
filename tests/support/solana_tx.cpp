/*
 * Serializes a TxLayout into Solana wire bytes and splits such bytes again. buildTransaction puts
 * the signature section in front of what buildMessage returns, and each list is preceded by its
 * compactU16 length. Nothing checks that header counts or account indexes agree with the keys, so
 * a test can also describe an inconsistent transaction.
 */
#include "support/solana_tx.hpp"

namespace support {

Key32 key32(uint8_t fill) {
  Key32 k;
  k.fill(fill);
  return k;
}

TxLayout TxLayout::swapFor(const Key32& payer) {
  TxLayout t;
  t.versioned = true;
  t.requiredSignatures = 1;
  t.readonlySigned = 0;
  t.readonlyUnsigned = 2;
  // These four static keys take indexes 0 to 3. Loaded accounts follow, writable before readonly,
  // so table entry 7 becomes account 4 and entry 9 becomes account 5 in the second instruction.
  t.keys = {payer, key32(0x11), key32(0x22) /* compute budget */, key32(0x33) /* swap program */};
  // The explicit length 5 keeps the final zero byte, which a plain C string would lose.
  t.instructions = {{2, {}, std::string("\x02\xc0\x5c\x15\x00", 5)}, {3, {0, 1, 4, 5}, "route"}};
  t.lookups = {{key32(0x44), {7}, {9}}};
  return t;
}

std::string fromHex(std::string_view hex) {
  std::string out;
  // Takes digits in pairs, "0aff" giving two bytes; an odd last digit is dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// Low seven bits go first, and the high bit says another byte follows: 127 is 7f, 300 is ac 02.
std::string compactU16(uint16_t value) {
  std::string out;
  uint32_t v = value;
  for (;;) {
    uint8_t b = v & 0x7f;
    v >>= 7;
    if (v == 0) {
      out += char(b);
      return out;
    }
    out += char(b | 0x80);
  }
}

namespace {
std::string bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }
std::string bytes(const Key32& k) { return std::string(k.begin(), k.end()); }
}  // namespace

std::string buildMessage(const TxLayout& s) {
  std::string m;
  if (s.versioned) m += char(0x80);
  m += char(s.requiredSignatures);
  m += char(s.readonlySigned);
  m += char(s.readonlyUnsigned);
  m += compactU16(uint16_t(s.keys.size()));
  for (const auto& k : s.keys) m += bytes(k);
  m += bytes(s.blockhash);
  m += compactU16(uint16_t(s.instructions.size()));
  for (const auto& ix : s.instructions) {
    m += char(ix.program);
    m += compactU16(uint16_t(ix.accounts.size())) + bytes(ix.accounts);
    m += compactU16(uint16_t(ix.data.size())) + ix.data;
  }
  if (s.versioned) {
    m += compactU16(uint16_t(s.lookups.size()));
    for (const auto& l : s.lookups) {
      m += bytes(l.table);
      m += compactU16(uint16_t(l.writable.size())) + bytes(l.writable);
      m += compactU16(uint16_t(l.readonly.size())) + bytes(l.readonly);
    }
  }
  return m;
}

std::string buildTransaction(const TxLayout& s) {
  std::vector<std::string> sigs = s.signatures;
  if (sigs.empty()) sigs.assign(s.requiredSignatures, std::string(64, '\0'));
  std::string out = compactU16(uint16_t(sigs.size()));
  for (const auto& sig : sigs) out += sig;
  return out + buildMessage(s);
}

bool splitTransaction(const std::string& wire, std::vector<std::string>& signatures, std::string& message) {
  // The count fits one byte for any transaction a test builds (fewer than 128 signers).
  if (wire.empty() || (uint8_t(wire[0]) & 0x80)) return false;
  size_t n = uint8_t(wire[0]);
  // One signature needs at least 65 bytes, and the message then starts at offset 65. The outputs
  // are untouched on failure.
  if (wire.size() < 1 + n * 64) return false;
  signatures.clear();
  for (size_t i = 0; i < n; ++i) signatures.push_back(wire.substr(1 + i * 64, 64));
  message = wire.substr(1 + n * 64);
  return true;
}

}  // namespace support
