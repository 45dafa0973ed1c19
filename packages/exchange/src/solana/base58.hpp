#pragma once
// Base58 with the Bitcoin alphabet, the text form of Solana public keys, signatures and many
// wallet exports. Each leading zero byte is one leading "1", so the form is one-to-one.

#include <optional>
#include <string>
#include <string_view>

#include "exchange/solana/bytes.hpp"

namespace exchange::solana {

std::string base58Encode(ByteView bytes);

// None when `text` holds a character outside the alphabet. The empty text decodes to no bytes.
std::optional<Bytes> base58Decode(std::string_view text);

}  // namespace exchange::solana
