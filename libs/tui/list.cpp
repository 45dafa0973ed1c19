/*
 * Draws items from the state's offset downwards until the rows run out. Before drawing, the
 * selection and then the offset are brought into range, because the scrolling step indexes items
 * with both. The corrected values stay in the caller's state for the next frame.
 */
#include "tui/list.hpp"

#include <algorithm>

#include "tui/width.hpp"

namespace tui {

void List::render(Rect area, Buffer& buf, ListState& state) const {
  area = area.intersection(buf.area());
  if (area.empty()) return;
  buf.set_style(area, style);
  Rect in = area;
  if (block) {
    block->render(area, buf);
    in = block->inner(area);
  }
  if (items.empty()) {
    state.offset = 0;
    state.selected.reset();
    return;
  }
  if (state.selected && *state.selected >= items.size()) state.selected = items.size() - 1;
  state.offset = std::min(state.offset, items.size() - 1);
  // Checked only after the clamping, so the state is put in range even when the block leaves no
  // room.
  if (in.empty()) return;
  // An item without lines still takes one row.
  auto height = [&](size_t i) { return std::max<size_t>(items[i].content.height(), 1); };
  if (state.selected) {
    size_t sel = *state.selected;
    if (sel < state.offset) state.offset = sel;
    // Drops items from the top until the selected one fits. With three items of 2 rows, 4 rows of
    // space and the last selected, 6 is too much, so the offset moves to 1. A selected item taller
    // than the space ends up first and is cut at the bottom.
    size_t used = 0;
    for (size_t i = state.offset; i <= sel; ++i) used += height(i);
    while (used > in.height && state.offset < sel) used -= height(state.offset++);
  }
  const size_t sym_w = state.selected ? display_width(highlight_symbol) : 0;
  uint16_t y = in.y;
  for (size_t i = state.offset; i < items.size() && y < in.bottom(); ++i) {
    const auto& it = items[i];
    const bool sel = state.selected && *state.selected == i;
    const uint16_t rows = uint16_t(std::min<size_t>(height(i), size_t(in.bottom() - y)));
    Rect row{in.x, y, in.width, rows};
    buf.set_style(row, it.style);
    for (uint16_t k = 0; k < rows; ++k) {
      if (sel && k == 0) buf.set_stringn(in.x, y + k, highlight_symbol, in.width, Style());
      if (k < it.content.lines.size() && sym_w < in.width) {
        Line l = it.content.lines[k];
        l.style = it.content.style.patch(l.style);
        buf.set_line(uint16_t(in.x + sym_w), uint16_t(y + k), l, in.width - sym_w);
      }
    }
    if (sel) buf.set_style(row, highlight_style);
    y = uint16_t(y + rows);
  }
}

}  // namespace tui
