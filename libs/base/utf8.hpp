#pragma once
// UTF-8 helpers that never cut inside a sequence. Counts are Unicode scalar values.

#include <cstddef>
#include <string>
#include <string_view>

namespace base::utf8 {

// Number of code points; invalid bytes count one each.
size_t length(std::string_view s);
// Number of UTF-16 code units, as JavaScript's String length counts: a character outside the
// Basic Multilingual Plane counts 2; invalid bytes count one each.
size_t utf16_length(std::string_view s);
// The first n code points of s.
std::string_view truncate(std::string_view s, size_t n);
// Replaces every invalid sequence with U+FFFD (as a whole-input decoder would).
std::string sanitize(std::string_view s);
// True when s is well-formed UTF-8.
bool valid(std::string_view s);
// Length of the longest prefix of s that ends on a sequence boundary, for stream-wise decoding:
// an incomplete sequence at the end is held back (at most 3 bytes).
size_t complete_prefix(std::string_view s);
// Trims ASCII and Unicode white space at both ends, as JavaScript's String.prototype.trim does.
std::string_view trim(std::string_view s);
// Encodes one code point.
void append(std::string& out, char32_t cp);

}  // namespace base::utf8
