#pragma once
// The modal overlay of every mode but Normal: a bordered popup centred over the screen, sized to
// its content, with a fixed header and footer where the list scrolls, a scrollbar, the cursor of
// its text field, and the write-backs the key and mouse handlers read (`overlay_rect`,
// `overlay_rows`, the clamped `overlay_scroll`, `palette_row_rects`, and for the trade approval
// the request id that was shown whole and its buttons).
//
// The trade approval is a safety screen: when the terminal cannot show the whole request with its
// buttons, a one-line notice takes the popup's place and Execute stays refused until it is seen.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/state.hpp"
#include "tui/tui.hpp"

namespace tavik::ui {

struct OverlayContent {
  std::vector<tui::Line> lines;
  std::vector<std::pair<size_t, size_t>> palette_rows;  // (line index, entry id)
  std::optional<std::pair<size_t, size_t>> cursor;      // (line index, column)
  std::optional<size_t> buttons_line;                   // trade approval
};

// The lines of the overlay of app.mode for a screen `area` (full-width rules not yet widened).
OverlayContent build_overlay(const App& app, tui::Rect area);

void draw_overlay(tui::Frame& frame, App& app, tui::Rect area);

inline constexpr const char* kApprovalPending =
    " ⚠ Trade approval pending: enlarge the terminal to review it · esc cancel ";

}  // namespace tavik::ui
