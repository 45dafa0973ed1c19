#pragma once
// Styled text: a `Span` is a string with one style, a `Line` a row of spans, a `Text` rows of lines.
// They own their strings; widths are display widths (see width.hpp).

#include <optional>
#include <string>
#include <vector>

#include "tui/style.hpp"

namespace tui {

enum class Alignment : uint8_t { Left, Center, Right };

struct Span {
  std::string content;
  Style style;

  Span() = default;
  Span(std::string c, Style s = {}) : content(std::move(c)), style(s) {}
  Span(const char* c, Style s = {}) : content(c), style(s) {}
  size_t width() const;
  bool operator==(const Span&) const = default;
};

struct Line {
  std::vector<Span> spans;
  Style style;                         // laid under every span's own style
  std::optional<Alignment> alignment;  // overrides the paragraph's alignment

  Line() = default;
  Line(std::vector<Span> s, Style st = {}) : spans(std::move(s)), style(st) {}
  Line(Span s) { spans.push_back(std::move(s)); }
  Line(std::string s, Style st = {}) { spans.emplace_back(std::move(s), st); }
  Line(const char* s, Style st = {}) { spans.emplace_back(s, st); }
  size_t width() const;
  Line& align(Alignment a) {
    alignment = a;
    return *this;
  }
  // The span texts joined.
  std::string plain() const;
  bool operator==(const Line&) const = default;
};

struct Text {
  std::vector<Line> lines;
  Style style;

  Text() = default;
  Text(std::vector<Line> l, Style s = {}) : lines(std::move(l)), style(s) {}
  Text(Line l) { lines.push_back(std::move(l)); }
  // Splits at "\n" into one-span lines.
  static Text raw(std::string_view s, Style st = {});
  size_t width() const;  // of the widest line
  size_t height() const { return lines.size(); }
};

}  // namespace tui
