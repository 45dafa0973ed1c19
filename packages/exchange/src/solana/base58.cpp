/*
 * Converts between bytes and Base58 by long arithmetic: each input digit multiplies the number so
 * far by the input base and adds itself, and carries ripple through output digits held least
 * significant first. Leading zeros have no weight in that arithmetic, so both directions count
 * them apart and put them back in front.
 */
#include "exchange/solana/base58.hpp"

#include <array>

namespace exchange::solana {

namespace {

constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::array<int8_t, 256> kValues = [] {
  std::array<int8_t, 256> v{};
  v.fill(-1);
  for (int i = 0; i < 58; ++i) v[uint8_t(kAlphabet[i])] = int8_t(i);
  return v;
}();

}  // namespace

std::string base58Encode(ByteView bytes) {
  size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // Base-58 digits of the rest, least significant first; log(256)/log(58) < 1.37.
  std::vector<uint8_t> digits;
  digits.reserve((bytes.size() - zeros) * 137 / 100 + 1);
  for (size_t i = zeros; i < bytes.size(); ++i) {
    uint32_t carry = bytes[i];
    // For the single byte 0x61 (97) the list is still empty, so the loop below pushes 39 and then
    // 1; read backwards they give "2g".
    for (auto& d : digits) {
      carry += uint32_t(d) << 8;
      d = uint8_t(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(uint8_t(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out += kAlphabet[*it];
  return out;
}

std::optional<Bytes> base58Decode(std::string_view text) {
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  // Bytes of the rest, least significant first.
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size());
  for (size_t i = ones; i < text.size(); ++i) {
    // The cast keeps bytes above 0x7f from becoming negative indexes where char is signed.
    int v = kValues[uint8_t(text[i])];
    if (v < 0) return std::nullopt;
    uint32_t carry = uint32_t(v);
    for (auto& b : bytes) {
      carry += uint32_t(b) * 58;
      b = uint8_t(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(uint8_t(carry & 0xff));
      carry >>= 8;
    }
  }
  Bytes out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

}  // namespace exchange::solana
