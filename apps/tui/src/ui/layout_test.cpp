/*
 * Checks whole frames drawn without a terminal. Most tests set up a TestApp, draw it at a chosen
 * size, then compare buffer cells and the rectangles, scroll figures and caches that drawing wrote
 * back into the App. Tests that draw more than once on the same App also check what is carried
 * from frame to frame. Sweeps over sizes and modes cover the narrow and short screens where rows
 * run out, and the streaming test holds incremental frames against a fresh render of the whole
 * transcript.
 */
#include "ui/layout.hpp"

#include <gtest/gtest.h>

#include "ui/screen_test_support.hpp"

namespace tavik::ui {
namespace {

using testing::draw;
using testing::find_row;
using testing::msg;
using testing::TestApp;

// A transcript of `n` one-line user messages: 3 lines each, the first with one more empty line.
void fill(App& app, size_t n) {
  for (size_t i = 0; i < n; ++i) app.messages.push_back(msg(Role::User, "m" + std::to_string(i)));
  // The generation is part of the render cache's key, so raising it makes the next draw render the
  // new messages.
  app.chat_generation++;
}

// At 100 by 30 the rows below the chat take 7, leaving it 23. The blank row is then 23, the tip 24
// and the input box starts at 25, inset by one column on each side. Showing the sidebar takes 42
// columns from the main column.
TEST(FrameLayout, SidebarHiddenGivesTheMainColumnTheWidth) {
  TestApp t;
  t->sidebar_visible = false;
  draw(t.app, 100, 30);
  EXPECT_EQ(t->main_rect, (Rect{0, 0, 100, 30}));
  EXPECT_EQ(t->sidebar_rect, Rect{});
  EXPECT_EQ(t->input_rect, (Rect{1, 25, 98, 3}));
  t->sidebar_visible = true;
  draw(t.app, 100, 30);
  EXPECT_EQ(t->main_rect, (Rect{0, 0, 58, 30}));
  EXPECT_EQ(t->sidebar_rect, (Rect{58, 0, 42, 30}));
}

TEST(FrameLayout, EmptyTranscriptShowsLogoAndNoToastOrChatRects) {
  TestApp t;
  t->notify("hello", ToastKind::Info, 5000);
  // A leftover rectangle from an imagined earlier frame, to prove that drawing with no messages
  // resets it.
  t->chat_rect = Rect{1, 1, 5, 5};
  auto d = draw(t.app, 120, 40);
  int top = find_row(d.buffer, "████████╗ █████╗");
  EXPECT_GT(top, 0);
  // The toast is drawn only along with a transcript, so the pending one must not appear here.
  EXPECT_EQ(find_row(d.buffer, "hello"), -1);
  EXPECT_EQ(t->chat_rect, Rect{});
  EXPECT_EQ(t->chat_scrollbar_rect, Rect{});
  // The logo's first letter row in the lightest accent, the third in the accent.
  int x = testing::find_col(d.buffer, uint16_t(top), "████████╗");
  EXPECT_EQ(d.buffer.cell(uint16_t(x), uint16_t(top))->fg, palette(0).accent_light);
  // The row found is the logo's index 1, after the empty first entry, so top + 2 is index 3 and
  // falls in the accent band. That row opens with three spaces, hence x + 3.
  EXPECT_EQ(d.buffer.cell(uint16_t(x + 3), uint16_t(top + 2))->fg, palette(0).accent);
}

TEST(FrameLayout, ParticlesLandInTheChatAreaFromTheBottom) {
  TestApp t;
  t->theme = 2;
  // The first particle belongs in the bottom left cell and the second in the top right one. The
  // third has negative coordinates, which are clamped to 0, so it lands on the first with the same
  // glyph and kind.
  t->particles = {Particle{0, 0, 0, U'o', 1}, Particle{79.9, 29.9, 0, U'\u25cf', 2}, Particle{-5, -3, 0, U'o', 1}};
  // Calls draw_particles directly, so no other part of the frame can cover the cells. An 80 by 30
  // area makes the scaling one to one: 79.9 becomes column 79, and 29.9 becomes 29 rows up, which
  // is row 0.
  tui::Drawn d = tui::draw_headless(80, 30, [&](tui::Frame& f) { draw_particles(f, t.app, tui::Rect{0, 0, 80, 30}); });
  EXPECT_EQ(d.buffer.cell(0, 29)->symbol, "o");
  EXPECT_EQ(d.buffer.cell(0, 29)->fg, palette(2).accent);
  EXPECT_EQ(d.buffer.cell(0, 29)->bg, color::background);
  EXPECT_EQ(d.buffer.cell(79, 0)->symbol, "●");
  EXPECT_EQ(d.buffer.cell(79, 0)->fg, palette(2).accent_light);
}

TEST(FrameLayout, ToastWidthFitsNarrowChats) {
  // With the sidebar hidden the chat is as wide as the frame: inner width = frame width − 2.
  for (uint16_t inner = 20; inner <= 25; ++inner) {
    TestApp t;
    t->sidebar_visible = false;
    fill(t.app, 1);
    t->notify("ok", ToastKind::Error, 5000);
    auto d = draw(t.app, uint16_t(inner + 2), 20);
    SCOPED_TRACE(inner);
    const uint16_t bw = uint16_t(inner - 2);
    const uint16_t x0 = uint16_t(inner - bw);
    EXPECT_EQ(d.buffer.cell(x0, 0)->symbol, "┌");
    EXPECT_EQ(d.buffer.cell(uint16_t(x0 + bw - 1), 0)->symbol, "┐");
    EXPECT_EQ(d.buffer.cell(x0, 0)->fg, palette(0).warn);
    // Border, then one space of padding, then the text.
    EXPECT_EQ(d.buffer.cell(uint16_t(x0 + 2), 1)->symbol, "o");
  }
}

TEST(FrameLayout, ScrollIsClampedAndFollowShowsTheEnd) {
  TestApp t;
  t->sidebar_visible = false;
  fill(t.app, 10);  // 10 messages: 3 + 9 * 4 = 39 lines
  // Far past the end: 39 lines less 23 visible rows leaves 16 as the largest offset, and drawing
  // writes that back.
  t->chat_scroll = 1000;
  auto d = draw(t.app, 80, 30);  // chat height 30 - 7 = 23
  EXPECT_EQ(t->chat_lines, 39u);
  EXPECT_EQ(t->chat_viewport, 23u);
  EXPECT_EQ(t->chat_scroll, 16u);
  t->chat_scroll = kFollow;
  d = draw(t.app, 80, 30);
  EXPECT_EQ(t->chat_scroll, 16u);
  // Row 22 is the last chat row and must show the last message. The two leading blanks are the
  // margin left of the text.
  EXPECT_EQ(testing::row(d.buffer, 22).find("  │ m9 "), 0u);
  // A request within range is kept unchanged.
  t->chat_scroll = 3;
  draw(t.app, 80, 30);
  EXPECT_EQ(t->chat_scroll, 3u);
}

// Eleven lines in ten rows leave offsets 0 and 1 alone, so the two cases cover both ends of the
// scroll range. The thumb has to move by one cell between them while the arrows stay in place.
TEST(FrameLayout, ScrollbarArrowsTrackAndThumb) {
  struct Case {
    uint16_t frame_h;  // chat height = frame_h - 7
    size_t messages;
    uint64_t scroll;
    std::vector<std::string> column;  // the scrollbar column top to bottom
  };
  const Case cases[] = {
      // h = 10, total = 11: thumb 7 of a track of 8.
      {17, 3, 0, {"▲", "┃", "┃", "┃", "┃", "┃", "┃", "┃", " ", "▼"}},
      {17, 3, 1, {"▲", " ", "┃", "┃", "┃", "┃", "┃", "┃", "┃", "▼"}},
  };
  for (const auto& c : cases) {
    TestApp t;
    t->sidebar_visible = false;
    t->messages = {msg(Role::User, "a"), msg(Role::User, "b"), msg(Role::User, "c")};
    t->messages[2].content = "c";
    // 3 users = 3 + 4 + 4 = 11 lines.
    t->chat_scroll = c.scroll;
    auto d = draw(t.app, 60, c.frame_h);
    ASSERT_EQ(t->chat_lines, 11u);
    // Column 58 is the second from the right in a frame 60 wide.
    EXPECT_EQ(t->chat_scrollbar_rect, (Rect{58, 0, 1, 10}));
    std::vector<std::string> col;
    for (uint16_t y = 0; y < 10; ++y) col.push_back(d.buffer.cell(58, y)->symbol.str());
    EXPECT_EQ(col, c.column);
    EXPECT_EQ(d.buffer.cell(58, 0)->fg, palette(0).accent);
  }
}

// Anchor and cursor are (transcript line, column) pairs, while the cells to check are given as
// text column and view row. Each case names cells just inside and just outside the expected edge.
TEST(FrameLayout, SelectionHighlight) {
  struct Case {
    const char* name;
    std::pair<uint64_t, uint64_t> a, b;
    uint64_t scroll;
    std::vector<std::pair<uint16_t, uint16_t>> lit, dark;  // (text column, view row)
  };
  const Case cases[] = {
      {"one row, end exclusive", {4, 2}, {4, 5}, 0, {{2, 4}, {4, 4}}, {{1, 4}, {5, 4}}},
      {"backwards on one row", {4, 5}, {4, 2}, 0, {{2, 4}, {4, 4}}, {{5, 4}}},
      {"two rows", {2, 3}, {3, 1}, 0, {{3, 2}, {40, 2}, {0, 3}}, {{2, 2}, {1, 3}}},
      {"starts above the view: first row whole", {1, 30}, {6, 2}, 3, {{0, 0}, {40, 0}, {0, 2}, {1, 3}}, {{2, 3}}},
      {"wholly above the view: nothing", {0, 0}, {2, 5}, 3, {}, {{0, 0}, {3, 0}}},
      {"starts above, ends on the first row", {1, 30}, {3, 4}, 3, {{0, 0}, {3, 0}}, {{4, 0}, {0, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp t;
    t->sidebar_visible = false;
    fill(t.app, 10);
    t->chat_scroll = c.scroll;
    t->selection_anchor = c.a;
    t->selection_cursor = c.b;
    auto d = draw(t.app, 80, 30);
    // The text starts at screen column 2, so that much is added to each text column.
    for (auto [x, y] : c.lit) EXPECT_EQ(d.buffer.cell(uint16_t(2 + x), y)->bg, palette(0).accent) << x << "," << y;
    for (auto [x, y] : c.dark) EXPECT_NE(d.buffer.cell(uint16_t(2 + x), y)->bg, palette(0).accent) << x << "," << y;
  }
}

TEST(FrameLayout, FinishedChatIsCachedAndStreamingFramesLeaveTheCache) {
  TestApp t;
  t->messages = {msg(Role::User, "q"), msg(Role::Assistant, "answer")};
  draw(t.app, 100, 30);
  ASSERT_TRUE(t->render_cache);
  EXPECT_EQ(t->render_cache->generation, t->chat_generation);
  // Frame width, less the sidebar, less the five columns the chat keeps free of text.
  EXPECT_EQ(t->render_cache->width, 100 - 42 - 5);
  // A stale cache of the same key is used as it is: the key alone decides.
  t->messages[1].content = "changed";
  auto d = draw(t.app, 100, 30);
  EXPECT_NE(find_row(d.buffer, "answer"), -1);
  t->chat_generation++;
  d = draw(t.app, 100, 30);
  EXPECT_NE(find_row(d.buffer, "changed"), -1);
  // Streaming renders afresh and keeps the stored cache as it was.
  auto before = t->render_cache->generation;
  t->messages.push_back(msg(Role::Assistant, "partial"));
  t->messages.back().streaming = true;
  t->streaming = true;
  t->chat_generation++;
  d = draw(t.app, 100, 30);
  EXPECT_NE(find_row(d.buffer, "partial"), -1);
  // Streaming frames take the other branch and never write the cache, even though the generation
  // has moved on.
  EXPECT_EQ(t->render_cache->generation, before);
  // The plain lines are joined from prefix and tail, so their count must agree with the drawn
  // total.
  EXPECT_EQ(t->chat_plain_lines.size(), t->chat_lines);
}

// Each step changes one thing and draws again with the same memo, so that a prefix wrongly reused
// or wrongly trimmed would show up as a difference from the whole render.
TEST(FrameLayout, StreamingFramesMatchAWholeRenderAsTheTranscriptChanges) {
  TestApp t;
  t->sidebar_visible = false;
  t->messages = {msg(Role::User, "q1"), msg(Role::Assistant, "**a1**"), msg(Role::User, "q2"),
                 msg(Role::Tool, "{}", "get_price call")};
  TranscriptMessage s = msg(Role::Assistant, "Thinking...");
  s.streaming = true;
  t->messages.push_back(s);
  t->streaming = true;
  MarkdownMemo memo;
  auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    // Two hundred rows hold the whole transcript, so the scroll offset is 0 and buffer row i shows
    // transcript line i.
    tui::Drawn d = tui::draw_headless(80, 200, [&](tui::Frame& f) { draw_layout(f, t.app, &memo); });
    // Rendered without the memo, so nothing kept from earlier steps can affect it. The width 75 is
    // 80 less the chat's five spare columns.
    RenderedChat whole = render_chat(t->messages, 75, t->theme, t->spinner_frame);
    EXPECT_EQ(t->chat_plain_lines, whole.plain);
    EXPECT_EQ(t->chat_lines, whole.lines.size());
    ASSERT_EQ(t->chat_regions.size(), whole.regions.size());
    // Regions of the tail are numbered from the prefix's line count, so these comparisons fail if
    // that starting line is off.
    for (size_t i = 0; i < whole.regions.size(); ++i) {
      EXPECT_EQ(t->chat_regions[i].first_line, whole.regions[i].first_line) << i;
      EXPECT_EQ(t->chat_regions[i].last_line, whole.regions[i].last_line) << i;
      EXPECT_EQ(t->chat_regions[i].message_index, whole.regions[i].message_index) << i;
    }
    // The two-column left margin is cut off before comparing.
    for (size_t i = 0; i < whole.plain.size() && i < 190; ++i)
      EXPECT_EQ(d.buffer.lines()[i].substr(0, 2 + whole.plain[i].size()).substr(2), whole.plain[i]) << i;
  };
  check("first");
  // Touches the streaming entry alone, so the finished messages keep their fingerprint and the
  // prefix is reused.
  t->messages.back().content = "partial reply";
  t->spinner_frame = 4;
  check("delta");
  // The reply stays last and the finished part grows from four messages to five, so the prefix
  // must be rendered again.
  t->messages.insert(t->messages.end() - 1, msg(Role::Tool, "65000", "get_price result"));
  check("tool result before the reply");
  // The expanded flag is part of the fingerprint, though no text has changed.
  t->messages[3].group_expanded = true;
  check("group opened");
  t->theme = 3;
  check("theme");
  // With streaming off, the frame goes through the render cache instead of the prefix and must
  // still give the same lines.
  t->messages.back().streaming = false;
  t->streaming = false;
  t->chat_generation++;
  check("finished");
}

TEST(FrameLayout, PortfolioSelectionIsClampedAndKeptVisible) {
  TestApp t;
  for (int i = 0; i < 10; ++i) t->spot_rows.push_back(HoldingRow{"A" + std::to_string(i), "", 1, 1});
  t->spot_loading = false;
  // Beyond the ten rows, so it is lowered to index 9. The scroll then becomes 9 + 1 - v, which
  // puts the selected row last in the view.
  t->portfolio_selected = 50;
  draw(t.app, 120, 60);
  EXPECT_EQ(t->portfolio_selected, 9u);
  const size_t v = t->portfolio_rows_rect.height;
  ASSERT_GT(v, 0u);
  EXPECT_EQ(t->portfolio_scroll, 10 - v);
}

}  // namespace
}  // namespace tavik::ui

namespace tavik::ui {
namespace {

// Every size from nothing up, every mode: drawing never fails and every rectangle it hands to the
// mouse handler lies inside the frame.
TEST(FrameLayout, SizeSweepKeepsEveryRectInsideTheFrame) {
  // The App is filled so that the chat, sidebar, toast, selection, popup and approval all have
  // something to draw at once.
  TestApp t;
  t->messages = {msg(Role::User, "a question that is long enough to wrap at small widths"),
                 msg(Role::Assistant, "# Head\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n- item\n\n```\ncode\n```"),
                 msg(Role::Tool, "{\"symbol\":\"BTC/USDT\"}", "get_price call")};
  t->messages[2].group_expanded = t->messages[2].detail_expanded = true;
  t->spot_rows = {HoldingRow{"BTC", "binance", 1, 2}};
  t->tickers = {MarketRow{"BTC/USDT", 65000, 1}};
  t->activity = {ActivityEntry{"trade > x", "10:00", ActivityLevel::Warning}};
  t->notify("note", ToastKind::Info, 100000);
  t->selection_anchor = std::make_pair(0, 0);
  // Column 300 lies beyond the text width of every frame tried here, so the highlight has to be
  // clipped.
  t->selection_cursor = std::make_pair(5, 300);
  TradeApprovalRequest r;
  r.approval_id = "a";
  r.risks = {"risk one with several words in it"};
  t->pending_approval = r;
  t->sessions = {SessionInfo{"s", "name", 0, 0}};
  t->providers = {ProviderInfo{"p", "P", {"m1", "m2"}, true}};
  t->input.text = "/s";
  t->slash_popup = true;
  // An empty rectangle passes wherever it lies, since it covers no cell. The sums are made in 32
  // bits so that a large x cannot wrap back inside the frame.
  auto inside = [](const Rect& r, uint16_t w, uint16_t h) {
    return r.empty() || (uint32_t(r.x) + r.width <= w && uint32_t(r.y) + r.height <= h);
  };
  // The widths step across 40, the main column's minimum, and 82, where that minimum and the
  // 42-column sidebar fit together.
  for (uint16_t w : {0, 1, 5, 20, 39, 40, 41, 60, 81, 82, 83, 120, 200})
    for (uint16_t h : {0, 1, 3, 4, 5, 9, 10, 16, 17, 24, 50}) {
      for (uint8_t m = 0; m <= 13; ++m) {
        if (Mode(m) == Mode::Quitting && m != 12) continue;
        t->mode = Mode(m);
        SCOPED_TRACE(::testing::Message() << w << "x" << h << " mode " << int(m));
        auto d = draw(t.app, w, h);
        for (const Rect& r : {t->tabs_rect, t->portfolio_rows_rect, t->market_rows_rect, t->sidebar_scrollbar_rect,
                              t->input_rect, t->main_rect, t->sidebar_rect, t->chat_rect, t->chat_scrollbar_rect,
                              t->overlay_rect, t->approval_execute_rect, t->approval_cancel_rect})
          EXPECT_TRUE(inside(r, w, h)) << r.x << "," << r.y << " " << r.width << "x" << r.height;
        for (const auto& [e, r] : t->palette_row_rects) EXPECT_TRUE(inside(r, w, h));
        if (d.cursor) {
          // A frame with no columns or rows may still report a cursor at 0.
          EXPECT_TRUE(d.cursor->x < std::max<uint16_t>(w, 1) && d.cursor->y < std::max<uint16_t>(h, 1));
        }
      }
    }
}

// The popup opens near the input box and must neither cover it nor be covered by it, while the
// typed text stays visible at every height from one row up.
TEST(FrameLayout, SmallScreensKeepTheInputRowAndThePopupInsideItsBorders) {
  TestApp t;
  fill(t.app, 8);
  t->input.text = "/s";
  t->slash_popup = true;
  for (uint16_t w : {40, 60, 100})
    for (uint16_t h = 1; h <= 30; ++h) {
      SCOPED_TRACE(::testing::Message() << w << "x" << h);
      // At heights 1 and 2 the input box gets fewer than its three rows, and the typed line still
      // has to be found.
      auto d = draw(t.app, w, h);
      // The row the user types in is on screen, with the cursor on it.
      const int typing = find_row(d.buffer, "> /s");
      ASSERT_NE(typing, -1);
      ASSERT_TRUE(d.cursor);
      EXPECT_EQ(d.cursor->y, typing);
      EXPECT_GE(typing, int(t->input_rect.y));
      EXPECT_LT(typing, int(t->input_rect.y) + t->input_rect.height);
      // The popup, when there is room for it, ends in its own bottom border above the input box.
      const int top = find_row(d.buffer, "┌ commands");
      if (top == -1) continue;
      // The column of the popup's left border, followed downward to find its lower corner.
      const uint16_t x = uint16_t(testing::find_col(d.buffer, uint16_t(top), "┌"));
      int bottom = -1;
      for (int y = top + 1; y < h; ++y)
        if (d.buffer.cell(x, uint16_t(y))->symbol == "└") {
          bottom = y;
          break;
        }
      ASSERT_NE(bottom, -1) << "the popup's bottom border was drawn over";
      EXPECT_LT(bottom, int(t->input_rect.y));
      // An unbroken left side shows that nothing drawn later has cut into the popup.
      for (int y = top + 1; y < bottom; ++y) EXPECT_EQ(d.buffer.cell(x, uint16_t(y))->symbol, "│") << y;
    }
}

TEST(FrameLayout, FortyByTwelve) {
  TestApp t;
  fill(t.app, 8);
  // Forty columns are all taken by the main column's minimum, so the sidebar gets none although it
  // is switched on.
  auto d = draw(t.app, 40, 12);
  // Chat above (5 rows), then the blank row, the tip, the input box and the footer.
  EXPECT_EQ(t->chat_rect, (Rect{1, 0, 38, 5}));
  // The chat's 5 rows plus the blank and the tip put the input box at row 7. The typed row is its
  // middle one, row 8, and the footer starts at row 10.
  EXPECT_EQ(t->input_rect, (Rect{1, 7, 38, 3}));
  EXPECT_EQ(testing::row(d.buffer, 6).substr(0, 6), " tip: ");
  EXPECT_EQ(testing::row(d.buffer, 8).substr(0, 38), "  > Type a message or use / for comman");
  EXPECT_NE(testing::row(d.buffer, 10).find("/quit"), std::string::npos);
}

// Calls render_chat directly, with no frame around it. The sample mixes blocks that wrap
// differently, among them a table, a quote, a rule and a word longer than the narrow widths, and
// no line may be wider than asked.
TEST(FrameLayout, MarkdownRepliesFitTheTextWidthAtEveryWidth) {
  auto m = msg(Role::Assistant,
               "# A header that is rather long\n\nSome **bold** and *italic* words, `inline code` and a "
               "[link](http://x). A_very_long_unbroken_identifier_that_cannot_wrap_anywhere.\n\n"
               "| column one | column two |\n|---|---|\n| 1 | 2 |\n\n> quoted text here\n\n---\n\n1. one\n2. two");
  for (uint16_t w = 22; w <= 100; ++w) {
    auto rc = render_chat({m}, w, 0, 0);
    for (const auto& l : rc.lines) EXPECT_LE(l.width(), w) << w << ": " << l.plain();
  }
}

}  // namespace
}  // namespace tavik::ui
