#pragma once
// Reads the configured wallet key, in the forms wallets export it: a JSON array of byte values,
// hex (optionally after "0x"), Base58 or Base64; 32 bytes are an Ed25519 seed, 64 bytes a secret
// key whose second half must be the public key of the first. No text produced here names any
// part of the key: failures list the formats tried and their byte counts only.

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "exchange/solana/ed25519.hpp"

namespace exchange::solana {

struct WalletKey {
  Keypair keypair;
  // Set when the key was a 32-byte seed: the name of the format it came in ("hex string", ...).
  std::string seedFormat;
};

// Fails (InvalidInput) with the lines "Invalid private key format.", "Supported formats: JSON
// array, hex (0x...), Base58, Base64.", "Solana keys must be 64 bytes (or 32-byte seed).",
// "Attempted formats:" and one "  - <format> (<n> bytes): <failure>" per decoded candidate.
base::Result<WalletKey> readWalletKey(std::string_view text);

}  // namespace exchange::solana
