#pragma once
// Hand-built Solana transactions for tests, written straight from the wire format (compact-u16
// lengths, header, keys, blockhash, instructions, v0 address-table lookups) with no code of the
// client under test, so a parser or signer fault cannot hide behind a matching builder fault.
// Bytes are held in std::string.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace support {

using Key32 = std::array<uint8_t, 32>;

// A key whose 32 bytes are all `fill` (distinct test accounts).
Key32 key32(uint8_t fill);

struct TxLayout {
  bool versioned = true;  // v0, else legacy
  uint8_t requiredSignatures = 1;
  uint8_t readonlySigned = 0;
  uint8_t readonlyUnsigned = 1;
  std::vector<Key32> keys;
  Key32 blockhash = key32(0xbb);
  struct Instruction {
    uint8_t program = 0;
    std::vector<uint8_t> accounts;
    std::string data;
  };
  std::vector<Instruction> instructions;
  struct Lookup {
    Key32 table;
    std::vector<uint8_t> writable;
    std::vector<uint8_t> readonly;
  };
  std::vector<Lookup> lookups;  // written only for v0
  // One 64-byte signature per entry; empty gives `requiredSignatures` zeroed slots.
  std::vector<std::string> signatures;

  // A v0 swap-like transaction paid by `payer`: a compute-budget instruction and a program call
  // that uses two accounts loaded from an address table.
  static TxLayout swapFor(const Key32& payer);
};

std::string compactU16(uint16_t value);
// The bytes of a hex text (two digits a byte), for vectors written as published.
std::string fromHex(std::string_view hex);
std::string buildMessage(const TxLayout& layout);
std::string buildTransaction(const TxLayout& layout);

// Splits a wire transaction into its signatures and message bytes; false when the signature
// section is cut short.
bool splitTransaction(const std::string& wire, std::vector<std::string>& signatures, std::string& message);

}  // namespace support
