/*
 * Converts between bytes and Base64 text, three bytes to four characters, using one alphabet
 * string and a reverse table built from it at compile time. Decoding strips the padding first, so
 * an '=' left in the body is refused like a character outside the alphabet.
 */
#include "base/base64.hpp"

#include <array>
#include <cstdint>

namespace base {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> kValues = [] {
  std::array<int8_t, 256> v{};
  v.fill(-1);
  for (int i = 0; i < 64; ++i) v[uint8_t(kAlphabet[i])] = int8_t(i);
  return v;
}();

}  // namespace

std::string base64_encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Going through uint8_t keeps a byte of 0x80 or above from sign-extending where char is
    // signed, which would set bits outside its place.
    uint32_t v = uint32_t(uint8_t(data[i])) << 16 | uint32_t(uint8_t(data[i + 1])) << 8 | uint8_t(data[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(data[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  size_t end = text.size();
  if (end % 4 == 0 && end > 0) {
    // At most two padding characters, and only as the last of a full group.
    if (text[end - 1] == '=') --end;
    if (text[end - 1] == '=') --end;
  }
  std::string_view body = text.substr(0, end);
  // A single character left over carries six bits, too few for a byte.
  if (body.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(body.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    int8_t v = kValues[uint8_t(c)];
    if (v < 0) return std::nullopt;
    // Old bits simply shift off the top, as only the low ones are read. For "Zg" the values 25 and
    // 32 give 1632 in 12 bits; shifting right by 4 leaves 102, 'f'.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace base
