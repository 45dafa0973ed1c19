/*
 * Converts between a scroll position and a thumb on a track, in integers only, and draws the
 * result. Two free functions hold the arithmetic on bare row counts; the Scrollbar methods find
 * the track within an area and pass its height to them. Drawing and the mouse lookups get the
 * track from the same helper.
 */
#include "tui/scrollbar.hpp"

#include <algorithm>

#include "tui/width.hpp"

namespace tui {

ThumbSpan scrollbar_thumb(uint16_t track, uint64_t content, uint64_t viewport, uint64_t position) {
  if (track == 0) return {};
  // Also catches empty content, so the division below never sees a zero.
  if (viewport >= content) return {0, track};
  // 128-bit products: content lengths are 64-bit and must not wrap.
  using u128 = unsigned __int128;
  // Track 10, content 100, viewport 20: the thumb is 2 rows, 8 are free and the last position is
  // 80. Position 45 then gives (360 + 40) / 80 = row 5.
  const uint64_t len = std::clamp<uint64_t>(uint64_t(u128(track) * viewport / content), 1, track);
  const uint64_t free = track - len;
  const uint64_t max = content - viewport;
  const uint64_t pos = std::min(position, max);
  const uint64_t start = std::min<uint64_t>(free, uint64_t((u128(pos) * free + max / 2) / max));
  return {uint16_t(start), uint16_t(len)};
}

// With the same numbers row 5 gives (400 + 4) / 8 = position 50, which maps back to row 5. Many
// positions share a row, so a position does not always survive the round trip.
uint64_t scrollbar_position_at(uint16_t track, uint64_t content, uint64_t viewport, uint16_t row) {
  if (track == 0 || viewport >= content) return 0;
  using u128 = unsigned __int128;
  // Only the length is used, and that does not depend on the position.
  const ThumbSpan t = scrollbar_thumb(track, content, viewport, 0);
  const uint64_t free = track - t.length;
  const uint64_t max = content - viewport;
  // The thumb fills the track although some content is hidden, as on a one-row track; returning
  // here also avoids dividing by zero.
  if (free == 0) return max;
  const uint64_t p = std::min<uint64_t>(row, free);
  return std::min<uint64_t>(max, uint64_t((u128(max) * p + free / 2) / free));
}

namespace {

struct Parts {
  bool arrows;
  Rect track;
};

Parts parts(const Scrollbar& s, Rect area) {
  if (area.empty()) return {false, {}};
  Rect col{uint16_t(area.right() - 1), area.y, 1, area.height};
  const uint16_t ends = uint16_t((s.begin_symbol ? 1 : 0) + (s.end_symbol ? 1 : 0));
  // Both symbols go together: a column of 2 rows with two symbols has none left for a track, so
  // all of it becomes track.
  if (ends == 0 || col.height <= ends) return {false, col};
  Rect t = col;
  if (s.begin_symbol) {
    t.y = uint16_t(t.y + 1);
    t.height = uint16_t(t.height - 1);
  }
  if (s.end_symbol) t.height = uint16_t(t.height - 1);
  return {true, t};
}

}  // namespace

Rect Scrollbar::track_area(Rect area) const { return parts(*this, area).track; }

Rect Scrollbar::thumb_area(Rect area, const ScrollbarState& st) const {
  Rect t = track_area(area);
  ThumbSpan th = scrollbar_thumb(t.height, st.content_length, st.viewport_length, st.position);
  return Rect{t.x, uint16_t(t.y + th.start), t.width, th.length};
}

uint64_t Scrollbar::position_at(Rect area, const ScrollbarState& st, uint16_t row) const {
  Rect t = track_area(area);
  // Takes an absolute row; one above the track saturates to 0.
  return scrollbar_position_at(t.height, st.content_length, st.viewport_length, sat_sub(row, t.y));
}

void Scrollbar::render(Rect area, Buffer& buf, const ScrollbarState& st) const {
  area = area.intersection(buf.area());
  const Parts p = parts(*this, area);
  // An empty area yields a track of zero width, so nothing is drawn.
  if (p.track.width == 0) return;
  const uint16_t x = p.track.x;
  auto put = [&](uint16_t y, const std::string& sym, const Style& style) {
    std::string cl;
    int w = 1;
    bool first = true;
    for_each_cluster(sym, [&](std::string_view c, int cw) {
      // Only the first cluster of a symbol is used, as each cell holds one.
      if (first) cl = c, w = cw;
      first = false;
    });
    if (cl.empty() || w != 1) cl = " ";  // the bar is one column: a wide symbol cannot sit there
    buf.set_symbol(x, y, cl, 1, style);
  };
  if (p.arrows) {
    if (begin_symbol) put(area.y, *begin_symbol, begin_style);
    if (end_symbol) put(uint16_t(area.bottom() - 1), *end_symbol, end_style);
  }
  const Rect th = thumb_area(area, st);
  for (uint16_t y = p.track.y; y < p.track.bottom(); ++y) {
    const bool in = y >= th.y && y < th.bottom();
    put(y, in ? thumb_symbol : track_symbol, in ? thumb_style : track_style);
  }
}

}  // namespace tui
