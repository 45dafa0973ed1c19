/*
 * Turns mouse events into changes of App state. App::handle_mouse routes a press to left_down,
 * movement with the button held to drag, and wheel steps to wheel. A press decides what the
 * gesture means: it sets a scrollbar flag with a grab offset, or starts a selection. Drag events
 * then follow that choice until the release clears it, copying the text if it was a selection.
 * Selections are held as (line, character) pairs in the chat's whole text, not as screen cells, so
 * they stay on the same text while the chat scrolls.
 */
#include "app/mouse.hpp"

#include <algorithm>

#include "app/commands.hpp"
#include "base/utf8.hpp"
#include "tui/scrollbar.hpp"

namespace tavik {

using term::MouseButton;
using term::MouseEvent;
using term::MouseKind;

namespace {

tui::Rect to_tui(const Rect& r) { return {r.x, r.y, r.width, r.height}; }

// The bars as drawn: arrows at both ends, the thumb between them.
const tui::Scrollbar& bar() {
  static const tui::Scrollbar b;
  return b;
}

// Takes the effective position, not the raw chat_scroll, so the thumb is computed from the line
// shown at the top.
tui::ScrollbarState chat_state(const App& app) {
  return {app.chat_lines, app.chat_viewport, app.effective_chat_position()};
}

// The sidebar's content height in rows, with minimums for short lists: 5 tickers and 2 spot rows
// give 5 + 4 + 30 = 39. Tabs other than Perps count the spot rows.
uint64_t sidebar_height(const App& app) {
  size_t rows = app.portfolio_tab == PortfolioTab::Perps ? app.perps_rows.size() : app.spot_rows.size();
  return std::max<uint64_t>(3, app.tickers.size()) + std::max<uint64_t>(4, rows) + 30;
}

tui::ScrollbarState sidebar_state(const App& app) {
  const uint64_t v = app.sidebar_scrollbar_rect.height;
  return {sidebar_height(app), v, app.sidebar_scroll};
}

// Here row is where the top of the thumb should go, not the pointer's row: callers subtract the
// grab offset first. Content that fits the viewport has nowhere to scroll, so the position becomes
// 0.
void scroll_chat_to(App& app, uint16_t row) {
  if (app.chat_scrollbar_rect.height == 0) return;
  if (app.chat_viewport >= app.chat_lines) {
    app.chat_scroll = 0;
    return;
  }
  app.chat_scroll = bar().position_at(to_tui(app.chat_scrollbar_rect), chat_state(app), row);
}

void scroll_sidebar_to(App& app, uint16_t row) {
  if (app.sidebar_scrollbar_rect.height == 0) return;
  auto st = sidebar_state(app);
  if (st.viewport_length >= st.content_length) {
    app.sidebar_scroll = 0;
    return;
  }
  app.sidebar_scroll = tui::clamp16(bar().position_at(to_tui(app.sidebar_scrollbar_rect), st, row));
}

void focus_input(App& app) {
  app.input_focused = true;
  app.input.move_to_end();
}

void clear_selection(App& app) {
  app.selection_anchor.reset();
  app.selection_cursor.reset();
  app.selecting = false;
}

const std::vector<HoldingRow>& tab_rows(const App& app) {
  return app.portfolio_tab == PortfolioTab::Perps ? app.perps_rows : app.spot_rows;
}

// Moves the scroll offset just far enough to show the selected row. With 5 visible rows, scroll 0
// and selection 7, the scroll becomes 7 + 1 - 5 = 3, showing rows 3 to 7. The last step caps it so
// that a list that shrank leaves no blank rows below its end.
void keep_portfolio_visible(App& app) {
  const size_t n = tab_rows(app).size();
  const size_t v = std::max<size_t>(1, app.portfolio_rows_rect.height);
  size_t s = app.portfolio_scroll;
  const size_t i = app.portfolio_selected;
  if (i >= s && i >= s + v) s = i + 1 - v;
  if (i < s) s = i;
  app.portfolio_scroll = std::min(s, n > v ? n - v : 0);
}

void close_overlay_by_click(App& app) {
  app.mode = Mode::Normal;
  app.overlay_scroll = 0;
  app.palette_row_rects.clear();
  app.palette_query.clear();
  app.palette_selected = 0;
}

// The selection column within the chat's text, which starts one column right of chat_rect.
uint64_t text_column(const App& app, uint16_t column) { return tui::sat_sub(column, tui::sat_add(app.chat_rect.x, 1)); }

// Maps a click inside the overlay to a list index by subtracting the rows above the list. A theme
// or palette click acts at once; in the session, provider and model pickers it just moves the
// selection.
void overlay_click(App& app, uint16_t column, uint16_t row) {
  const uint16_t y = app.overlay_rect.y;
  switch (app.mode) {
    case Mode::ThemePicker:
      // Six theme rows: with y = 10, row 13 is theme 0 and row 18 is theme 5. The theme stays
      // applied even if saving it fails.
      if (row >= y + 3 && row <= y + 8) {
        app.theme_selected = app.theme = size_t(row - y - 3);
        (void)app.services.save_theme(app.theme);
        close_overlay_by_click(app);
      }
      break;
    case Mode::CommandPalette:
      for (const auto& [entry, rect] : app.palette_row_rects) {
        if (!rect.contains(column, row)) continue;
        // The rectangles carry palette entry numbers, while palette_selected is a position in the
        // filtered list. If the filter leaves entries 2, 5 and 9, a click on entry 5 selects
        // position 1.
        auto filtered = palette_filter(app.palette_query.text);
        auto at = std::find(filtered.begin(), filtered.end(), entry);
        if (at != filtered.end()) app.palette_selected = size_t(at - filtered.begin());
        size_t e = entry;  // the rectangles go away with the overlay
        app.run_palette_entry(e);
        if (app.quit_requested) {
          app.quit_requested = false;
          app.running = false;
        }
        // Must leave the loop here, since running the entry can clear the vector being iterated.
        break;
      }
      break;
    case Mode::SessionPicker:
      if (row >= y + 3) {
        size_t i = size_t(row - y - 3) + app.overlay_scroll;
        if (i < app.sessions.size()) app.session_selected = i;
      }
      break;
    case Mode::ProviderPicker:
      if (row >= y + 3) {
        size_t i = size_t(row - y - 3);
        if (i < app.providers.size()) app.provider_selected = i;
      }
      break;
    case Mode::ModelPicker:
      // This list starts one row lower than the other pickers. model_selected is a position in
      // model_choices(), so the filter applies and the last row, for a custom model, can be
      // selected too.
      if (row >= y + 4) {
        size_t i = size_t(row - y - 4) + app.overlay_scroll;
        if (i < app.model_choices().size()) app.model_selected = i;
      }
      break;
    case Mode::TradeApproval:
      // Only a click on a button as drawn selects it; the decision still needs Enter or Esc.
      if (app.approval_execute_rect.contains(column, row))
        app.approval_button = ApprovalButton::Execute;
      else if (app.approval_cancel_rect.contains(column, row))
        app.approval_button = ApprovalButton::Cancel;
      break;
    default:
      break;
  }
}

// The first matching area takes the press, so the order of the tests matters. An open overlay
// comes first and swallows the press even when it lands outside. The scrollbars come before the
// chat and the sidebar, so where areas overlap the bar wins.
void left_down(App& app, uint16_t column, uint16_t row) {
  if (app.mode != Mode::Normal && !app.overlay_rect.empty()) {
    if (app.overlay_rect.contains(column, row))
      overlay_click(app, column, row);
    else if (app.mode != Mode::TradeApproval && app.mode != Mode::Quitting)
      close_overlay_by_click(app);
    return;
  }
  if (app.mode == Mode::TradeApproval || app.mode == Mode::Quitting) return;  // nothing under them acts
  if (app.sidebar_scrollbar_rect.contains(column, row)) {
    app.input_focused = false;
    clear_selection(app);
    app.dragging_sidebar_scrollbar = true;
    // The grab offset keeps the thumb from jumping under the pointer. If the thumb starts at row
    // 12 and is pressed at row 14, the grab is 2, and dragging to row 20 puts its top at 18. A
    // press beside the thumb centres it on the pointer instead: height 5 gives a grab of 2.
    tui::Rect thumb = bar().thumb_area(to_tui(app.sidebar_scrollbar_rect), sidebar_state(app));
    if (thumb.contains(column, row)) {
      app.sidebar_scrollbar_grab = uint16_t(row - thumb.y);
    } else {
      app.sidebar_scrollbar_grab = uint16_t(thumb.height / 2);
      scroll_sidebar_to(app, tui::sat_sub(row, app.sidebar_scrollbar_grab));
    }
    return;
  }
  // When the whole chat fits, the bar is inactive and the press goes on to the tests below.
  if (app.chat_scrollbar_rect.contains(column, row) && app.chat_viewport < app.chat_lines) {
    app.input_focused = true;
    clear_selection(app);
    app.dragging_chat_scrollbar = true;
    tui::Rect thumb = bar().thumb_area(to_tui(app.chat_scrollbar_rect), chat_state(app));
    if (thumb.contains(column, row)) {
      app.chat_scrollbar_grab = uint16_t(row - thumb.y);
    } else {
      app.chat_scrollbar_grab = uint16_t(thumb.height / 2);
      scroll_chat_to(app, tui::sat_sub(row, app.chat_scrollbar_grab));
    }
    return;
  }
  if (app.chat_rect.contains(column, row)) {
    focus_input(app);
    uint64_t off = row - app.chat_rect.y;
    uint64_t pos = app.effective_chat_position();
    // Saturates instead of wrapping, so a huge position can't turn into a line near the top.
    uint64_t line = pos > UINT64_MAX - off ? UINT64_MAX : pos + off;
    if (app.toggle_tool_detail_at_line(line)) {
      clear_selection(app);
      app.notify("Toggled tool details", ToastKind::Info, 1200);
    } else {
      // Both ends start on the same character. selection_text counts both ends as included, so
      // this is already a selection of one character.
      app.selection_anchor = app.selection_cursor = std::make_pair(line, text_column(app, column));
      app.selecting = true;
    }
    return;
  }
  if (app.input_rect.contains(column, row)) {
    focus_input(app);
    return;
  }
  if (app.sidebar_rect.contains(column, row)) {
    app.input_focused = false;
    if (app.tabs_rect.contains(column, row) && app.tabs_rect.width > 0) {
      // Splits the tab strip into thirds without rounding the borders. At width 20, offsets 0 to 6
      // are Spot (6 * 3 = 18 < 20), 7 to 13 are Perps (39 < 40) and 14 to 19 are Predict.
      uint32_t rel = uint32_t(column - app.tabs_rect.x) * 3, w = app.tabs_rect.width;
      app.portfolio_tab = rel < w ? PortfolioTab::Spot : rel < 2 * w ? PortfolioTab::Perps : PortfolioTab::Predict;
      app.portfolio_scroll = app.portfolio_selected = 0;
    } else if (app.portfolio_rows_rect.contains(column, row)) {
      const size_t n = tab_rows(app).size();
      size_t i = app.portfolio_scroll + size_t(row - app.portfolio_rows_rect.y);
      // A click below the last row selects the last row; an empty list gives 0.
      app.portfolio_selected = std::min(i, n ? n - 1 : 0);
      keep_portfolio_visible(app);
    } else if (app.market_rows_rect.contains(column, row) && app.market_rows_rect.height > 0) {
      size_t i = size_t(row - app.market_rows_rect.y);
      if (!app.tickers.empty() && i < app.tickers.size()) app.market_selected = i;
    }
    return;
  }
  if (app.main_rect.contains(column, row)) focus_input(app);
}

// A blank selection leaves the clipboard alone and shows no toast. set_clipboard may be unset, and
// that is reported as a failed copy.
void copy_selection(App& app) {
  if (!app.selection_anchor || !app.selection_cursor) return;
  std::string text = selection_text(app);
  if (base::utf8::trim(text).empty()) return;
  base::Status s = app.services.set_clipboard ? app.services.set_clipboard(text) : base::fail("no clipboard");
  if (s.ok())
    app.notify("Copied to clipboard", ToastKind::Info, 2200);
  else
    app.notify("Failed to copy", ToastKind::Error, 2200);
}

void drag(App& app, uint16_t column, uint16_t row) {
  if (app.dragging_sidebar_scrollbar) {
    scroll_sidebar_to(app, tui::sat_sub(row, app.sidebar_scrollbar_grab));
  } else if (app.dragging_chat_scrollbar) {
    scroll_chat_to(app, tui::sat_sub(row, app.chat_scrollbar_grab));
  } else if (app.selecting && app.chat_rect.width > 0) {
    const Rect& c = app.chat_rect;
    // Pulls the pointer back inside the chat. The width test above matters: with width 0 the upper
    // bound would fall below the lower one, which std::clamp doesn't allow.
    uint16_t col = std::clamp<uint16_t>(column, c.x, uint16_t(c.x + c.width - 1));
    uint16_t last_row = uint16_t(c.y + (c.height ? c.height - 1 : 0));
    uint16_t r = std::clamp<uint16_t>(row, c.y, last_row);
    // Dragging past an edge scrolls one line per event. This has to come before the cursor is
    // computed, because the position read there must already include the scroll for the selection
    // to reach the newly shown line.
    if (row > last_row)
      app.scroll_chat_down(1);
    else if (row < c.y)
      app.scroll_chat_up(1);
    app.selection_cursor = std::make_pair(app.effective_chat_position() + (r - c.y), text_column(app, col));
  }
}

// Over the sidebar the wheel scrolls it. Elsewhere it scrolls the chat, or moves the portfolio
// selection while there are no messages.
void wheel(App& app, bool down, uint16_t column, uint16_t row) {
  if (app.sidebar_rect.contains(column, row)) {
    app.sidebar_scroll = down ? tui::sat_add(app.sidebar_scroll, 2) : tui::sat_sub(app.sidebar_scroll, 2);
  } else if (!app.messages.empty()) {
    down ? app.scroll_chat_down(2) : app.scroll_chat_up(2);
  } else {
    const size_t n = tab_rows(app).size();
    if (down && app.portfolio_selected + 1 < n)
      ++app.portfolio_selected;
    else if (!down && app.portfolio_selected > 0)
      --app.portfolio_selected;
    app.portfolio_selected = std::min(app.portfolio_selected, n ? n - 1 : 0);
    keep_portfolio_visible(app);
  }
}

}  // namespace

std::string selection_text(const App& app) {
  if (!app.selection_anchor || !app.selection_cursor || app.chat_plain_lines.empty()) return "";
  auto a = std::min(*app.selection_anchor, *app.selection_cursor);
  auto b = std::max(*app.selection_anchor, *app.selection_cursor);
  std::string out;
  for (uint64_t l = a.first; l <= b.first && l < app.chat_plain_lines.size(); ++l) {
    const std::string& line = app.chat_plain_lines[l];
    const uint64_t len = base::utf8::length(line);
    uint64_t from = 0, to = len;  // characters [from, to)
    if (l == a.first) from = a.second;
    if (l == b.first) to = std::min<uint64_t>(b.second + 1, len);
    // A drag can end right of a short line's text; the start is capped so that such a line adds
    // nothing but its newline.
    from = std::min(from, len);
    if (l > a.first) out += '\n';
    if (from < to) {
      // Columns count characters, not bytes. The byte length of the first part gives the offset to
      // cut at, so a multi-byte character isn't split.
      std::string_view head = base::utf8::truncate(line, from);
      out += base::utf8::truncate(std::string_view(line).substr(head.size()), to - from);
    }
  }
  return out;
}

void App::handle_mouse(const MouseEvent& e) {
  switch (e.kind) {
    case MouseKind::Down:
      if (e.button == MouseButton::Left) left_down(*this, e.column, e.row);
      break;
    case MouseKind::Up:
      // Older terminal mouse protocols don't say which button was released, so None also ends the
      // gesture. Otherwise a drag could stay active after the release.
      if (e.button != MouseButton::Left && e.button != MouseButton::None) break;
      if (dragging_sidebar_scrollbar) {
        dragging_sidebar_scrollbar = false;
        sidebar_scrollbar_grab = 0;
      } else if (dragging_chat_scrollbar) {
        dragging_chat_scrollbar = false;
        chat_scrollbar_grab = 0;
      } else if (selecting) {
        // The anchor and cursor stay set after the copy, so the selection remains until another
        // action clears or replaces it.
        copy_selection(*this);
        selecting = false;
      }
      break;
    case MouseKind::Drag:
      if (e.button == MouseButton::Left) drag(*this, e.column, e.row);
      break;
    case MouseKind::ScrollDown:
      wheel(*this, true, e.column, e.row);
      break;
    case MouseKind::ScrollUp:
      wheel(*this, false, e.column, e.row);
      break;
    default:
      break;
  }
}

}  // namespace tavik
