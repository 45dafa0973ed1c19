/*
 * Draws a frame with titles into a cell buffer and works out the area left for content. render
 * clips first, then lays down the background style, border lines, corners and titles; later steps
 * overwrite cells of earlier ones, so their order matters. inner draws nothing but reserves the
 * same border and title rows, which keeps content off the frame.
 */
#include "tui/block.hpp"

namespace tui {
namespace {

struct BorderSet {
  const char *h, *v, *tl, *tr, *bl, *br;
};

// Plain leaves the switch for the final return, which also gives any value outside the enum a
// usable set.
BorderSet border_set(BorderType t) {
  switch (t) {
    case BorderType::Rounded:
      return {"─", "│", "╭", "╮", "╰", "╯"};
    case BorderType::Double:
      return {"═", "║", "╔", "╗", "╚", "╝"};
    case BorderType::Thick:
      return {"━", "┃", "┏", "┓", "┗", "┛"};
    case BorderType::Plain:
      break;
  }
  return {"─", "│", "┌", "┐", "└", "┘"};
}

bool has_title(const Block& b, TitlePosition p) {
  for (const auto& t : b.titles)
    if (t.position == p) return true;
  return false;
}

}  // namespace

Rect Block::inner(Rect area) const {
  uint16_t l = (borders & Left) ? 1 : 0, r = (borders & Right) ? 1 : 0;
  uint16_t t = ((borders & Top) || has_title(*this, TitlePosition::Top)) ? 1 : 0;
  uint16_t b = ((borders & Bottom) || has_title(*this, TitlePosition::Bottom)) ? 1 : 0;
  // With borders on four sides, a 10 by 5 area at 0,0 leaves 8 by 3 at 1,1.
  Rect in{sat_add(area.x, l), sat_add(area.y, t), sat_sub(area.width, l + r), sat_sub(area.height, t + b)};
  // Keeps the origin within the outer area: at x 3 with width 0, a left border would otherwise
  // move it to 4.
  if (in.x > area.right()) in.x = area.right();
  if (in.y > area.bottom()) in.y = area.bottom();
  return in;
}

void Block::render(Rect area, Buffer& buf) const {
  area = area.intersection(buf.area());
  if (area.empty()) return;
  buf.set_style(area, style);
  const Style bs = style.patch(border_style);
  const BorderSet set = border_set(border_type);
  // The last column and row are inclusive. The empty check above is needed first, as subtracting 1
  // from an edge at 0 would wrap to 65535.
  const uint16_t x0 = area.x, y0 = area.y, x1 = area.right() - 1, y1 = area.bottom() - 1;
  if (borders & Top)
    for (uint16_t x = x0; x <= x1; ++x) buf.set_symbol(x, y0, set.h, 1, bs);
  if (borders & Bottom)
    for (uint16_t x = x0; x <= x1; ++x) buf.set_symbol(x, y1, set.h, 1, bs);
  if (borders & Left)
    for (uint16_t y = y0; y <= y1; ++y) buf.set_symbol(x0, y, set.v, 1, bs);
  if (borders & Right)
    for (uint16_t y = y0; y <= y1; ++y) buf.set_symbol(x1, y, set.v, 1, bs);
  // Corners replace the line ends where two sides meet; with one side missing, the line runs
  // through to the edge.
  if ((borders & Top) && (borders & Left)) buf.set_symbol(x0, y0, set.tl, 1, bs);
  if ((borders & Top) && (borders & Right)) buf.set_symbol(x1, y0, set.tr, 1, bs);
  if ((borders & Bottom) && (borders & Left)) buf.set_symbol(x0, y1, set.bl, 1, bs);
  if ((borders & Bottom) && (borders & Right)) buf.set_symbol(x1, y1, set.br, 1, bs);

  // Titles sit between the corners; several of one alignment are joined by a blank.
  const uint16_t lx = (borders & Left) ? sat_add(x0, 1) : x0;
  const uint16_t rx = (borders & Right) ? x1 : area.right();  // one past the last title column
  // Two side borders in a width of 2 leave no title column. Returning here also keeps the
  // subtraction below from going negative.
  if (rx <= lx) return;
  const size_t span = rx - lx;
  for (auto pos : {TitlePosition::Top, TitlePosition::Bottom}) {
    const uint16_t row = pos == TitlePosition::Top ? y0 : y1;
    for (auto align : {Alignment::Left, Alignment::Center, Alignment::Right}) {
      Line joined;
      for (const auto& t : titles) {
        if (t.position != pos || t.alignment != align) continue;
        if (!joined.spans.empty()) joined.spans.emplace_back(" ");
        for (const auto& s : t.content.spans)
          joined.spans.emplace_back(s.content, title_style.patch(t.content.style).patch(s.style));
      }
      if (joined.spans.empty()) continue;
      const size_t w = joined.width();
      size_t off = 0;
      // In a span of 10, a title of width 4 starts at offset 3 when centred and 6 when
      // right-aligned. One that is too wide starts at 0 and is cut on the right.
      if (w < span) off = align == Alignment::Center ? (span - w) / 2 : align == Alignment::Right ? span - w : 0;
      Line styled = joined;
      styled.style = style;
      buf.set_line(uint16_t(lx + off), row, styled, span - off);
    }
  }
}

}  // namespace tui
