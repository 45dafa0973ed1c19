#pragma once
// A rectangle of terminal cells. Every coordinate is 16-bit and every sum or difference saturates
// at 0 and 65535, so layout code can subtract margins from tiny areas without wrapping around.

#include <algorithm>
#include <cstdint>

namespace tui {

constexpr uint16_t sat_add(uint16_t a, uint64_t b) {
  uint64_t s = uint64_t(a) + b;
  return s > 65535 ? uint16_t(65535) : uint16_t(s);
}
constexpr uint16_t sat_sub(uint16_t a, uint64_t b) { return b >= a ? uint16_t(0) : uint16_t(a - b); }
constexpr uint16_t clamp16(uint64_t v) { return v > 65535 ? uint16_t(65535) : uint16_t(v); }

struct Rect {
  uint16_t x = 0, y = 0, width = 0, height = 0;

  constexpr uint16_t left() const { return x; }
  constexpr uint16_t top() const { return y; }
  // One past the last column / row, saturated.
  constexpr uint16_t right() const { return sat_add(x, width); }
  constexpr uint16_t bottom() const { return sat_add(y, height); }
  constexpr uint32_t area() const { return uint32_t(width) * height; }
  constexpr bool empty() const { return width == 0 || height == 0; }
  constexpr bool contains(uint16_t cx, uint16_t cy) const {
    return cx >= x && cx < right() && cy >= y && cy < bottom();
  }
  // Shrinks by `h` columns on the left and right and `v` rows on top and bottom (never below 0).
  constexpr Rect inner(uint16_t h, uint16_t v) const {
    if (width < 2u * h || height < 2u * v) return Rect{sat_add(x, h), sat_add(y, v), 0, 0};
    return Rect{sat_add(x, h), sat_add(y, v), uint16_t(width - 2 * h), uint16_t(height - 2 * v)};
  }
  constexpr Rect intersection(const Rect& o) const {
    uint16_t l = std::max(x, o.x), t = std::max(y, o.y);
    uint16_t r = std::min(right(), o.right()), b = std::min(bottom(), o.bottom());
    return Rect{l, t, r > l ? uint16_t(r - l) : uint16_t(0), b > t ? uint16_t(b - t) : uint16_t(0)};
  }
  constexpr bool operator==(const Rect&) const = default;
};

}  // namespace tui
