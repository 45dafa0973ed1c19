/*
 * Reads the text once from left to right, collecting characters into a pending span under a
 * current style. An escape sequence or a newline closes that span; an SGR sequence then goes
 * through codes_of and apply, which turn its parameters into numbers and change the style for what
 * follows. Other control characters vanish without closing the span.
 */
#include "markdown/ansi.hpp"

#include <utf8proc.h>

#include <algorithm>

#include "base/utf8.hpp"

namespace markdown {
namespace {

using tui::Color;
using tui::Modifier;
using tui::Style;

// Numbers of a parameter text; pieces that are not decimal numbers are left out.
std::vector<uint64_t> codes_of(std::string_view params) {
  // A sequence without parameters means reset, so "" counts as code 0. An empty piece between
  // semicolons is skipped instead: "1;;3" gives 1 and 3.
  if (params.empty()) return {0};
  std::vector<uint64_t> out;
  size_t pos = 0;
  while (true) {
    size_t semi = params.find(';', pos);
    std::string_view piece = params.substr(pos, semi == std::string_view::npos ? semi : semi - pos);
    bool ok = !piece.empty();
    uint64_t v = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      // A long run of digits stops growing here instead of wrapping round to a small number that
      // could pass for a valid code.
      v = v > 1'000'000'000 ? v : v * 10 + uint64_t(c - '0');  // saturates well above 255
    }
    if (ok) out.push_back(v);
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
  }
  return out;
}

uint8_t clamp255(uint64_t v) { return uint8_t(std::min<uint64_t>(v, 255)); }

void apply(Style& s, const std::vector<uint64_t>& codes) {
  static constexpr std::pair<uint64_t, Modifier> on[] = {{1, Modifier::Bold},
                                                         {3, Modifier::Italic},
                                                         {4, Modifier::Underlined},
                                                         {7, Modifier::Reversed},
                                                         {9, Modifier::CrossedOut}};
  static constexpr std::pair<uint64_t, Modifier> off[] = {{22, Modifier::Bold},
                                                          {23, Modifier::Italic},
                                                          {24, Modifier::Underlined},
                                                          {27, Modifier::Reversed},
                                                          {29, Modifier::CrossedOut}};
  for (size_t i = 0; i < codes.size(); ++i) {
    const uint64_t c = codes[i];
    if (c == 0) {
      s = Style();
      continue;
    }
    bool done = false;
    for (const auto& [code, m] : on)
      if (c == code) s = s.add_modifier(m), done = true;
    for (const auto& [code, m] : off)
      if (c == code) s = s.remove_modifier(m), done = true;
    if (done) continue;
    if (c >= 30 && c <= 37)
      s.fg = Color::indexed(uint8_t(c - 30));
    else if (c >= 90 && c <= 97)
      s.fg = Color::indexed(uint8_t(c - 90 + 8));
    else if (c >= 40 && c <= 47)
      s.bg = Color::indexed(uint8_t(c - 40));
    else if (c >= 100 && c <= 107)
      s.bg = Color::indexed(uint8_t(c - 100 + 8));
    else if (c == 39)
      s.fg.reset();
    else if (c == 49)
      s.bg.reset();
    else if (c == 38 || c == 48) {
      // Stays empty when the arguments are missing or of another form. Then i has not moved, and
      // the numbers after 38 or 48 are read as codes of their own: "38;1" ends up bold.
      std::optional<Color> col;
      if (i + 2 < codes.size() && codes[i + 1] == 5) {
        col = Color::indexed(clamp255(codes[i + 2]));
        i += 2;
      } else if (i + 4 < codes.size() && codes[i + 1] == 2) {
        col = Color::rgb(clamp255(codes[i + 2]), clamp255(codes[i + 3]), clamp255(codes[i + 4]));
        i += 4;
      }
      if (col) (c == 38 ? s.fg : s.bg) = col;
    }
  }
}

}  // namespace

std::vector<tui::Line> parse_ansi(std::string_view text, const Style& initial) {
  std::vector<tui::Line> lines;
  tui::Line line;
  Style style = initial;
  std::string span;
  // Has to run before the style changes, because the span takes the style in force at this moment.
  // The clear after the move puts the string back into a known empty state.
  auto close_span = [&] {
    if (span.empty()) return;
    line.spans.emplace_back(std::move(span), style);
    span.clear();
  };
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char b = p[i];
    if (b >= 0x20 && b < 0x7F) {
      span += char(b);
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(p + i, utf8proc_ssize_t(text.size() - i), &cp);
    if (n <= 0) {
      // Each undecodable byte becomes one U+FFFD, and moving on by a single byte lets decoding
      // pick up again at the next valid character.
      span += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (cp == '\n') {
      close_span();
      lines.push_back(std::move(line));
      line = tui::Line();
      ++i;
      continue;
    }
    if (cp == 0x1b && i + 1 < text.size() && text[i + 1] == '[') {
      close_span();
      // Looks for the final byte that ends the sequence. In "\x1b[1;31m" starting at 0, j stops at
      // 6 and the parameters are the 4 characters from index 2, "1;31".
      size_t j = i + 2;
      while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7E)) ++j;
      if (j >= text.size()) {
        i = text.size();
        break;
      }
      if (text[j] == 'm') apply(style, codes_of(text.substr(i + 2, j - i - 2)));
      i = j + 1;
      continue;
    }
    // An ESC without "[" ends up here too, so only the ESC goes and the characters after it stay
    // as text.
    if (cp < 32 || (cp >= 127 && cp <= 159)) {
      i += size_t(n);
      continue;
    }
    span.append(text.substr(i, size_t(n)));
    i += size_t(n);
  }
  close_span();
  if (!line.spans.empty() || lines.empty()) lines.push_back(std::move(line));
  return lines;
}

}  // namespace markdown
