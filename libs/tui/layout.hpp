#pragma once
// Splits a rectangle into a row or column of pieces by constraints.
//
// The rule, also when the constraints cannot all be met:
// 1. The margin is taken off first (saturating).
// 2. Min(n) pieces get n first, in order, as far as space lasts.
// 3. Then Length(n) and Percentage(p) (p% of the whole, rounded down) pieces get their size, in
//    order, as far as the space left lasts: when space runs out, later pieces come out shorter or
//    empty. Max(n) pieces start at 0.
// 4. Space still left goes to the Min and Max pieces in equal shares (earlier pieces take the
//    remainder), a Max piece never above n; what none can take stays unused after the last piece.
// Pieces are laid edge to edge from the start of the area; the result has one Rect per constraint.

#include <cstdint>
#include <vector>

#include "tui/rect.hpp"

namespace tui {

struct Constraint {
  enum class Kind : uint8_t { Length, Min, Max, Percentage };
  Kind kind;
  uint16_t value;
};
constexpr Constraint Length(uint16_t n) { return {Constraint::Kind::Length, n}; }
constexpr Constraint Min(uint16_t n) { return {Constraint::Kind::Min, n}; }
constexpr Constraint Max(uint16_t n) { return {Constraint::Kind::Max, n}; }
constexpr Constraint Percentage(uint16_t p) { return {Constraint::Kind::Percentage, p}; }

enum class Direction : uint8_t { Horizontal, Vertical };

struct Layout {
  Direction direction = Direction::Vertical;
  std::vector<Constraint> constraints;
  uint16_t margin_h = 0;  // columns off the left and right
  uint16_t margin_v = 0;  // rows off the top and bottom

  static Layout vertical(std::vector<Constraint> c) { return {Direction::Vertical, std::move(c)}; }
  static Layout horizontal(std::vector<Constraint> c) { return {Direction::Horizontal, std::move(c)}; }
  Layout& margin(uint16_t m) {
    margin_h = margin_v = m;
    return *this;
  }

  std::vector<Rect> split(Rect area) const;
};

}  // namespace tui
