/*
 * Draws text row by row and counts the rows it needs. Counting and drawing wrap through the same
 * call with the same trim setting, so the count matches the drawing when it is given the inner
 * width.
 */
#include "tui/paragraph.hpp"

#include "tui/width.hpp"
#include "tui/wrap.hpp"

namespace tui {
namespace {

// Drops the first n cells of a line (a wide character cut in half is dropped whole).
Line skip_columns(const Line& line, size_t n) {
  if (n == 0) return line;
  Line out;
  out.style = line.style;
  out.alignment = line.alignment;
  size_t seen = 0;
  for (const auto& sp : line.spans) {
    std::string kept;
    for_each_cluster(sp.content, [&](std::string_view cl, int w) {
      // Tests the column where the cluster starts: with n = 1 a two-cell cluster at column 0 is
      // dropped, and the next one, starting at 2, is kept.
      if (seen >= n) kept += cl;
      seen += size_t(w);
    });
    if (!kept.empty()) out.spans.emplace_back(std::move(kept), sp.style);
  }
  return out;
}

}  // namespace

size_t Paragraph::line_count(uint16_t width) const {
  if (!wrap) return text.lines.size();
  size_t n = 0;
  for (const auto& l : text.lines) n += wrap_line(l, width, wrap->trim).size();
  return n;
}

void Paragraph::render(Rect area, Buffer& buf) const {
  area = area.intersection(buf.area());
  if (area.empty()) return;
  buf.set_style(area, style);
  Rect in = area;
  if (block) {
    block->render(area, buf);
    in = block->inner(area);
  }
  if (in.empty()) return;
  size_t skipped = 0;
  uint16_t row = 0;
  auto draw = [&](const Line& l) {
    // Runs once per row after wrapping, so scroll_y counts wrapped rows, not source lines.
    if (skipped < scroll_y) {
      ++skipped;
      return;
    }
    if (row >= in.height) return;
    // A pointer, so the line is copied only when columns have to be cut.
    const Line* shown = &l;
    Line cut;
    if (!wrap && scroll_x > 0) {
      cut = skip_columns(l, scroll_x);
      shown = &cut;
    }
    const Alignment a = l.alignment.value_or(alignment);
    size_t off = 0;
    if (a != Alignment::Left) {
      const size_t w = shown->width();
      // A 5-cell line in 10 columns starts at 2 when centred and at 5 when right-aligned; one that
      // fills the width or more stays at 0.
      if (w < in.width) off = a == Alignment::Center ? (in.width - w) / 2 : in.width - w;
    }
    buf.set_line(uint16_t(in.x + off), uint16_t(in.y + row), *shown, in.width - off, text.style);
    ++row;
  };
  for (const auto& l : text.lines) {
    // Once the area is full, no further lines are wrapped.
    if (row >= in.height) break;
    if (wrap) {
      for (const auto& r : wrap_line(l, in.width, wrap->trim)) draw(r);
    } else {
      draw(l);
    }
  }
}

}  // namespace tui
