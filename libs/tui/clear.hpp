#pragma once
// Clear: resets every cell of the area to a blank with default colours (under popups).

#include "tui/buffer.hpp"

namespace tui {

struct Clear {
  void render(Rect area, Buffer& buf) const {
    Rect r = area.intersection(buf.area());
    for (uint16_t y = r.y; y < r.bottom(); ++y)
      for (uint16_t x = r.x; x < r.right(); ++x) {
        buf.set_symbol(x, y, " ", 1, Style());  // blanks the outside half of a cut wide character
        *buf.cell(x, y) = Cell();
      }
  }
};

}  // namespace tui
