/*
 * Decodes, measures, cuts, repairs and encodes UTF-8. The forward walks share decode_into, which
 * consumes at least one byte even on broken input, so their loops end and agree on what counts as
 * one character. Walking backwards is less certain: previous() only guesses a start from the byte
 * pattern, and trim() decodes there again to confirm it.
 */
#include "base/utf8.hpp"

#include <algorithm>

namespace base::utf8 {
namespace {

// Returns the length of the sequence at s[i] and sets cp; on an invalid sequence returns the
// length of the maximal invalid subpart (WHATWG decoder rules) and sets ok=false.
size_t decode_into(std::string_view s, size_t i, char32_t& cp, bool& ok) {
  auto b = static_cast<unsigned char>(s[i]);
  ok = true;
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  size_t need;
  // Bounds for the second byte only. The cases below narrow them to shut out overlong forms (E0,
  // F0), surrogates (ED) and values above U+10FFFF (F4); the loop widens them again after that
  // byte.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    ok = false;
    return 1;
  }
  size_t j = 1;
  for (; j <= need; ++j) {
    if (i + j >= s.size()) {
      ok = false;
      return j;
    }
    auto c = static_cast<unsigned char>(s[i + j]);
    // The offending byte is not counted, so it gets decoded on its own next: E2 41 gives an
    // invalid length of 1, then 'A'.
    if (c < lo || c > hi) {
      ok = false;
      return j;
    }
    lo = 0x80;
    hi = 0xBF;
    // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (c & 0x3F);
  }
  return j;
}

}  // namespace

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// JavaScript's trim set: the White_Space characters but U+0085, and the byte order mark.
bool is_js_space(char32_t c) { return c == 0xFEFF || (c != 0x85 && is_white_space(c)); }

Decoded decode(std::string_view s, size_t i) {
  char32_t cp;
  bool ok;
  size_t len = decode_into(s, i, cp, ok);
  // After a failure cp may be unset or half built, so it must not be read.
  return {ok ? cp : char32_t{0xFFFD}, len, ok};
}

char32_t next(std::string_view s, size_t& i) {
  auto d = decode(s, i);
  i += d.len;
  return d.cp;
}

size_t previous(std::string_view s, size_t end) {
  size_t k = end - 1;
  while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
  return k;
}

size_t length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    char32_t cp;
    bool ok;
    i += decode_into(s, i, cp, ok);
  }
  return n;
}

size_t utf16_length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    bool ok;
    i += decode_into(s, i, cp, ok);
    // A broken sequence counts 1 because its replacement, U+FFFD, is a single UTF-16 unit.
    n += ok && cp >= 0x10000 ? 2 : 1;
  }
  return n;
}

std::string_view truncate(std::string_view s, size_t n) {
  size_t i = 0;
  // Stops at whichever comes first, so an n beyond the text returns all of it. A broken sequence
  // uses up one of the n.
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    char32_t cp;
    bool ok;
    i += decode_into(s, i, cp, ok);
  }
  return s.substr(0, i);
}

std::string sanitize(std::string_view s) {
  std::string out;
  // Only a first guess: the output can outgrow the input, since one bad byte becomes three.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    bool ok;
    size_t len = decode_into(s, i, cp, ok);
    if (ok) {
      out.append(s.substr(i, len));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += len;
  }
  return out;
}

bool valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    bool ok;
    i += decode_into(s, i, cp, ok);
    if (!ok) return false;
  }
  return true;
}

size_t complete_prefix(std::string_view s) {
  // Look back at most 3 bytes for a lead byte whose sequence runs past the end.
  size_t n = s.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    auto b = static_cast<unsigned char>(s[n - back]);
    // ASCII ends the search: whatever follows it is stray continuation bytes, which more input
    // cannot complete.
    if (b < 0x80) return n;
    if (b >= 0xC0) {
      if (b < 0xC2 || b > 0xF4) return n;  // never a lead byte: invalid, not unfinished
      char32_t cp;
      bool ok;
      // For "x\xF0\x9F" the lead is found at back = 2, decoding fails with len 2, and 1 + 2 == 3,
      // so the result is 1 and both bytes wait for more input.
      size_t len = decode_into(s, n - back, cp, ok);
      // Incomplete only when decoding ran off the end without meeting a bad byte.
      if (!ok && n - back + len == n) return n - back;
      return n;
    }
  }
  // No lead within three bytes: the tail is a finished 4-byte sequence or stray bytes, so nothing
  // is held back.
  return n;
}

std::string_view trim(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    char32_t cp;
    bool ok;
    size_t len = decode_into(s, start, cp, ok);
    if (!ok || !is_js_space(cp)) break;
    start += len;
  }
  size_t end = s.size();
  while (end > start) {
    // Stray continuation bytes at the front could lead previous() back into the part already
    // trimmed; max stops that.
    size_t k = std::max(start, previous(s, end));
    char32_t cp;
    bool ok;
    size_t len = decode_into(s, k, cp, ok);
    // The sequence must end exactly at `end`. In "a \x80" previous() lands on the blank, but 1 + 1
    // != 3, so the stray byte and the blank before it stay.
    if (!ok || k + len != end || !is_js_space(cp)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

// Requires a Unicode scalar value. U+20AC takes the three-byte branch: 0xE0 | 2, 0x80 | 0x02, 0x80
// | 0x2C, which is E2 82 AC.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace base::utf8
