/*
 * Measures and draws a one-row tab bar. render clips to the buffer, styles the area, lets the
 * optional block draw and shrink it, then moves a cursor x rightwards: each write starts where the
 * last one ended and gets just the cells left up to the edge.
 */
#include "tui/tabs.hpp"

namespace tui {

size_t Tabs::width() const {
  size_t w = 0;
  // Dividers stand between tabs, so three titles count two of them; the block's borders are not
  // counted.
  for (size_t i = 0; i < titles.size(); ++i) {
    if (i > 0) w += divider.width();
    w += padding_left.width() + titles[i].width() + padding_right.width();
  }
  return w;
}

void Tabs::render(Rect area, Buffer& buf) const {
  area = area.intersection(buf.area());
  if (area.empty()) return;
  buf.set_style(area, style);
  Rect in = area;
  if (block) {
    block->render(area, buf);
    in = block->inner(area);
  }
  if (in.empty()) return;
  uint16_t x = in.x;
  const uint16_t end = in.right();
  auto put = [&](const Span& s, const Style& under) {
    if (x >= end) return;
    x = buf.set_stringn(x, in.y, s.content, end - x, under.patch(s.style));
  };
  for (size_t i = 0; i < titles.size() && x < end; ++i) {
    if (i > 0) put(divider, Style());
    put(padding_left, Style());
    // The highlight is laid over the title's own spans.
    if (x < end) {
      Line shown;
      for (const auto& s : titles[i].spans)
        shown.spans.emplace_back(s.content, s.style.patch(i == selected ? highlight_style : Style()));
      shown.style = titles[i].style;
      x = buf.set_line(x, in.y, shown, end - x);
    }
    put(padding_right, Style());
  }
}

}  // namespace tui
