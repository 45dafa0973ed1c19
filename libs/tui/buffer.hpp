#pragma once
// A grid of cells that widgets draw into; the terminal diffs two of them. Every write clips to the
// buffer's area and never fails. Invariants the writers keep: a wide character's cell is followed
// by one `skip` cell (its right half), a skip cell always follows a wide one, and no cell holds a
// control character or ESC (text goes through the cluster rules of width.hpp).

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tui/rect.hpp"
#include "tui/style.hpp"
#include "tui/text.hpp"

namespace tui {

// The text of one cell: a cluster of at most 15 bytes stored inline (a cluster with more marks
// keeps those that fit, cut on a character boundary). Unused bytes stay zero so cells compare fast.
class Symbol {
 public:
  static constexpr size_t kCapacity = 15;
  Symbol() : len_(1), bytes_{' '} {}
  Symbol(std::string_view s) { assign(s); }
  Symbol(const char* s) { assign(s); }
  Symbol& operator=(std::string_view s) {
    assign(s);
    return *this;
  }
  Symbol& operator=(const char* s) {
    assign(s);
    return *this;
  }
  void assign(std::string_view s);
  void clear() { *this = Symbol(std::string_view()); }
  std::string_view view() const { return {bytes_, len_}; }
  operator std::string_view() const { return view(); }
  std::string str() const { return std::string(view()); }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  const char* begin() const { return bytes_; }
  const char* end() const { return bytes_ + len_; }
  bool operator==(const Symbol& o) const { return std::memcmp(this, &o, sizeof(Symbol)) == 0; }
  bool operator==(std::string_view s) const { return view() == s; }
  bool operator==(const char* s) const { return view() == std::string_view(s); }

 private:
  uint8_t len_ = 0;
  char bytes_[kCapacity] = {};
};

struct Cell {
  Symbol symbol;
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
  // Every cell of area (clipped) blank with default colours. Wide characters cut at the area's
  // edges are the caller's to blank (Clear does).
  void reset(Rect area);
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
