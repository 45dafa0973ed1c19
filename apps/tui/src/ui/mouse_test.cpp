// Mouse handling against frames drawn by the real renderer: every rectangle the handler tests is
// the one the last frame wrote.
#include "app/mouse.hpp"

#include <gtest/gtest.h>

#include "ui/screen_test_support.hpp"

namespace tavik::ui {
namespace {

using term::MouseButton;
using term::MouseEvent;
using term::MouseKind;
using testing::draw;
using testing::msg;
using testing::TestApp;

// Coordinates are screen cells counted from 0, the same as those of the drawn buffer.
MouseEvent down(uint16_t x, uint16_t y) { return {MouseKind::Down, MouseButton::Left, x, y, 0}; }
MouseEvent up(uint16_t x, uint16_t y) { return {MouseKind::Up, MouseButton::Left, x, y, 0}; }
MouseEvent drag(uint16_t x, uint16_t y) { return {MouseKind::Drag, MouseButton::Left, x, y, 0}; }
MouseEvent wheel(bool dn, uint16_t x, uint16_t y) {
  return {dn ? MouseKind::ScrollDown : MouseKind::ScrollUp, MouseButton::None, x, y, 0};
}

// The frame is drawn first because the handler needs the overlay's rectangle. The top left cell
// lies outside each of these overlays.
TEST(Mouse, ClickOutsideAnOverlayClosesItButNotTheApprovalOrQuitting) {
  for (Mode m : {Mode::Help, Mode::CommandPalette, Mode::Status, Mode::TradeApproval, Mode::Quitting}) {
    TestApp t;
    t->mode = m;
    // Closing must also empty the palette's query; in the two modes that stay open the query is
    // left alone.
    t->palette_query.text = "x";
    draw(t.app, 100, 40);
    t->handle_mouse(down(0, 0));
    SCOPED_TRACE(int(m));
    const bool stays = m == Mode::TradeApproval || m == Mode::Quitting;
    EXPECT_EQ(t->mode, stays ? m : Mode::Normal);
    EXPECT_EQ(t->palette_query.text, stays ? "x" : "");
  }
}

TEST(Mouse, ApprovalClickSelectsTheButtonUnderThePointer) {
  TestApp t;
  TradeApprovalRequest r;
  r.approval_id = "a1";
  r.side = "buy";
  // Queues the request and also switches the App to the approval mode, which the test does not set
  // itself.
  t->push_trade_approval("t1", r);
  auto d = draw(t.app, 100, 40);
  const int y = testing::find_row(d.buffer, " Execute ");
  ASSERT_NE(y, -1);
  // The button positions are read from the drawn frame, so the test follows the layout. " Execute
  // " is 9 cells wide and " Cancel " 8, so the cases below click the first and last cell of each:
  // ex and ex + 8, cx and cx + 7.
  const int ex = testing::find_col(d.buffer, uint16_t(y), " Execute ");
  const int cx = testing::find_col(d.buffer, uint16_t(y), " Cancel ");
  struct Case {
    int x;
    ApprovalButton want;
  };
  // Cancel lies left of the popup's middle: the drawn button decides, not the half of the popup.
  for (const Case& c : {Case{ex, ApprovalButton::Execute}, Case{cx + 7, ApprovalButton::Cancel},
                        Case{ex + 8, ApprovalButton::Execute}, Case{cx, ApprovalButton::Cancel}}) {
    t->handle_mouse(down(uint16_t(c.x), uint16_t(y)));
    EXPECT_EQ(t->approval_button, c.want) << c.x;
  }
  // Starts from Cancel so that a stray hit on Execute would be seen.
  t->approval_button = ApprovalButton::Cancel;
  t->handle_mouse(down(uint16_t(ex + 10), uint16_t(y)));  // the gap between the buttons
  EXPECT_EQ(t->approval_button, ApprovalButton::Cancel);
  t->handle_mouse(down(uint16_t(ex), uint16_t(y + 2)));  // the hint line
  EXPECT_EQ(t->approval_button, ApprovalButton::Cancel);
  // Selecting a button does not answer the request, so the approval is still open after all the
  // clicks.
  EXPECT_EQ(t->mode, Mode::TradeApproval);
}

TEST(Mouse, ClickOnAToolGroupHeaderTogglesItAndStartsNoSelection) {
  TestApp t;
  t->sidebar_visible = false;
  // A call and its result next to each other form one group, whose header is the first line of the
  // chat.
  t->messages = {msg(Role::Tool, "{}", "get_price call"), msg(Role::Tool, "1", "get_price result")};
  draw(t.app, 80, 30);
  t->handle_mouse(down(5, 0));
  // Either entry may carry the group's flag, so the test accepts both.
  EXPECT_TRUE(t->messages[0].group_expanded || t->messages[1].group_expanded);
  EXPECT_FALSE(t->selecting);
  EXPECT_FALSE(t->selection_anchor);
  ASSERT_TRUE(t->toast);
  EXPECT_EQ(t->toast->text, "Toggled tool details");
}

// Stands in for the clipboard: it records each text, and fail makes the write report an error.
struct Copied {
  std::vector<std::string> texts;
  bool fail = false;
};

// The callback holds c by reference, so c must outlive any call to it. The text is stored before
// the failure is returned, which lets a test check what was sent even when copying fails.
void with_clipboard(App& app, Copied& c) {
  app.services.set_clipboard = [&c](const std::string& text) -> base::Status {
    c.texts.push_back(text);
    if (c.fail) return base::fail("no terminal");
    return {};
  };
}

TEST(Mouse, SelectionColumnsAreTheTextsOwnAndCopyIsInclusive) {
  TestApp t;
  Copied copied;
  with_clipboard(t.app, copied);
  t->sidebar_visible = false;
  t->messages = {msg(Role::User, "abcdefgh")};
  auto d = draw(t.app, 80, 30);
  // Line 2 is "│ abcdefgh", drawn from the text rectangle's left edge, column 2 of the screen.
  ASSERT_EQ(testing::find_col(d.buffer, 2, "│ abcdefgh"), 2);
  // Within the line the bar is column 0, the space 1 and "a" 2, so "c" is 4 and "f" is 7. Adding
  // the text's left edge, 2, gives the screen column.
  t->handle_mouse(down(2 + 7, 2));  // on "f"
  t->handle_mouse(drag(2 + 4, 2));  // back to "c"
  t->handle_mouse(up(2 + 4, 2));
  // The release does the copying. Both the cell pressed and the cell released on are included,
  // although the drag ran backwards.
  ASSERT_EQ(copied.texts.size(), 1u);
  EXPECT_EQ(copied.texts[0], "cdef");
  EXPECT_EQ(t->toast->text, "Copied to clipboard");
  // The highlight covers the selected cells of the same columns.
  d = draw(t.app, 80, 30);
  EXPECT_EQ(d.buffer.cell(2 + 4, 2)->symbol, "c");
  EXPECT_EQ(d.buffer.cell(2 + 4, 2)->bg, palette(0).accent);
  // The cell holding "b", just left of the selection, must stay plain.
  EXPECT_NE(d.buffer.cell(2 + 3, 2)->bg, palette(0).accent);

  copied.fail = true;
  t->handle_mouse(down(2, 1));
  t->handle_mouse(drag(2 + 9, 2));
  t->handle_mouse(up(2 + 9, 2));
  EXPECT_EQ(copied.texts.back(), "│ 12:00:00\n│ abcdefgh");
  EXPECT_EQ(t->toast->text, "Failed to copy");
  EXPECT_EQ(t->toast->kind, ToastKind::Error);
}

TEST(Mouse, DragBelowTheChatScrollsOneLinePerEvent) {
  TestApp t;
  t->sidebar_visible = false;
  for (int i = 0; i < 20; ++i) t->messages.push_back(msg(Role::User, "m"));
  // Starts at the top, so there are lines left below to scroll into.
  t->chat_scroll = 0;
  draw(t.app, 80, 30);
  t->handle_mouse(down(4, 0));
  ASSERT_TRUE(t->selecting);
  // The chat covers rows 0 to 22 of this frame, so row 29 is below it. No frame is drawn between
  // the two drags, so each event itself has to move the scroll by one.
  t->handle_mouse(drag(4, 29));
  EXPECT_EQ(t->chat_scroll, 1u);
  t->handle_mouse(drag(4, 29));
  EXPECT_EQ(t->chat_scroll, 2u);
  // The selection follows to the last visible line: scroll 2 plus view row 22.
  EXPECT_EQ(t->selection_cursor->first, 2u + 22u);
}

TEST(Mouse, ChatThumbGrabbedWhereItIsDrawnAndDraggedToTheEnd) {
  TestApp t;
  t->sidebar_visible = false;
  for (int i = 0; i < 40; ++i) t->messages.push_back(msg(Role::User, "m"));
  t->chat_scroll = 0;
  auto d = draw(t.app, 80, 30);
  const Rect bar = t->chat_scrollbar_rect;
  ASSERT_FALSE(bar.empty());
  // The drawn thumb: the "┃" cells of the column.
  std::vector<uint16_t> thumb;
  // Reading the thumb from the drawn cells ties the handler's idea of its place to what the user
  // sees.
  for (uint16_t y = bar.y; y < bar.y + bar.height; ++y)
    if (d.buffer.cell(bar.x, y)->symbol == "┃") thumb.push_back(y);
  ASSERT_FALSE(thumb.empty());
  t->handle_mouse(down(bar.x, thumb.back()));  // on the thumb: grabbed, nothing moves
  EXPECT_TRUE(t->dragging_chat_scrollbar);
  // The grab is the distance from the thumb's first cell to the pointer, so pressing its last cell
  // does not make it jump.
  EXPECT_EQ(t->chat_scrollbar_grab, thumb.back() - thumb.front());
  EXPECT_EQ(t->chat_scroll, 0u);
  // Past the end of the track, to check that the scroll stops at the largest offset. It must be
  // that number itself and not kFollow.
  t->handle_mouse(drag(bar.x, uint16_t(bar.y + bar.height + 5)));
  const uint64_t max = t->chat_lines - t->chat_viewport;
  EXPECT_EQ(t->chat_scroll, max);
  EXPECT_NE(t->chat_scroll, kFollow);
  t->handle_mouse(up(bar.x, 0));
  EXPECT_FALSE(t->dragging_chat_scrollbar);
  // Redrawn at the end, the thumb sits at the bottom of the track.
  d = draw(t.app, 80, 30);
  // The cell above the lower arrow is the last one the thumb can reach.
  EXPECT_EQ(d.buffer.cell(bar.x, uint16_t(bar.y + bar.height - 2))->symbol, "┃");
}

TEST(Mouse, SidebarThumbAndContentHeight) {
  TestApp t;
  // Ten market rows and two holdings make the content taller than this 30-row frame, so the
  // sidebar has a scrollbar.
  for (int i = 0; i < 10; ++i) t->tickers.push_back(MarketRow{"BTC/USDT", 1, 1});
  t->spot_rows = {HoldingRow{"A", "", 1, 1}, HoldingRow{"B", "", 1, 1}};
  t->spot_loading = t->watchlist_loading = false;
  auto d = draw(t.app, 120, 30);
  const Rect bar = t->sidebar_scrollbar_rect;
  ASSERT_FALSE(bar.empty());
  EXPECT_EQ(bar.height, 30 - 4);  // the sidebar has no top or bottom border: rows 3..28
  // A press off the thumb moves the scroll at once and also starts a drag. It takes the focus from
  // the input as well.
  t->handle_mouse(down(bar.x, uint16_t(bar.y + bar.height - 1)));  // the end arrow: below the thumb
  EXPECT_TRUE(t->dragging_sidebar_scrollbar);
  EXPECT_FALSE(t->input_focused);
  EXPECT_GT(t->sidebar_scroll, 0);
  t->handle_mouse(drag(bar.x, 200));
  // The limit is content height less visible height: 44 - 26 = 18.
  EXPECT_EQ(t->sidebar_scroll, 44 - bar.height);  // content 10 + 4 + 30
  t->handle_mouse(up(0, 0));
  EXPECT_FALSE(t->dragging_sidebar_scrollbar);
}

TEST(Mouse, SidebarTabsRowsAndWheel) {
  TestApp t;
  t->spot_rows = {HoldingRow{"A", "", 1, 1}, HoldingRow{"B", "", 1, 1}, HoldingRow{"C", "", 1, 1}};
  t->spot_loading = false;
  t->tickers = {MarketRow{"A/B", 1, 1}, MarketRow{"C/D", 1, 1}};
  t->watchlist_loading = false;
  draw(t.app, 120, 60);
  const Rect tabs = t->tabs_rect;
  struct Case {
    uint16_t dx;
    PortfolioTab tab;
  };
  // One click at the first cell, one just past the first third and one on the last cell, to reach
  // each of the three tabs.
  for (const Case& c : {Case{0, PortfolioTab::Spot}, Case{uint16_t(tabs.width / 3 + 1), PortfolioTab::Perps},
                        Case{uint16_t(tabs.width - 1), PortfolioTab::Predict}}) {
    t->handle_mouse(down(uint16_t(tabs.x + c.dx), tabs.y));
    EXPECT_EQ(t->portfolio_tab, c.tab) << c.dx;
  }
  // Back to the spot tab, then a new frame, so that the row rectangles match the list being
  // clicked.
  t->handle_mouse(down(tabs.x, tabs.y));
  draw(t.app, 120, 60);
  t->handle_mouse(down(t->portfolio_rows_rect.x, uint16_t(t->portfolio_rows_rect.y + 2)));
  EXPECT_EQ(t->portfolio_selected, 2u);
  t->handle_mouse(down(t->portfolio_rows_rect.x, uint16_t(t->portfolio_rows_rect.y + 5)));
  EXPECT_EQ(t->portfolio_selected, 2u);  // below the rows: the last row
  // The second market row gives index 1, counted from the top of its own rectangle.
  t->handle_mouse(down(t->market_rows_rect.x, uint16_t(t->market_rows_rect.y + 1)));
  EXPECT_EQ(t->market_selected, 1u);

  // The wheel over an empty chat moves the portfolio selection one row per step.
  t->handle_mouse(wheel(false, 5, 5));
  EXPECT_EQ(t->portfolio_selected, 1u);
  // Two more steps from row 1 reach row 0 and then stay there, so the unsigned index does not
  // wrap.
  t->handle_mouse(wheel(false, 5, 5));
  t->handle_mouse(wheel(false, 5, 5));
  EXPECT_EQ(t->portfolio_selected, 0u);
  // Over the sidebar it scrolls the sidebar.
  t->handle_mouse(wheel(true, 100, 10));
  EXPECT_EQ(t->sidebar_scroll, 2);
}

TEST(Mouse, ThemeAndSessionPickersSelectByRow) {
  TestApp t;
  t->mode = Mode::ThemePicker;
  draw(t.app, 100, 40);
  // The list starts three rows below the popup's top edge, so adding 4 hits the fifth theme, index
  // 4. The click applies the theme, saves it once and closes the picker.
  t->handle_mouse(down(uint16_t(t->overlay_rect.x + 3), uint16_t(t->overlay_rect.y + 3 + 4)));
  EXPECT_EQ(t->theme, 4u);
  EXPECT_EQ(t->mode, Mode::Normal);
  EXPECT_EQ(t.world->saved_themes, std::vector<size_t>{4});

  t->mode = Mode::SessionPicker;
  t->sessions = {SessionInfo{"a", "one", 0, 0}, SessionInfo{"b", "two", 0, 0}};
  draw(t.app, 100, 40);
  t->handle_mouse(down(uint16_t(t->overlay_rect.x + 3), uint16_t(t->overlay_rect.y + 3 + 1)));
  EXPECT_EQ(t->session_selected, 1u);
  auto d = draw(t.app, 100, 40);
  // The marker must be drawn on the very row that was clicked, so drawing and hit testing agree on
  // where the list starts.
  EXPECT_EQ(testing::find_row(d.buffer, "▸ two"), t->overlay_rect.y + 3 + 1);
}

}  // namespace
}  // namespace tavik::ui
