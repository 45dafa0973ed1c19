#pragma once
// Base64 with the standard alphabet (RFC 4648 section 4): the clipboard sequence, wallet keys and
// the transactions a Solana peer sends all use it.

#include <optional>
#include <string>
#include <string_view>

namespace base {

// Padded output.
std::string base64_encode(std::string_view data);

// The bytes of `text`, or none when it is not Base64: a character outside the alphabet, padding
// anywhere but at the end, or a length that no encoding has. Padding may be left out.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace base
