/*
 * Divides one axis of the trimmed rectangle among the constraints; the other axis goes whole to
 * each piece. Sizes are settled first, in passes that draw on one shared remainder, and only then
 * become rectangles through a running position. Since no pass grants more than that remainder, the
 * sizes never add up to more than the inner length.
 */
#include "tui/layout.hpp"

#include <algorithm>

namespace tui {

std::vector<Rect> Layout::split(Rect area) const {
  const Rect inner = area.inner(margin_h, margin_v);
  const bool horiz = direction == Direction::Horizontal;
  const uint32_t total = horiz ? inner.width : inner.height;
  const size_t n = constraints.size();
  std::vector<uint32_t> size(n, 0);
  uint32_t left = total;
  auto take = [&](size_t i, uint32_t want) {
    uint32_t got = std::min(want, left);
    size[i] += got;
    left -= got;
  };
  for (size_t i = 0; i < n; ++i)
    if (constraints[i].kind == Constraint::Kind::Min) take(i, constraints[i].value);
  for (size_t i = 0; i < n; ++i) {
    const auto& c = constraints[i];
    if (c.kind == Constraint::Kind::Length) take(i, c.value);
    // The share counts from the whole inner length, not from what is left: 25 of 10 cells gives
    // 250 / 100 = 2.
    if (c.kind == Constraint::Kind::Percentage)
      take(i, uint32_t(uint64_t(total) * std::min<uint16_t>(c.value, 100) / 100));
  }
  // Equal shares to the growable pieces until the space or their appetite is gone.
  while (left > 0) {
    // Rebuilt each round, since a Max that reached its bound drops out and its unused share is
    // dealt again. Max(3), Min(0) on 10: both are offered 5, Max takes 3, then Min gets the last 2
    // and ends at 7.
    std::vector<size_t> grow;
    for (size_t i = 0; i < n; ++i) {
      const auto& c = constraints[i];
      if (c.kind == Constraint::Kind::Min || (c.kind == Constraint::Kind::Max && size[i] < c.value)) grow.push_back(i);
    }
    if (grow.empty()) break;
    uint32_t share = left / uint32_t(grow.size()), extra = left % uint32_t(grow.size());
    uint32_t before = left;
    for (size_t k = 0; k < grow.size(); ++k) {
      size_t i = grow[k];
      uint32_t want = share + (k < extra ? 1 : 0);
      if (constraints[i].kind == Constraint::Kind::Max) want = std::min(want, constraints[i].value - size[i]);
      size[i] += want;
      left -= want;
    }
    if (left == before) break;
  }
  std::vector<Rect> out;
  out.reserve(n);
  uint32_t pos = horiz ? inner.x : inner.y;
  for (size_t i = 0; i < n; ++i) {
    Rect r = inner;
    if (horiz) {
      r.x = clamp16(pos);
      r.width = uint16_t(size[i]);
    } else {
      r.y = clamp16(pos);
      r.height = uint16_t(size[i]);
    }
    out.push_back(r);
    pos += size[i];
  }
  return out;
}

}  // namespace tui
