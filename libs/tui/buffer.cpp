/*
 * Keeps a grid of styled cells and writes text into it. Lines and spans go down to set_stringn,
 * which splits text into clusters and places them through set_symbol. A character two columns wide
 * fills its own cell and marks the one to its right as skip with an empty symbol; set_symbol
 * repairs these pairs when a write cuts through one. Coordinates are absolute, so the first cell
 * is at the area's own x and y, not at 0,0.
 */
#include "tui/buffer.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "tui/width.hpp"

namespace tui {

void Symbol::assign(std::string_view s) {
  size_t n = std::min(s.size(), kCapacity);
  // Never keep half of a UTF-8 sequence.
  while (n < s.size() && n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  // Clears what a longer earlier symbol left behind the new end.
  std::fill(bytes_ + n, bytes_ + kCapacity, '\0');
  std::copy(s.data(), s.data() + n, bytes_);
  len_ = uint8_t(n);
}

void Cell::set_style(const Style& s) {
  if (s.fg) fg = *s.fg;
  if (s.bg) bg = *s.bg;
  // Removal comes last, so a modifier present in both add and sub ends up off.
  modifier = (modifier | s.add) & ~s.sub;
}

Style Cell::style() const {
  Style s;
  s.fg = fg;
  s.bg = bg;
  s.add = modifier;
  return s;
}

Buffer::Buffer(Rect area) : area_(area), cells_(area.area()) {}

Buffer Buffer::with_lines(const std::vector<std::string>& lines) {
  size_t w = 0;
  for (const auto& l : lines) w = std::max(w, display_width(l));
  Buffer b(Rect{0, 0, clamp16(w), clamp16(lines.size())});
  for (size_t y = 0; y < lines.size(); ++y) b.set_string(0, uint16_t(y), lines[y], Style());
  return b;
}

// Gives null outside the area. The pointer must not be kept across resize, which may reallocate
// the cells.
Cell* Buffer::cell(uint16_t x, uint16_t y) {
  if (!area_.contains(x, y)) return nullptr;
  return &cells_[index(x, y)];
}

const Cell* Buffer::cell(uint16_t x, uint16_t y) const {
  if (!area_.contains(x, y)) return nullptr;
  return &cells_[index(x, y)];
}

// Returns false and changes nothing when the position lies outside, or when a wide character would
// start in the last column and have no room for its right half.
bool Buffer::set_symbol(uint16_t x, uint16_t y, std::string_view symbol, int width, const Style& style) {
  if (!area_.contains(x, y)) return false;
  if (width == 2 && (x + 1u >= area_.right())) return false;
  Cell& c = cells_[index(x, y)];
  // Overwriting either half of a wide character blanks the other half.
  if (c.skip && x > area_.x) {
    Cell& left = cells_[index(x - 1, y)];
    left.symbol = " ";
  }
  // If columns 4 and 5 hold a wide character, writing at 4 turns 5 back into a normal blank; the
  // branch above handles a write at 5 by blanking 4.
  if (!c.skip && x + 1u < area_.right()) {
    Cell& right = cells_[index(x + 1, y)];
    if (right.skip) {
      right.skip = false;
      right.symbol = " ";
    }
  }
  c.symbol = symbol;
  c.skip = false;
  c.set_style(style);
  if (width == 2) {
    Cell& right = cells_[index(x + 1, y)];
    // The new right half may land on the first half of another wide character. Writing at 4 over a
    // pair in 5 and 6 would leave 6 marked skip without an owner, so it becomes a blank.
    if (!right.skip && x + 2u < area_.right()) {
      Cell& next = cells_[index(x + 2, y)];
      if (next.skip) {
        next.skip = false;
        next.symbol = " ";
      }
    }
    right.symbol.clear();
    right.skip = true;
    // Both halves carry the same style, so the background runs under the full width.
    right.fg = c.fg;
    right.bg = c.bg;
    right.modifier = c.modifier;
  }
  return true;
}

// Returns the column after the last one written, or x itself when nothing fits. With a limit of 3
// and two wide characters, the first takes 2 columns, the second would need 4 in total, and the
// result is x + 2.
uint16_t Buffer::set_stringn(uint16_t x, uint16_t y, std::string_view s, size_t max_width, const Style& style) {
  if (y < area_.y || y >= area_.bottom() || x >= area_.right()) return x;
  if (x < area_.x) return x;  // callers clip on the left themselves
  size_t limit = std::min<size_t>(max_width, size_t(area_.right() - x));
  size_t used = 0;
  bool stop = false;
  for_each_cluster(s, [&](std::string_view cl, int w) {
    // Once a cluster does not fit, the later ones are dropped too; a narrower one must not slip
    // into the gap.
    if (stop) return;
    if (used + size_t(w) > limit) {
      stop = true;
      return;
    }
    set_symbol(uint16_t(x + used), y, cl, w, style);
    used += size_t(w);
  });
  return uint16_t(x + used);
}

uint16_t Buffer::set_span(uint16_t x, uint16_t y, const Span& span, size_t max_width) {
  return set_stringn(x, y, span.content, max_width, span.style);
}

uint16_t Buffer::set_line(uint16_t x, uint16_t y, const Line& line, size_t max_width, const Style& under) {
  uint16_t cx = x;
  size_t left = max_width;
  // Styles stack from under to the line to the span, with later ones winning.
  const Style base = under.patch(line.style);
  for (const auto& sp : line.spans) {
    if (left == 0) break;
    uint16_t nx = set_stringn(cx, y, sp.content, left, base.patch(sp.style));
    left -= size_t(nx - cx);
    cx = nx;
    if (cx >= area_.right()) break;
  }
  return cx;
}

void Buffer::set_style(Rect area, const Style& style) {
  Rect r = area.intersection(area_);
  for (uint16_t yy = r.y; yy < r.bottom(); ++yy)
    for (uint16_t xx = r.x; xx < r.right(); ++xx) cells_[index(xx, yy)].set_style(style);
}

namespace {

// fill_blank copies cells with memcpy, which is valid for trivially copyable types alone.
static_assert(std::is_trivially_copyable_v<Cell>);

// Blanks n cells from first: one blank cell, then copies that double the blank run. A plain
// std::fill of Cell() builds the value on the stack every time and stalls on it (it cost a fifth
// of an unchanged frame at 200x60).
void fill_blank(Cell* first, size_t n) {
  if (n == 0) return;
  first[0] = Cell();
  for (size_t done = 1; done < n;) {
    // For 10 cells the blank run grows 1, 2, 4, 8, and then the last 2 are copied. A step is at
    // most the finished run, so source and target do not overlap.
    size_t step = std::min(done, n - done);
    std::memcpy(static_cast<void*>(first + done), first, step * sizeof(Cell));
    done += step;
  }
}

}  // namespace

void Buffer::reset() { fill_blank(cells_.data(), cells_.size()); }

void Buffer::reset(Rect area) {
  Rect r = area.intersection(area_);
  if (r.empty()) return;
  for (uint16_t yy = r.y; yy < r.bottom(); ++yy) fill_blank(&cells_[index(r.x, yy)], r.width);
}

// Earlier contents are dropped, even when the size stays the same.
void Buffer::resize(Rect area) {
  area_ = area;
  cells_.assign(area.area(), Cell());
}

// Trailing blanks are kept. The right half of a wide character adds nothing, as its symbol is
// empty.
std::vector<std::string> Buffer::lines() const {
  std::vector<std::string> out;
  for (uint16_t yy = area_.y; yy < area_.bottom(); ++yy) {
    std::string row;
    for (uint16_t xx = area_.x; xx < area_.right(); ++xx) row += cells_[index(xx, yy)].symbol.view();
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace tui
