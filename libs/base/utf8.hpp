#pragma once
// UTF-8 helpers that never cut inside a sequence. Counts are Unicode scalar values.

#include <cstddef>
#include <string>
#include <string_view>

namespace base::utf8 {

// One decoded sequence: its code point and length in bytes. An invalid sequence has ok=false, the
// length of its maximal invalid subpart (WHATWG decoder rules) and U+FFFD as its code point.
struct Decoded {
  char32_t cp;
  size_t len;
  bool ok;
};
// Decodes the sequence at s[i]. Requires: i < s.size().
Decoded decode(std::string_view s, size_t i);
// Decodes the sequence at s[i] and moves i past it. Requires: i < s.size().
char32_t next(std::string_view s, size_t& i);
// Start of the last sequence of s[0, end): at most 3 continuation bytes back. Requires: end > 0.
size_t previous(std::string_view s, size_t end);
// White space as JavaScript's trim and \s see it (ASCII and Unicode space separators, line and
// paragraph separators, U+FEFF).
bool is_js_space(char32_t c);
// The Unicode White_Space property (U+0085 included, U+FEFF not).
bool is_white_space(char32_t c);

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
// Trims JavaScript white space (is_js_space) at both ends, as String.prototype.trim does.
std::string_view trim(std::string_view s);
// Encodes one code point.
void append(std::string& out, char32_t cp);

}  // namespace base::utf8
