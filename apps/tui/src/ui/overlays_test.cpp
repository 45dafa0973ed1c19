/*
 * Checks the modal overlays by drawing them headlessly and comparing three things: the cells on
 * screen, the lines build_overlay returns, and the values drawing writes back into the App. Most
 * cases set a mode and its data directly and draw the overlay alone. The trade approval cases that
 * press keys draw the whole layout first, because what the last frame showed and how long it has
 * been up decide whether Enter may submit. Row and column expectations follow from popup centring,
 * a one-cell border and the fixed header and footer lines.
 */
#include "ui/overlays.hpp"

#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "ui/screen_test_support.hpp"

namespace tavik::ui {
namespace {

using testing::find_row;
using testing::TestApp;

// Draws only the overlay, with no chat behind it, so every non-blank cell belongs to the popup.
// The App is taken by mutable reference because drawing writes the rectangles, row count and
// clamped scroll back into it.
tui::Drawn overlay(App& app, uint16_t w, uint16_t h) {
  return tui::draw_headless(w, h, [&](tui::Frame& f) { draw_overlay(f, app, f.area()); });
}

// Fills just the fields that give the shortest request, six field lines. Price, contract type,
// leverage, estimated value and risks stay unset, so a test that sets one of them can count the
// lines it adds.
TradeApprovalRequest order(std::string id = "a1") {
  TradeApprovalRequest r;
  r.approval_id = std::move(id);
  r.exchange = "binance";
  r.symbol = "BTC/USDT";
  r.side = "Buy";
  r.amount = 0.001;
  r.order_type = "market";
  r.tool_name = "place_spot_order";
  return r;
}

// The rectangles start with stale values as if a popup had just closed. They must be emptied, or a
// reader of the write-backs would still see a popup that is gone.
TEST(Overlay, NormalModeDrawsNothingAndClearsTheRects) {
  TestApp t;
  t->overlay_rect = Rect{1, 1, 1, 1};
  t->palette_row_rects = {{0, Rect{1, 1, 1, 1}}};
  auto d = overlay(t.app, 80, 24);
  EXPECT_EQ(t->overlay_rect, Rect{});
  EXPECT_TRUE(t->palette_row_rects.empty());
  EXPECT_EQ(find_row(d.buffer, "┌"), -1);
}

// Runs mode values 0 to 12 on a screen of four rows. The sentinel rectangle {9, 9, 9, 9} shows
// which modes return before writing anything back.
TEST(Overlay, FourRowsLeaveOnlyQuitting) {
  for (uint8_t m = 0; m < 13; ++m) {
    TestApp t;
    t->mode = Mode(m);
    t->overlay_rect = Rect{9, 9, 9, 9};
    auto d = overlay(t.app, 80, 4);
    SCOPED_TRACE(int(m));
    if (t->mode == Mode::Quitting) {
      // The quitting popup wants six rows and gets four, so it starts at row 0 and keeps its width
      // of 30. The parentheses around the rectangle keep the macro from splitting its arguments at
      // the commas inside the braces.
      EXPECT_EQ(t->overlay_rect, (Rect{25, 0, 30, 4}));
      EXPECT_NE(find_row(d.buffer, "Quitting"), -1);
    } else if (t->mode == Mode::TradeApproval) {
      // A waiting approval must stay noticeable at this size too, so the one-line notice is
      // expected here and not an empty screen.
      EXPECT_NE(find_row(d.buffer, "approval pending"), -1);
    } else {
      EXPECT_EQ(t->overlay_rect, (Rect{9, 9, 9, 9}));
      EXPECT_EQ(find_row(d.buffer, "┌"), -1);
    }
  }
}

// Four content lines plus two border rows give height 6, centred at (80 - 30) / 2 = 25 and (24 -
// 6) / 2 = 9. The whole buffer is compared, so a stray cell outside the popup also fails.
TEST(Overlay, QuittingScreen) {
  TestApp t;
  t->mode = Mode::Quitting;
  auto d = overlay(t.app, 80, 24);
  EXPECT_EQ(t->overlay_rect, (Rect{25, 9, 30, 6}));
  EXPECT_TRUE(tui::testing::buffer_is(d.buffer, [&] {
    std::vector<std::string> want(24, std::string(80, ' '));
    auto put = [&](int y, std::string s) { want[y] = std::string(25, ' ') + s + std::string(25, ' '); };
    put(9, "┌────────────────────────────┐");
    put(10, "│ ◌  Quitting                │");
    put(11, "│────────────────────────────│");
    put(12, "│● Saving session...         │");
    put(13, "│ Please wait a moment       │");
    put(14, "└────────────────────────────┘");
    return want;
  }()));
  EXPECT_FALSE(d.cursor);
}

// The applied theme (1) and the highlighted one (3) differ on purpose, to show which of the two
// each colour comes from.
TEST(Overlay, ThemePickerPictureAndStyles) {
  TestApp t;
  t->mode = Mode::ThemePicker;
  t->theme = 1;
  t->theme_selected = 3;
  auto d = overlay(t.app, 30, 16);
  // The hint line is wider than the screen: the popup takes the whole width and the line is cut.
  EXPECT_TRUE(tui::testing::buffer_is(d.buffer, {
                                                    "                              ",
                                                    "                              ",
                                                    "┌────────────────────────────┐",
                                                    "│ ◐  Theme                   │",
                                                    "│                            │",
                                                    "│  ▪  Monochrome             │",
                                                    "│  ▪  Orange                 │",
                                                    "│  ▪  Strawberry             │",
                                                    "│▸ ▪  Mint                   │",
                                                    "│  ▪  Matcha                 │",
                                                    "│  ▪  Marganta               │",
                                                    "│                            │",
                                                    "│↑↓ select  ↵ apply  esc canc│",
                                                    "└────────────────────────────┘",
                                                    "                              ",
                                                    "                              ",
                                                }));
  EXPECT_EQ(t->overlay_rect, (Rect{0, 2, 30, 12}));
  // Merely moving the highlight does not recolour the popup: border, marker and hint keys stay in
  // theme 1, while each sample square takes the accent of the theme on its own row.
  EXPECT_EQ(d.buffer.cell(0, 2)->fg, palette(1).accent);  // border in the current theme's accent
  EXPECT_EQ(d.buffer.cell(1, 3)->bg, color::panel);
  EXPECT_EQ(d.buffer.cell(1, 8)->fg, palette(1).accent);  // the marker
  EXPECT_EQ(d.buffer.cell(3, 7)->fg, palette(2).accent);  // Strawberry's sample
  EXPECT_EQ(d.buffer.cell(6, 8)->fg, color::text_bright);
  EXPECT_EQ(d.buffer.cell(6, 9)->fg, color::muted);
  EXPECT_EQ(d.buffer.cell(1, 12)->fg, palette(1).accent);  // key of the hint
  EXPECT_EQ(d.buffer.cell(4, 12)->fg, color::muted);
}

// Follows one set of numbers: the popup is 18 rows high, the border leaves 16, and 4 header plus 2
// footer lines leave 10 for the scrolling body.
TEST(Overlay, PaletteOnThirtyRowsScrollsTheBodyAndMapsOnlyShownRows) {
  TestApp t;
  t->mode = Mode::CommandPalette;
  auto o = build_overlay(t.app, tui::Rect{0, 0, 100, 30});
  EXPECT_EQ(o.lines.size(), 30u);
  auto d = overlay(t.app, 100, 30);
  EXPECT_EQ(t->overlay_rect.height, 18);
  EXPECT_EQ(t->overlay_rows, 10);
  // The body's first 10 lines: a group header, its rows, ...; every mapped row lies in the popup.
  size_t body_rows = 0;
  // Body lines start at index 4, after the header. Group headers have no entry in palette_rows, so
  // the count of mapped rows can be lower than 10.
  for (size_t L = 4; L < 14; ++L)
    for (auto& [line, e] : o.palette_rows) body_rows += line == L;
  EXPECT_EQ(t->palette_row_rects.size(), body_rows);
  for (auto& [e, r] : t->palette_row_rects) {
    // The first body row lies 5 below the popup's top, one for the border and four for the header;
    // the tenth lies at 14, hence the exclusive bound of 15.
    EXPECT_GE(r.y, t->overlay_rect.y + 5);
    EXPECT_LT(r.y, t->overlay_rect.y + 15);
  }
  // The scrollbar's thumb sits in the last inner column; the cursor on the search line after "  > ".
  const uint16_t sx = uint16_t(t->overlay_rect.x + t->overlay_rect.width - 2);
  EXPECT_EQ(d.buffer.cell(sx, uint16_t(t->overlay_rect.y + 1))->symbol, "▲");
  ASSERT_TRUE(d.cursor);
  // Column 5 is the border plus the four columns of the prompt with an empty search text. Row 3 is
  // the border plus line index 2.
  EXPECT_EQ(*d.cursor, (tui::Position{uint16_t(t->overlay_rect.x + 5), uint16_t(t->overlay_rect.y + 3)}));

  // Scrolled down past the end: clamped to the last useful offset.
  t->overlay_scroll = 500;
  overlay(t.app, 100, 30);
  // Of 30 lines, 6 are fixed and 24 scroll, so with 10 visible the largest offset is 14. The
  // clamped value is stored back, so the next scroll step starts from 14 and not from 500.
  EXPECT_EQ(t->overlay_scroll, 30 - 6 - 10);
}

// Four inner rows cannot hold the six fixed lines, so header and footer scroll along with the body
// and overlay_rows is the full inner height.
TEST(Overlay, PaletteWithInnerHeightFourScrollsPlainly) {
  TestApp t;
  t->mode = Mode::CommandPalette;
  overlay(t.app, 100, 10);  // cap 6, inner 4
  EXPECT_EQ(t->overlay_rows, 4);
  EXPECT_EQ(t->overlay_rect.height, 6);
}

// The limit for a name is 50 columns: 50 characters stay whole, while 51 become 47 plus three
// dots, again 50. The three sessions also cover the marks for the current one, the selected one
// and one with a run in the background.
TEST(Overlay, SessionNamesAndTags) {
  TestApp t;
  t->mode = Mode::SessionPicker;
  t->sessions = {SessionInfo{"t1", std::string(50, 'a'), 0, 0}, SessionInfo{"t2", std::string(51, 'b'), 0, 0},
                 SessionInfo{"t3", "run", 0, 0}};
  t->current_session_id = "t1";
  t->session_selected = 1;
  t->background_runs["t3"] = BackgroundRun{"run", std::nullopt, {}, RunStatus::Running};
  auto d = overlay(t.app, 100, 30);
  EXPECT_NE(find_row(d.buffer, "● " + std::string(50, 'a')), -1);
  EXPECT_NE(find_row(d.buffer, "▸ " + std::string(47, 'b') + "..."), -1);
  EXPECT_NE(find_row(d.buffer, "  run RUNNING"), -1);
  // The rules stretch over the popup, which is at least 39 wide.
  int y = find_row(d.buffer, "Sessions");
  // The byte offset found in the row equals the column because only blanks stand to the left of
  // the popup.
  EXPECT_EQ(testing::row(d.buffer, uint16_t(y + 1)).find("│───"), size_t(t->overlay_rect.x) + 0);
}

// A filter without a match shows a message that quotes it and drops the result count. A provider
// without models still offers the custom entry, already selected, so the list is not a dead end.
TEST(Overlay, ModelPickerNoMatchAndCustomEntry) {
  TestApp t;
  t->mode = Mode::ModelPicker;
  t->providers = {ProviderInfo{"openai", "OpenAI", {"gpt-4o"}, true}};
  t->model_filter = "zzz";
  auto d = overlay(t.app, 100, 30);
  EXPECT_NE(find_row(d.buffer, "  No models matching \"zzz\""), -1);
  EXPECT_EQ(find_row(d.buffer, "results"), -1);
  t->providers[0].models.clear();
  t->model_filter.clear();
  d = overlay(t.app, 100, 30);
  EXPECT_NE(find_row(d.buffer, "▸ Custom model..."), -1);
  EXPECT_NE(find_row(d.buffer, " 🤖  Model (OpenAI)"), -1);
}

// The key is 60 characters long with the cursor at its end, and the window shows 32 of them as
// asterisks. The cursor column is therefore 4 for the prompt plus 32, which is 36, and not 64.
TEST(Overlay, ApiKeyIsMaskedInAWindowAroundTheCursor) {
  TestApp t;
  t->mode = Mode::ApiKeyInput;
  t->providers = {ProviderInfo{"anthropic", "Anthropic", {}, false}};
  t->api_key_input.text = "sk-" + std::string(57, 'x');
  t->api_key_input.cursor = 60;
  auto o = build_overlay(t.app, tui::Rect{0, 0, 80, 24});
  ASSERT_TRUE(o.cursor);
  EXPECT_EQ(o.cursor->second, 36u);
  EXPECT_EQ(o.lines[o.cursor->first].plain(), "  > " + std::string(32, '*'));
  auto d = overlay(t.app, 80, 24);
  // Looks at every row of the drawn screen, so a key leaking outside its text field would be
  // caught as well.
  for (const auto& l : d.buffer.lines()) EXPECT_EQ(l.find("sk-"), std::string::npos);
  ASSERT_TRUE(d.cursor);
}

// The whole layout is drawn because the chat input below has a cursor of its own, which must not
// show through a popup. The same App in Normal mode proves that the cursor is there otherwise.
TEST(Overlay, CursorIsHiddenUnderOverlaysWithoutATextField) {
  TestApp t;
  t->messages.push_back(testing::msg(Role::User, "x"));
  for (Mode m : {Mode::Status, Mode::Help, Mode::ThemePicker, Mode::CustomModelInput}) {
    t->mode = m;
    auto d = testing::draw(t.app, 100, 30);
    EXPECT_FALSE(d.cursor) << int(m);
  }
  t->mode = Mode::Normal;
  EXPECT_TRUE(testing::draw(t.app, 100, 30).cursor);
}

// The suffix is removed repeatedly, so "chart-mcp-mcp" becomes "chart" and not "chart-mcp". After
// a disconnect the server names are left out although the list in the App still holds them.
TEST(Overlay, StatusListsServersWithoutTheirSuffix) {
  TestApp t;
  t->mode = Mode::Status;
  t->mcp_servers = {"chart-mcp-mcp", "news"};
  t->tools_count = 7;
  auto d = overlay(t.app, 80, 30);
  EXPECT_NE(find_row(d.buffer, "● chart"), -1);
  EXPECT_EQ(find_row(d.buffer, "chart-mcp"), -1);
  EXPECT_NE(find_row(d.buffer, "● news"), -1);
  EXPECT_NE(find_row(d.buffer, "mcp    ✓ (7 tools)"), -1);
  t->agent_connected = false;
  d = overlay(t.app, 80, 30);
  EXPECT_NE(find_row(d.buffer, "mcp    ✗ disconnected"), -1);
  EXPECT_EQ(find_row(d.buffer, "news"), -1);
}

// Side is compared without regard to case and shown in capitals. Green is kept for a buy; any
// other word, such as "short", is red.
TEST(TradeApprovalOverlay, FieldsSideColoursAndButtons) {
  struct Case {
    std::string side;
    bool green;
  };
  for (const auto& c : {Case{"bUy", true}, Case{"sell", false}, Case{"short", false}}) {
    TestApp t;
    t->mode = Mode::TradeApproval;
    auto r = order();
    r.side = c.side;
    t->pending_approval = r;
    auto o = build_overlay(t.app, tui::Rect{0, 0, 80, 40});
    // title, rule, six fields, rule, buttons, empty, hints
    EXPECT_EQ(o.lines.size(), 12u);
    std::string upper = c.side;
    for (auto& ch : upper) ch = char(std::toupper(ch));
    EXPECT_EQ(o.lines[5].spans[1].content, upper);
    EXPECT_EQ(o.lines[5].spans[1].style.fg, c.green ? color::green : color::red);
    EXPECT_EQ(o.lines[6].plain(), "  amount      0.001");
  }
  TestApp t;
  t->mode = Mode::TradeApproval;
  auto r = order();
  r.price = 65000.0;
  r.contract_type = "USDM";
  r.leverage = 2.5;
  r.estimated_usd = 65.004;
  t->pending_approval = r;
  auto o = build_overlay(t.app, tui::Rect{0, 0, 80, 40});
  // The four optional fields add one line each to the 12 of the plain request. Numbers drop
  // needless zeros, as in 65000 and 2.5x, but the estimate is rounded to cents, so 65.004 reads
  // $65.00.
  EXPECT_EQ(o.lines.size(), 16u);
  EXPECT_EQ(o.lines[8].plain(), "  price       65000");
  EXPECT_EQ(o.lines[10].plain(), "  leverage    2.5x");
  EXPECT_EQ(o.lines[11].plain(), "  est. USD    $65.00");
  // Cancel is focused at first: black on red; Execute green without background.
  const auto& buttons = o.lines[*o.buttons_line];
  // Span 1 of the button line is Execute and span 3 is Cancel. Focus starts on the refusing
  // button, so a hasty Enter does not approve the order.
  EXPECT_EQ(buttons.spans[3].style.bg, color::red);
  EXPECT_EQ(buttons.spans[1].style.bg, std::nullopt);
  t->approval_button = ApprovalButton::Execute;
  o = build_overlay(t.app, tui::Rect{0, 0, 80, 40});
  EXPECT_EQ(o.lines[*o.buttons_line].spans[1].style.bg, color::green);
}

TEST(TradeApprovalOverlay, RisksWrapAndLongValuesAreNeverCut) {
  TestApp t;
  t->mode = Mode::TradeApproval;
  auto r = order();
  r.symbol = "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v";  // a mint address: 44 characters
  r.risks = {"This order uses leverage and can lose more than the margin you put in it", "short"};
  t->pending_approval = r;
  auto o = build_overlay(t.app, tui::Rect{0, 0, 80, 40});
  std::vector<std::string> risk_lines;
  // Picks out the risk lines by their first span: the warning sign opens a risk, and four blanks
  // of the same width continue it.
  for (const auto& l : o.lines)
    if (!l.spans.empty() && (l.spans[0].content == "  ⚠ " || l.spans[0].content == "    "))
      risk_lines.push_back(l.plain());
  ASSERT_EQ(risk_lines.size(), 3u);
  EXPECT_EQ(risk_lines[0], "  ⚠ This order uses leverage and can lose more than");
  EXPECT_EQ(risk_lines[1], "    the margin you put in it");
  EXPECT_EQ(risk_lines[2], "  ⚠ short");

  // On a 40-column screen the mint continues on the next line instead of being cut.
  auto d = overlay(t.app, 40, 40);
  // Rows are joined because the address is split: 38 inner columns minus 14 for the label leave 24
  // characters on the first line and 20 on the next.
  std::string all;
  for (const auto& l : d.buffer.lines()) all += l;
  EXPECT_NE(all.find("EPjFWdd5AufqSSqeM2qN1xzy"), std::string::npos);
  EXPECT_NE(all.find("bapC8G4wEGGkZwyTDt1v"), std::string::npos);
  EXPECT_EQ(t->approval_drawn_id, std::optional<std::string>("a1"));
}

// Execute is focused from the start, so each refused Enter below is due to what was on screen or
// to the delay, not to the button.
TEST(TradeApprovalOverlay, TooSmallShowsANoticeAndExecuteIsRefused) {
  TestApp t;
  t->push_trade_approval("t1", order("a1"));
  t->approval_button = ApprovalButton::Execute;
  auto d = testing::draw(t.app, 80, 14);
  EXPECT_NE(find_row(d.buffer, "Trade approval pending"), -1);
  // The notice does not count as showing the request. With no drawn id, Enter submits nothing and
  // the request stays pending.
  EXPECT_FALSE(t->approval_drawn_id);
  auto out = t->handle_key(term::KeyEvent::key(term::KeyCode::Enter));
  EXPECT_FALSE(out.submit);
  EXPECT_EQ(t->mode, Mode::TradeApproval);
  ASSERT_TRUE(t->pending_approval);

  // Once the whole request has been on screen for a moment, Execute goes through.
  testing::draw(t.app, 80, 30);
  EXPECT_EQ(t->approval_drawn_id, std::optional<std::string>("a1"));
  EXPECT_FALSE(t->handle_key(term::KeyEvent::key(term::KeyCode::Enter)).submit);
  t.world->advance(kApprovalArmDelay / 2);
  // If this frame restarted the delay, the second half would not be enough and the last Enter
  // would be refused.
  testing::draw(t.app, 80, 30);  // a later frame keeps the time it first came up
  EXPECT_FALSE(t->handle_key(term::KeyEvent::key(term::KeyCode::Enter)).submit);
  t.world->advance(kApprovalArmDelay / 2);
  out = t->handle_key(term::KeyEvent::key(term::KeyCode::Enter));
  ASSERT_TRUE(out.submit);
  EXPECT_TRUE(std::get<TradeDecisionSubmission>(*out.submit).approved);
}

// A popup that left the screen (the terminal shrank) comes back with its delay started again.
TEST(TradeApprovalOverlay, APopupThatLeftTheScreenWaitsAgainWhenItComesBack) {
  // The popup is first shown long enough to arm, so the refusal after it returns can only come
  // from the restarted delay.
  TestApp t;
  t->push_trade_approval("t1", order("a1"));
  t->approval_button = ApprovalButton::Execute;
  testing::draw(t.app, 80, 30);
  t.world->advance(kApprovalArmDelay);
  EXPECT_TRUE(t->trade_approval_armed());
  testing::draw(t.app, 80, 14);
  // Drawing the notice in place of the popup disarms at once, before any key arrives.
  EXPECT_FALSE(t->trade_approval_armed());
  testing::draw(t.app, 80, 30);
  EXPECT_FALSE(t->handle_key(term::KeyEvent::key(term::KeyCode::Enter)).submit);
  t.world->advance(kApprovalArmDelay);
  EXPECT_TRUE(t->handle_key(term::KeyEvent::key(term::KeyCode::Enter)).submit);
}

// Refusing needs neither a full view nor the delay: Esc submits a decision with approved false
// even when only the notice fits.
TEST(TradeApprovalOverlay, EscStillCancelsOnATinyScreen) {
  TestApp t;
  t->push_trade_approval("t1", order("a1"));
  testing::draw(t.app, 50, 8);
  auto out = t->handle_key(term::KeyEvent::key(term::KeyCode::Esc));
  ASSERT_TRUE(out.submit);
  EXPECT_FALSE(std::get<TradeDecisionSubmission>(*out.submit).approved);
}

}  // namespace
}  // namespace tavik::ui
