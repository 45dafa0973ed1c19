#pragma once
// The look of rendered markdown: a style per kind of text and the characters of the marks.
// Inline styles (bold, italic, strike-through, inline code) are laid over the style of the block
// they sit in (paragraph, header, table), so a bold word in a header keeps the header's colour
// unless the bold style names its own.

#include <array>
#include <string>

#include "tui/style.hpp"
#include "tui/text.hpp"

namespace markdown {

struct HeaderStyle {
  tui::Style style;
  tui::Alignment align = tui::Alignment::Left;
};

struct Mark {
  std::string symbol;
  tui::Style style;
};

struct Skin {
  tui::Style paragraph;
  tui::Style bold;
  tui::Style italic;
  tui::Style strikeout;
  tui::Style inline_code;
  tui::Style code_block;
  std::array<HeaderStyle, 8> headers;  // level 1 first
  tui::Style table;                    // cell text and borders
  Mark bullet;
  Mark quote_mark;
  Mark horizontal_rule;
  tui::Style ellipsis;  // the "…" that ends a line cut at the width
  // Parts of the scrollbar of a scrollable markdown view; the line renderer draws none.
  Mark scrollbar_track;
  Mark scrollbar_thumb;

  // Bold, italic and crossed-out text, gray code on a dark background, underlined headers with
  // the first level centred, "•" bullets, "▐" quote marks in bold, "―" rules.
  static Skin default_skin();
};

}  // namespace markdown
