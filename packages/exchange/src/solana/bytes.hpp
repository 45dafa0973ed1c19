#pragma once
// Byte strings of the Solana layer: keys, signatures and wire-format transactions.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace exchange::solana {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline Bytes toBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string toText(ByteView b) { return std::string(b.begin(), b.end()); }

}  // namespace exchange::solana
