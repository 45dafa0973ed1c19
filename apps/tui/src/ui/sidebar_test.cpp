/*
 * Draws the sidebar into a headless 42-column buffer and checks the text and colours that end up
 * in its cells and the hit-test rectangles that come back. A test takes a fresh TestApp, fills its
 * state directly or through a helper, renders at a height where the stack fits or has to scroll,
 * then looks rows up by their text. The row formatters are also called directly where exact spans
 * and widths matter. Expected coordinates and paddings are literal, so a layout change in the
 * renderer has to be matched here.
 */
#include "ui/sidebar.hpp"

#include <gtest/gtest.h>

#include "ui/screen_test_support.hpp"

namespace tavik::ui {
namespace {

using testing::find_row;
using testing::TestApp;

// Takes the app by non-const reference because rendering writes the clamped scroll back into it.
// The rectangles are handed out only when a test passes somewhere to put them.
tui::Drawn side(App& app, uint16_t h, SidebarRects* out = nullptr) {
  return tui::draw_headless(42, h, [&](tui::Frame& f) {
    auto r = render_sidebar(f, app, tui::Rect{0, 0, 42, h});
    if (out) *out = r;
  });
}

// Clears the three loading flags so the boxes can show data, then appends identical rows, so a
// test can expect the same text in whichever row is visible.
void loaded(App& app, size_t spot, size_t tickers) {
  app.spot_loading = app.perps_loading = app.watchlist_loading = false;
  for (size_t i = 0; i < spot; ++i) app.spot_rows.push_back(HoldingRow{"BTC", "binance", 0.5, 32000.5});
  for (size_t i = 0; i < tickers; ++i) app.tickers.push_back(MarketRow{"ETH/USDT", 3000, 1.5});
}

TEST(Sidebar, FourInnerRowsShowTheTitleOnly) {
  TestApp t;
  // Starts from non-zero rectangles, so the zeros expected below must come from the render and not
  // from the initial values.
  SidebarRects r{{1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}};
  auto d = side(t.app, 4, &r);
  EXPECT_EQ(r.tabs, tui::Rect{});
  EXPECT_EQ(r.portfolio_rows, tui::Rect{});
  EXPECT_EQ(r.market_rows, tui::Rect{});
  EXPECT_EQ(r.scrollbar, tui::Rect{});
  EXPECT_NE(testing::row(d.buffer, 1).find("TAVIK AGENTS v0.7.7  ● ○ ○ ○ ○ ○"), std::string::npos);
}

TEST(Sidebar, TallStackScrollsAndIsClamped) {
  TestApp t;
  loaded(t.app, 2, 5);
  EXPECT_EQ(sidebar_content_height(t.app), 39u);
  t->sidebar_scroll = 500;
  SidebarRects r;
  side(t.app, 30, &r);  // inner height 30, viewport 26
  // An offset far past the end is pulled back to the last full page: 39 content rows less the
  // 26-row viewport gives 13, and that value is stored in the app.
  EXPECT_EQ(t->sidebar_scroll, 13);
  EXPECT_EQ(r.scrollbar, (tui::Rect{40, 3, 1, 26}));
  EXPECT_EQ(r.tabs, tui::Rect{});  // the header is scrolled away
}

TEST(Sidebar, PortfolioBoxScrolledIntoLosesTopBorderAndTotals) {
  TestApp t;
  loaded(t.app, 6, 3);
  t->sidebar_scroll = 5;  // the box starts at content row 4: its top border and totals are gone
  SidebarRects r;
  auto d = side(t.app, 20, &r);
  EXPECT_EQ(find_row(d.buffer, "SPOT  Total"), -1);
  // Both searches must land on the same row: the corner that is found is the one of the Market
  // box, not a portfolio border.
  EXPECT_EQ(find_row(d.buffer, "┌"), find_row(d.buffer, "┌ Market ─"));
  // Row 3 is the first row of the viewport, so the clickable area has to start there, on the
  // holding that is actually drawn in it.
  EXPECT_EQ(r.portfolio_rows.y, 3);
  EXPECT_EQ(testing::row(d.buffer, 3).find("│ │● BTC     0.5000"), 0u);
}

TEST(Sidebar, PortfolioHeaderTabsAndTotals) {
  TestApp t;
  loaded(t.app, 1, 0);
  t->spot_total = 1234.567;
  SidebarRects r;
  auto d = side(t.app, 60, &r);
  EXPECT_NE(find_row(d.buffer, "─ Portfolio ─"), -1);
  // The viewport starts at screen row 3, so y 5 is content row 2; the tabs take two rows and the
  // box follows at content row 4.
  EXPECT_EQ(r.tabs, (tui::Rect{7, 5, 28, 2}));
  int y = find_row(d.buffer, "SPOT  Total: $1234.57");
  ASSERT_NE(y, -1);
  // The first holding is two rows below the totals. The price fills its column here, so the
  // exchange name follows it without a space.
  EXPECT_EQ(testing::row(d.buffer, uint16_t(y + 2)).find("│ │● BTC     0.5000 $32000.50binance    "), 0u);
  // The selected tab in the accent, bold and underlined.
  int x = testing::find_col(d.buffer, 5, "Spot");
  EXPECT_EQ(d.buffer.cell(uint16_t(x), 5)->fg, palette(0).accent);
  EXPECT_TRUE(tui::has(d.buffer.cell(uint16_t(x), 5)->modifier, tui::Modifier::Underlined));
  EXPECT_NE(find_row(d.buffer, "No data"), -1);
}

TEST(Sidebar, PortfolioStates) {
  struct Case {
    PortfolioTab tab;
    bool loading;
    std::optional<std::string> error;
    std::string want;
  };
  const Case cases[] = {{PortfolioTab::Predict, false, std::nullopt, "Coming soon"},
                        {PortfolioTab::Spot, false, std::string("exchange down"), "! exchange down"},
                        {PortfolioTab::Spot, true, std::nullopt, "⠋ Loading"},
                        {PortfolioTab::Perps, true, std::nullopt, "⠋ Loading"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    TestApp t;
    t->portfolio_tab = c.tab;
    // Both flags get the same value, so a case does not depend on which of them its tab reads.
    t->spot_loading = t->perps_loading = c.loading;
    t->spot_error = c.error;
    SidebarRects r;
    auto d = side(t.app, 60, &r);
    EXPECT_NE(find_row(d.buffer, c.want), -1);
    EXPECT_EQ(r.portfolio_rows.height, 6);  // the whole inner area of the box
  }
}

TEST(Sidebar, PerpsRowFormats) {
  TestApp t;
  t->portfolio_tab = PortfolioTab::Perps;
  t->perps_rows = {HoldingRow{"BTCUSDT LONG 10x", "", 0.0125, -2.5}};
  // Asking for five rows with one holding gives one line, without padding. The size 0.0125 is
  // rounded to three decimals, where a spot row shows four, and the last column is a signed
  // percentage in place of the exchange.
  auto lines = render_portfolio_rows(t.app, 5);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].plain(), "● BTCUSDT LONG 10x    0.013    -2.50%");
  EXPECT_EQ(lines[0].spans[3].style.fg, palette(0).bad);
  EXPECT_EQ(lines[0].style.bg, color::selected_row);
}

TEST(Sidebar, MarketRowFormats) {
  struct Case {
    double last, change;
    std::string price, change_text;
    bool up;
  };
  // The number of decimals follows from the price before rounding: 9999.99 is still below 10000,
  // so it keeps one decimal and reads 10000.0, while 10000 gets none. 150.25 is an exact tie in
  // binary and goes to the even digit, 150.2. The arrow follows the unrounded change too: -0.04
  // points down beside 0.0%, and 0 counts as up.
  const Case cases[] = {{9999.99, 1, "10000.0", "▲1.0%", true},   {10000, 0, "10000", "▲0.0%", true},
                        {150.25, -3.14, "150.2", "▼3.1%", false}, {1.5, 0, "1.50", "▲0.0%", true},
                        {0.0123, 0, "0.0123", "▲0.0%", true},     {0.00001234, -0.04, "0.000012", "▼0.0%", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.price);
    TestApp t;
    t->tickers = {MarketRow{"SOL/USDT", c.last, c.change}};
    // Puts the selection past the single row, so that row is not the selected one.
    t->market_selected = 5;
    auto l = render_market_rows(t.app, 1, 38);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].spans[0].content, "SOL    ");
    // The price is padded on the left, so the spaces are skipped before comparing.
    EXPECT_EQ(l[0].spans[1].content.substr(l[0].spans[1].content.find_first_not_of(' ')), c.price);
    EXPECT_EQ(l[0].spans[3].content, c.change_text);
    EXPECT_EQ(l[0].spans[3].style.fg, c.up ? palette(0).good : palette(0).bad);
    EXPECT_EQ(l[0].width(), 37u);  // B − 1 when the row is wide enough
  }
}

TEST(Sidebar, ActivityRowsCutWithAnEllipsisThatStaysInTheRow) {
  TestApp t;
  t->activity = {
      ActivityEntry{"plain words without separator that run on and on", "10:00", ActivityLevel::Ok},
      ActivityEntry{"provider > switched to a provider with a very long name indeed", "10:01", ActivityLevel::Warning},
      ActivityEntry{"trade > rejected", "10:02", ActivityLevel::Error}};
  auto lines = render_activity_rows(t.app, 3, 38);
  ASSERT_EQ(lines.size(), 3u);
  // Entries are stored oldest first and drawn newest first, so the first line is the last entry.
  EXPECT_EQ(lines[0].plain(), "10:02  ERR  trade > rejected");
  for (const auto& l : lines) EXPECT_LE(l.width(), 38u) << l.plain();
  // The ellipsis is three bytes in UTF-8 but one column wide, so the byte tail and the display
  // width are checked separately.
  EXPECT_EQ(lines[1].plain().substr(lines[1].plain().size() - 3), "…");
  EXPECT_EQ(lines[1].width(), 38u);
  // A message without " > " goes whole into span 4, cut there, and span 5 stays empty.
  EXPECT_EQ(lines[2].spans[4].style, fg_bold(color::text_normal));
  EXPECT_EQ(lines[2].spans[4].content.substr(lines[2].spans[4].content.size() - 3), "…");
  EXPECT_EQ(lines[2].spans[5].content, "");
}

TEST(Sidebar, ActivityTitleAndDebugPerf) {
  TestApp t;
  loaded(t.app, 0, 0);
  t->activity = {ActivityEntry{"a > b", "10:00", ActivityLevel::Ok}, ActivityEntry{"c", "10:00", ActivityLevel::Error},
                 ActivityEntry{"d", "10:00", ActivityLevel::Ok}};
  t->fps = 61;
  t->tps = 45;
  // This is 1572864 bytes, shown as 1.5MB because the unit is 1048576 bytes.
  t->memory_bytes = 3 * 1048576 / 2;
  auto d = side(t.app, 60);
  EXPECT_NE(find_row(d.buffer, "Activity (3) [ok:2 err:1]"), -1);
  int y = find_row(d.buffer, "perf OK");
  ASSERT_NE(y, -1);
  EXPECT_NE(testing::row(d.buffer, uint16_t(y)).find("mem 1.5MB"), std::string::npos);
  EXPECT_NE(find_row(d.buffer, "FPS  61  TPS  45"), -1);
  // The test sets no connection state, so these two rows show what TestApp starts with.
  EXPECT_NE(find_row(d.buffer, "mcp connected (0 tools)"), -1);
  EXPECT_NE(find_row(d.buffer, "rpc disconnected"), -1);
}

TEST(Sidebar, TruncateToWidth) {
  // Cutting to 6 keeps five characters, since the ellipsis takes a column. Text exactly as wide as
  // max stays whole, and a max of 0 leaves the ellipsis alone.
  EXPECT_EQ(truncate_to_width("abcdefgh", 6), "abcde…");
  EXPECT_EQ(truncate_to_width("abc", 3), "abc");
  EXPECT_EQ(truncate_to_width("abc", 0), "…");
}

}  // namespace
}  // namespace tavik::ui
