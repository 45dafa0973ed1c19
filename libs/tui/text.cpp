/*
 * Adds up display widths from spans to lines, takes the widest line as a text's width, and splits
 * raw strings into lines.
 */
#include "tui/text.hpp"

#include <algorithm>

#include "tui/width.hpp"

namespace tui {

size_t Span::width() const { return display_width(content); }

size_t Line::width() const {
  size_t w = 0;
  for (const auto& s : spans) w += s.width();
  return w;
}

std::string Line::plain() const {
  std::string out;
  for (const auto& s : spans) out += s.content;
  return out;
}

Text Text::raw(std::string_view s, Style st) {
  Text t;
  size_t pos = 0;
  // n newlines give n + 1 lines: "a\n" becomes "a" and "", and an empty string one empty line.
  while (true) {
    size_t nl = s.find('\n', pos);
    t.lines.emplace_back(std::string(s.substr(pos, nl == std::string_view::npos ? nl : nl - pos)), st);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return t;
}

size_t Text::width() const {
  size_t w = 0;
  for (const auto& l : lines) w = std::max(w, l.width());
  return w;
}

}  // namespace tui
