#pragma once
// Clear: resets every cell of the area to a blank with default colours (under popups).

#include "tui/buffer.hpp"

namespace tui {

struct Clear {
  void render(Rect area, Buffer& buf) const {
    Rect r = area.intersection(buf.area());
    if (r.empty()) return;
    for (uint16_t y = r.y; y < r.bottom(); ++y) {
      // Only the edge cells can hold half of a wide character whose other half lies outside:
      // blanking them blanks that outside half too.
      buf.set_symbol(r.x, y, " ", 1, Style());
      buf.set_symbol(uint16_t(r.right() - 1), y, " ", 1, Style());
    }
    buf.reset(r);
  }
};

}  // namespace tui
