#pragma once
// A paragraph: styled lines in an area, optionally inside a block, aligned left, centred or right,
// optionally word-wrapped (wrap.hpp), scrolled by rows (and by columns when not wrapped). Lines
// wider than the area are cut at its right edge. The paragraph owns its text: for a long
// transcript hand it only the lines that can show (the slice from the scroll offset, area high)
// rather than copying every line each frame.

#include <optional>

#include "tui/block.hpp"

namespace tui {

struct Wrap {
  bool trim = true;
};

struct Paragraph {
  Text text;
  Style style;  // patched over the whole area before the text
  std::optional<Block> block;
  Alignment alignment = Alignment::Left;
  std::optional<Wrap> wrap;
  size_t scroll_y = 0;  // rows; a transcript can outgrow 16 bits
  uint16_t scroll_x = 0;

  Paragraph() = default;
  explicit Paragraph(Text t) : text(std::move(t)) {}
  Paragraph& with_block(Block b) {
    block = std::move(b);
    return *this;
  }
  Paragraph& with_style(Style s) {
    style = s;
    return *this;
  }
  Paragraph& align(Alignment a) {
    alignment = a;
    return *this;
  }
  Paragraph& wrapped(Wrap w = {}) {
    wrap = w;
    return *this;
  }
  Paragraph& scroll(size_t y, uint16_t x = 0) {
    scroll_y = y;
    scroll_x = x;
    return *this;
  }

  // Rows the text takes at `width` (inner width, block excluded).
  size_t line_count(uint16_t width) const;
  void render(Rect area, Buffer& buf) const;
};

}  // namespace tui
