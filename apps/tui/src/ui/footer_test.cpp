#include "ui/footer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "ui/screen_test_support.hpp"

namespace tavik::ui {
namespace {

using testing::TestApp;

TEST(Footer, TruncationFunctions) {
  struct Case {
    std::string text;
    size_t max;
    std::string dots, label;
  };
  const Case cases[] = {
      {"abcdefghijklm", 8, "abcde...", "abcde..."},
      {"abcdefghijklm", 3, "abc", "..."},
      {"abcdefgh", 8, "abcdefgh", "abcdefgh"},
      {"Search commands...", 2, "Se", ".."},
      {"Search commands...", 0, "", ""},
      {"Search commands...", 10, "Search ...", "Search ..."},
      {"ÄÖÜäöüß", 5, "ÄÖ...", "ÄÖ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " " + std::to_string(c.max));
    EXPECT_EQ(truncate_with_dots(c.text, c.max), c.dots);
    EXPECT_EQ(truncate_label(c.text, c.max), c.label);
  }
}

tui::Drawn input_box(App& app, uint16_t w) {
  return tui::draw_headless(w + 2, 3, [&](tui::Frame& f) { draw_input(f, app, tui::Rect{1, 0, w, 3}); });
}

TEST(Footer, EmptyInputShowsPlaceholderAndCursorAfterPrompt) {
  TestApp t;
  auto d = input_box(t.app, 60);
  EXPECT_EQ(testing::row(d.buffer, 1).substr(0, 43), "  > Type a message or use / for commands...");
  EXPECT_EQ(d.buffer.cell(5, 1)->fg, color::muted);
  EXPECT_EQ(d.buffer.cell(1, 0)->symbol, "─");
  EXPECT_EQ(d.buffer.cell(1, 0)->fg, palette(0).accent);
  ASSERT_TRUE(d.cursor);
  EXPECT_EQ(*d.cursor, (tui::Position{4, 1}));
  t->input_focused = false;
  d = input_box(t.app, 60);
  EXPECT_FALSE(d.cursor);
  EXPECT_EQ(d.buffer.cell(1, 0)->fg, color::border_inactive);
}

TEST(Footer, LongInputWindowKeepsTheCursorOnTheLastColumn) {
  TestApp t;
  for (int i = 0; i < 200; ++i) t->input.text += char('a' + i % 26);
  t->input.cursor = 200;
  auto d = input_box(t.app, 80);  // inner 80, tw 78, avail 76
  std::string shown = testing::row(d.buffer, 1).substr(4, 75);
  EXPECT_EQ(shown, t->input.text.substr(125, 75));
  ASSERT_TRUE(d.cursor);
  EXPECT_EQ(d.cursor->x, 1 + 1 + 78 - 1);
  t->input.cursor = 3;
  d = input_box(t.app, 80);
  EXPECT_EQ(testing::row(d.buffer, 1).substr(4, 76), t->input.text.substr(0, 76));
  EXPECT_EQ(d.cursor->x, 1 + 3 + 3);
}

TEST(Footer, SlashPopupAboveTheInputBox) {
  TestApp t;
  t->input.text = "/se";
  t->slash_popup = true;
  auto matches = t->slash_matches();
  ASSERT_FALSE(matches.empty());
  auto d = tui::draw_headless(80, 20, [&](tui::Frame& f) { draw_slash_popup(f, t.app, tui::Rect{1, 15, 78, 3}); });
  const uint16_t height = uint16_t(matches.size() + 2);
  const uint16_t top = uint16_t(15 - height);
  EXPECT_EQ(d.buffer.cell(2, top)->symbol, "┌");
  EXPECT_EQ(testing::row(d.buffer, top).find("┌ commands ─"), 2u);
  EXPECT_EQ(d.buffer.cell(3, uint16_t(top + 1))->fg, palette(0).accent);  // the selected first row
  EXPECT_EQ(d.buffer.cell(3, uint16_t(top + 1))->bg, color::selected_row);
  EXPECT_EQ(testing::find_col(d.buffer, uint16_t(top + 1), fmt::format("{:<10}", SLASH_COMMANDS[matches[0]].name)), 3);

  // Near the top of the screen the popup gets the rows above the input box and scrolls to keep
  // the selection in view; its bottom border stays whole and the box below is not covered.
  t->input.text = "/";
  t->slash_selected = 10;
  ASSERT_EQ(t->slash_matches().size(), kSlashCount);
  d = tui::draw_headless(80, 20, [&](tui::Frame& f) { draw_slash_popup(f, t.app, tui::Rect{1, 5, 78, 3}); });
  EXPECT_EQ(d.buffer.cell(2, 0)->symbol, "┌");
  EXPECT_EQ(d.buffer.cell(2, 4)->symbol, "└");
  EXPECT_EQ(testing::find_row(d.buffer, SLASH_COMMANDS[10].name), 3);
  EXPECT_EQ(testing::row(d.buffer, 5), std::string(80, ' '));
  // With fewer than three rows above the box there is no room for it at all.
  d = tui::draw_headless(80, 20, [&](tui::Frame& f) { draw_slash_popup(f, t.app, tui::Rect{1, 2, 78, 3}); });
  for (uint16_t y = 0; y < 20; ++y) EXPECT_EQ(testing::row(d.buffer, y), std::string(80, ' ')) << y;
}

TEST(Footer, InputCursorCountsCellsNotCharacters) {
  TestApp t;
  t->input.text = "h\u00e9llo w\u00f6rld \U0001F4C8 ";  // 14 characters, 15 cells: the chart is two wide
  t->input.cursor = 14;
  auto d = input_box(t.app, 60);
  ASSERT_TRUE(d.cursor);
  EXPECT_EQ(d.cursor->x, 1 + 3 + 15) << "right after the trailing blank";
  EXPECT_EQ(testing::row(d.buffer, 1).substr(0, 4), "  > ");

  // A window narrower than the text scrolls by cells: what fits before the cursor is shown whole
  // (three wide characters in the seven cells before it) and the cursor sits right after them.
  t->input.text = std::string(5, 'a') + "\u4e2d\u6587\u4e2d\u6587";  // four CJK characters, eight cells
  t->input.cursor = 9;
  d = input_box(t.app, 12);  // tw 10, avail 8
  ASSERT_TRUE(d.cursor);
  EXPECT_EQ(d.cursor->x, 1 + 3 + 6);
  EXPECT_EQ(testing::row(d.buffer, 1).substr(4), "\u6587\u4e2d\u6587    ");
}

TEST(Footer, HintsModelQueueAndTokens) {
  TestApp t;
  t->streaming = true;
  t->model = "claude-sonnet";
  t->messages = {testing::msg(Role::Assistant, "a"), testing::msg(Role::Assistant, "b")};
  t->messages[0].token_usage = TokenUsage{1000u, 200u, std::nullopt};
  t->messages[1].token_usage = TokenUsage{std::nullopt, std::nullopt, 34u};
  auto d = tui::draw_headless(100, 2, [&](tui::Frame& f) { draw_footer(f, t.app, tui::Rect{0, 0, 100, 2}); });
  const std::string hints = "esc stop  tab toggle  /quit exit  ctrl+p commands";
  EXPECT_EQ(hints.size() - 0, 49u + 0);
  std::string r0 = testing::row(d.buffer, 0);
  EXPECT_EQ(r0.substr(0, 13), "claude-sonnet");
  EXPECT_EQ(r0.substr(r0.size() - 49), hints);
  EXPECT_EQ(d.buffer.cell(51, 0)->fg, color::yellow);
  EXPECT_EQ(testing::row(d.buffer, 1).substr(0, 14), " 1.2k tokens  ");

  // A model longer than the left cell is cut and no queue label is shown.
  t->model = std::string(60, 'm');
  t->current_session_id = "t1";
  t->queue_message("t1", "later");
  d = tui::draw_headless(100, 2, [&](tui::Frame& f) { draw_footer(f, t.app, tui::Rect{0, 0, 100, 2}); });
  EXPECT_EQ(testing::row(d.buffer, 0).substr(0, 51), std::string(48, 'm') + "...");
  t->model = "m";
  d = tui::draw_headless(100, 2, [&](tui::Frame& f) { draw_footer(f, t.app, tui::Rect{0, 0, 100, 2}); });
  EXPECT_NE(testing::row(d.buffer, 0).find("m  📨 1 queued"), std::string::npos);

  // Without counts the second row stays empty.
  t->messages.clear();
  d = tui::draw_headless(100, 2, [&](tui::Frame& f) { draw_footer(f, t.app, tui::Rect{0, 0, 100, 2}); });
  EXPECT_EQ(testing::row(d.buffer, 1), std::string(100, ' '));
}

}  // namespace
}  // namespace tavik::ui
