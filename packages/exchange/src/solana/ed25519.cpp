/*
 * Wraps libsodium's Ed25519 calls in types that hold keys of the right size. A key pair can be
 * made only through fromSeed, which fromSecretKey also uses, so the library is initialised before
 * a Keypair exists and sign needs no check of its own. verify needs no key pair and therefore
 * checks for itself.
 */
#include "exchange/solana/ed25519.hpp"

#include <cstring>

#include <sodium.h>

#include "exchange/solana/base58.hpp"

namespace exchange::solana {

namespace {

// sodium_init is idempotent and thread-safe; a failure leaves the library unusable, which no
// caller could recover from.
bool sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::optional<PublicKey> PublicKey::fromBytes(ByteView bytes) {
  if (bytes.size() != kPublicKeySize) return std::nullopt;
  PublicKey k;
  std::memcpy(k.bytes.data(), bytes.data(), kPublicKeySize);
  return k;
}

std::optional<PublicKey> PublicKey::fromBase58(std::string_view text) {
  auto bytes = base58Decode(text);
  if (!bytes) return std::nullopt;
  return fromBytes(*bytes);
}

std::string PublicKey::toBase58() const { return base58Encode(bytes); }

std::optional<Keypair> Keypair::fromSeed(ByteView seed) {
  if (seed.size() != kSeedSize || !sodiumReady()) return std::nullopt;
  Keypair k;
  // libsodium writes the seed followed by the public key into secret_, the same 64-byte layout
  // that fromSecretKey reads.
  crypto_sign_seed_keypair(k.public_.bytes.data(), k.secret_.data(), seed.data());
  return k;
}

std::optional<Keypair> Keypair::fromSecretKey(ByteView secret) {
  if (secret.size() != kSecretKeySize) return std::nullopt;
  auto k = fromSeed(secret.first(kSeedSize));
  if (!k) return std::nullopt;
  // The public half is derived again from the seed and compared, so a damaged or mismatched export
  // is refused before it can sign.
  if (sodium_memcmp(k->public_.bytes.data(), secret.data() + kSeedSize, kPublicKeySize) != 0) return std::nullopt;
  return k;
}

Keypair::Keypair(const Keypair& other) = default;
Keypair& Keypair::operator=(const Keypair& other) = default;
// sodium_memzero is used because a plain memset just before destruction may be optimised away.
// Each copy wipes its own bytes.
Keypair::~Keypair() { sodium_memzero(secret_.data(), secret_.size()); }

Signature Keypair::sign(ByteView message) const {
  Signature sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

bool verify(const PublicKey& key, ByteView message, const Signature& signature) {
  if (!sodiumReady()) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.bytes.data()) == 0;
}

}  // namespace exchange::solana
