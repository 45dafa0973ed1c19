#pragma once
// A tab bar on the first row of its area: padding, title, padding, with a divider between tabs.
// The selected title gets `highlight_style` over `style`. Clipped at the right edge.

#include <optional>

#include "tui/block.hpp"

namespace tui {

struct Tabs {
  std::vector<Line> titles;
  size_t selected = 0;
  Style style;
  Style highlight_style;
  Span divider{"│"};
  Span padding_left{" "};
  Span padding_right{" "};
  std::optional<Block> block;

  Tabs() = default;
  explicit Tabs(std::vector<Line> t) : titles(std::move(t)) {}
  // Cells the bar takes, for centring it.
  size_t width() const;
  void render(Rect area, Buffer& buf) const;
};

}  // namespace tui
