#pragma once
// A block: a background style over an area, borders on any subset of sides, and titles on the top
// or bottom row (left, centred or right). `inner` is the area left inside; drawing clips.

#include <vector>

#include "tui/buffer.hpp"

namespace tui {

enum Borders : uint8_t { NoBorders = 0, Top = 1, Right = 2, Bottom = 4, Left = 8, AllBorders = 15 };
constexpr Borders operator|(Borders a, Borders b) { return Borders(uint8_t(a) | uint8_t(b)); }

enum class BorderType : uint8_t { Plain, Rounded, Double, Thick };
enum class TitlePosition : uint8_t { Top, Bottom };

struct Title {
  Line content;
  Alignment alignment = Alignment::Left;
  TitlePosition position = TitlePosition::Top;
};

struct Block {
  Borders borders = NoBorders;
  BorderType border_type = BorderType::Plain;
  Style border_style;  // over `style`, for border cells
  Style style;         // patched over every cell of the area
  Style title_style;   // under each title's own styles
  std::vector<Title> titles;

  static Block bordered() {
    Block b;
    b.borders = AllBorders;
    return b;
  }
  Block& with_borders(Borders b) {
    borders = b;
    return *this;
  }
  Block& with_type(BorderType t) {
    border_type = t;
    return *this;
  }
  Block& with_border_style(Style s) {
    border_style = s;
    return *this;
  }
  Block& with_style(Style s) {
    style = s;
    return *this;
  }
  Block& title(Line l, Alignment a = Alignment::Left, TitlePosition p = TitlePosition::Top) {
    titles.push_back({std::move(l), a, p});
    return *this;
  }

  // The area inside the borders; a row holding titles counts as a border row.
  Rect inner(Rect area) const;
  // The area inside what render(area, buf) draws: `area` clipped to the buffer first, as render
  // clips it, so text drawn inside never lands on a border drawn at the clipped edge.
  Rect inner(Rect area, const Buffer& buf) const { return inner(area.intersection(buf.area())); }
  void render(Rect area, Buffer& buf) const;
};

}  // namespace tui
