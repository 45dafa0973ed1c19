/*
 * Reads a wallet's private key from text in any of four encodings. Every decoder is tried on the
 * trimmed text, and those that succeed become candidates in a fixed order. The first candidate
 * whose length and content make a valid key pair wins. If none does, the error lists why each
 * decoded candidate was turned down.
 */
#include "exchange/solana/wallet_key.hpp"

#include <optional>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "exchange/solana/base58.hpp"

namespace exchange::solana {

namespace {

// Decoded key material, wiped when dropped.
struct Candidate {
  const char* format;
  Bytes bytes;
  Candidate(const char* f, Bytes b) : format(f), bytes(std::move(b)) {}
  // Needed because the destructor suppresses the implicit move. Declaring it also rules out
  // copies, so a growing vector moves the key bytes, and the emptied source has nothing left to
  // wipe.
  Candidate(Candidate&&) = default;
  ~Candidate() {
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
  }
};

std::optional<Bytes> fromJsonArray(std::string_view text) {
  if (text.empty() || text.front() != '[') return std::nullopt;
  // Exceptions are off, so malformed text comes back as a discarded value.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return std::nullopt;
  Bytes out;
  for (const auto& v : j) {
    // A fraction such as 1.0 is refused, and so is any number that does not fit a byte.
    if (!v.is_number_integer()) return std::nullopt;
    auto n = v.get<int64_t>();
    if (n < 0 || n > 255) return std::nullopt;
    out.push_back(uint8_t(n));
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Bytes> fromHex(std::string_view text) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  // 64 digits make a 32-byte seed and 128 a 64-byte key. Both are even, so reading digits in pairs
  // stays in range.
  if (text.size() != 64 && text.size() != 128) return std::nullopt;
  Bytes out;
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(uint8_t(hi << 4 | lo));
  }
  return out;
}

std::optional<Bytes> fromBase58(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return base58Decode(text);
}

std::optional<Bytes> fromBase64(std::string_view text) {
  auto s = base::base64_decode(text);
  if (!s || s->empty()) return std::nullopt;
  Bytes out = toBytes(*s);
  // The decoded string is a second copy of the key, wiped once its bytes are taken.
  sodium_memzero(s->data(), s->size());
  return out;
}

}  // namespace

base::Result<WalletKey> readWalletKey(std::string_view raw) {
  std::string_view text = base::utf8::trim(raw);
  std::vector<Candidate> candidates;
  // One text can pass several decoders: 64 hex digits are also Base64 for 48 bytes. The length
  // check below sorts such readings out.
  if (auto b = fromJsonArray(text)) candidates.emplace_back("JSON array", std::move(*b));
  if (auto b = fromHex(text)) candidates.emplace_back("hex string", std::move(*b));
  if (auto b = fromBase58(text)) candidates.emplace_back("Base58", std::move(*b));
  if (auto b = fromBase64(text)) candidates.emplace_back("Base64", std::move(*b));

  std::vector<std::string> notes;
  for (const auto& c : candidates) {
    if (c.bytes.size() == kSeedSize) {
      if (auto k = Keypair::fromSeed(c.bytes)) return WalletKey{*k, c.format};
    } else if (c.bytes.size() == kSecretKeySize) {
      if (auto k = Keypair::fromSecretKey(c.bytes)) return WalletKey{*k, ""};
      // Notes hold only the format and the byte count, so no key material reaches the error
      // message.
      notes.push_back(
          fmt::format("{} ({} bytes): the second half is not the public key of the first", c.format, c.bytes.size()));
      continue;
    }
    notes.push_back(fmt::format("{} ({} bytes): not 64 bytes or a 32-byte seed", c.format, c.bytes.size()));
  }
  std::string message =
      "Invalid private key format.\nSupported formats: JSON array, hex (0x...), Base58, Base64.\n"
      "Solana keys must be 64 bytes (or 32-byte seed).\nAttempted formats:";
  for (const auto& n : notes) message += "\n  - " + n;
  return base::fail(std::move(message), base::Errc::InvalidInput);
}

}  // namespace exchange::solana
