#pragma once
// A grid of cells that widgets draw into; the terminal diffs two of them. Every write clips to the
// buffer's area and never fails. Invariants the writers keep: a wide character's cell is followed
// by one `skip` cell (its right half), a skip cell always follows a wide one, and no cell holds a
// control character or ESC (text goes through the cluster rules of width.hpp).

#include <string>
#include <string_view>
#include <vector>

#include "tui/rect.hpp"
#include "tui/style.hpp"
#include "tui/text.hpp"

namespace tui {

struct Cell {
  std::string symbol = " ";
  Color fg;
  Color bg;
  Modifier modifier = Modifier::None;
  bool skip = false;  // right half of the wide character in the cell to the left

  void set_style(const Style& s);
  Style style() const;  // as a full style: both colours set, modifiers added
  bool operator==(const Cell&) const = default;
};

class Buffer {
 public:
  Buffer() = default;
  // A buffer of blank cells.
  explicit Buffer(Rect area);
  // A picture for tests: one row per line, as wide as the widest line, blanks elsewhere.
  static Buffer with_lines(const std::vector<std::string>& lines);

  const Rect& area() const { return area_; }
  // The cell at absolute (x, y), or nullptr outside the area. To put a glyph into one cell use
  // set_string (it keeps the invariants); change the colours of a cell through its set_style.
  Cell* cell(uint16_t x, uint16_t y);
  const Cell* cell(uint16_t x, uint16_t y) const;

  // Draws s from (x, y) on at most max_width cells, clipped at the right edge; a wide character
  // that does not fit whole is left out. Returns the column after the last cell written.
  uint16_t set_stringn(uint16_t x, uint16_t y, std::string_view s, size_t max_width, const Style& style);
  uint16_t set_string(uint16_t x, uint16_t y, std::string_view s, const Style& style) {
    return set_stringn(x, y, s, SIZE_MAX, style);
  }
  uint16_t set_span(uint16_t x, uint16_t y, const Span& span, size_t max_width);
  // Each span gets `under`, then line.style, then its own style.
  uint16_t set_line(uint16_t x, uint16_t y, const Line& line, size_t max_width, const Style& under = {});
  // Puts one cluster into (x, y) keeping wide characters whole; false when it does not fit.
  bool set_symbol(uint16_t x, uint16_t y, std::string_view symbol, int width, const Style& style);
  // Patches the style of every cell of area (clipped).
  void set_style(Rect area, const Style& style);

  // Every cell blank with default colours.
  void reset();
  // New area; contents are reset.
  void resize(Rect area);

  // Symbols of each row (skip cells contribute nothing), for pictures in tests and debugging.
  std::vector<std::string> lines() const;

  const std::vector<Cell>& content() const { return cells_; }

 private:
  size_t index(uint16_t x, uint16_t y) const { return size_t(y - area_.y) * area_.width + (x - area_.x); }
  Rect area_;
  std::vector<Cell> cells_;
};

}  // namespace tui
