#pragma once
// Ed25519 key pairs and signatures (RFC 8032) through libsodium: the wallet's key pair that signs
// the transactions the aggregator hands out. The secret half never leaves a `Keypair`: there is
// no accessor, no text form, and it is wiped when the key pair goes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "exchange/solana/bytes.hpp"

namespace exchange::solana {

inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSeedSize = 32;
inline constexpr size_t kSecretKeySize = 64;  // seed, then public key
inline constexpr size_t kSignatureSize = 64;

using Signature = std::array<uint8_t, kSignatureSize>;

struct PublicKey {
  std::array<uint8_t, kPublicKeySize> bytes{};

  // None unless `text` is Base58 of exactly 32 bytes.
  static std::optional<PublicKey> fromBase58(std::string_view text);
  static std::optional<PublicKey> fromBytes(ByteView bytes);
  std::string toBase58() const;
  friend bool operator==(const PublicKey&, const PublicKey&) = default;
};

class Keypair {
 public:
  // Any 32 bytes are a seed.
  static std::optional<Keypair> fromSeed(ByteView seed);
  // 64 bytes whose second half is the public key of the first; none otherwise.
  static std::optional<Keypair> fromSecretKey(ByteView secret);

  Keypair(const Keypair&);
  Keypair& operator=(const Keypair&);
  ~Keypair();

  const PublicKey& publicKey() const { return public_; }
  Signature sign(ByteView message) const;

 private:
  Keypair() = default;
  std::array<uint8_t, kSecretKeySize> secret_{};
  PublicKey public_;
};

bool verify(const PublicKey& key, ByteView message, const Signature& signature);

}  // namespace exchange::solana
