#pragma once
// The 42-column sidebar: title with a bouncing dot, then a scrollable stack of portfolio tabs,
// portfolio rows, market watchlist, connections, activity log and debug metrics. Returns the
// hit-test rectangles the mouse handler reads; writes back only the clamped `sidebar_scroll`.

#include <array>
#include <string>
#include <vector>

#include "app/state.hpp"
#include "tui/tui.hpp"

namespace tavik::ui {

struct SidebarRects {
  tui::Rect tabs, portfolio_rows, market_rows, scrollbar;
};

extern const std::array<const char*, 11> BOUNCE_FRAMES;

SidebarRects render_sidebar(tui::Frame& frame, App& app, tui::Rect area);
// The market box in `area`; returns its inner area (zero when the box is too small).
tui::Rect render_market_panel(tui::Frame& frame, const App& app, tui::Rect area);

std::vector<tui::Line> render_portfolio_rows(const App& app, size_t count);
std::vector<tui::Line> render_market_rows(const App& app, size_t count, uint16_t width);
std::vector<tui::Line> render_activity_rows(const App& app, size_t count, uint16_t width);

// By display width: the first max − 1 characters and "…" when the text is wider than max.
std::string truncate_to_width(std::string_view text, size_t max);

// Rows the sidebar's stack takes for the current tab and tickers.
uint64_t sidebar_content_height(const App& app);

}  // namespace tavik::ui
