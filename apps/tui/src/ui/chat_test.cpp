/*
 * Pins the exact output of the chat renderer over small hand-built transcripts. Most tests build
 * messages with `msg`, set the fold or streaming flags by hand, call `render_chat` at a fixed
 * width, theme and spinner frame, and compare the plain text line by line; spans and regions are
 * checked where colour or clicks depend on them. The helpers for wrapping, counts and the
 * completion footer get tables of inputs and expected texts. The last test goes further and draws
 * the app into a screen buffer, because its rule concerns the cells that reach the terminal.
 */
#include "ui/chat.hpp"

#include <gtest/gtest.h>

#include "ui/screen_test_support.hpp"

namespace tavik::ui {
namespace {

using testing::msg;
using testing::plain;

// A user block brings its own empty line even at the top, and one more separates it from a block
// before it, so a user message after a tool group follows two empty lines. A tool group alone
// starts at once and after a user message has a single empty line.
TEST(ChatView, EmptyLinesBetweenBlocksDependOnTheFollowingRole) {
  struct Case {
    std::vector<Role> roles;
    std::vector<std::string> want;
  };
  TranscriptMessage u = msg(Role::User, "hi");
  const Case cases[] = {
      {{Role::User}, {"", "│ 12:00:00", "│ hi"}},
      {{Role::Tool}, {"  [+] View (1 tool)"}},
      {{Role::Tool, Role::User}, {"  [+] View (1 tool)", "", "", "│ 12:00:00", "│ hi"}},
      {{Role::User, Role::Tool}, {"", "│ 12:00:00", "│ hi", "", "  [+] View (1 tool)"}},
  };
  for (const auto& c : cases) {
    std::vector<TranscriptMessage> ms;
    for (Role r : c.roles) ms.push_back(r == Role::User ? u : msg(Role::Tool, "x", "get_price call"));
    SCOPED_TRACE(c.want.size());
    EXPECT_EQ(render_chat(ms, 60, 0, 0).plain, c.want);
  }
}

TEST(ChatView, StreamingThinkingShowsAnEmptyLineAndTheSpinner) {
  auto m = msg(Role::Assistant, "  Thinking...  ");
  // The padded "Thinking..." text is not shown as content: it leaves one indented empty line above
  // the spinner, and the message's region spans both lines.
  m.streaming = true;
  auto rc = render_chat({m}, 60, 1, 3);
  EXPECT_EQ(rc.plain, (std::vector<std::string>{"  ", "  ⠸ "}));
  EXPECT_EQ(rc.lines[1].spans[1].style, fg_italic(palette(1).warn));
  ASSERT_EQ(rc.regions.size(), 1u);
  EXPECT_EQ(rc.regions[0].first_line, 0u);
  EXPECT_EQ(rc.regions[0].last_line, 1u);
}

TEST(ChatView, FinishedReplyIsMarkdownWithAFooter) {
  // The trailing newline adds no line of its own: the result is the text, one empty line and the
  // footer.
  auto m = msg(Role::Assistant, "**Buy** now\n");
  m.meta = "done in 1.2s";
  m.token_usage = TokenUsage{1200, 350, std::nullopt};
  auto rc = render_chat({m}, 60, 0, 0);
  ASSERT_EQ(rc.plain.size(), 3u);
  EXPECT_EQ(rc.plain[0], "  Buy now");
  EXPECT_EQ(rc.plain[1], "");
  EXPECT_EQ(rc.plain[2], " done in 1.2s  |  1.2k/350");
  // Every span names a foreground; the bold word takes the theme's light accent.
  for (const auto& s : rc.lines[0].spans) EXPECT_TRUE(s.style.fg.has_value()) << s.content;
  EXPECT_EQ(rc.lines[0].spans[1].content, "Buy");
  EXPECT_EQ(rc.lines[0].spans[1].style.fg, palette(0).accent_light);
}

TEST(ChatView, CompletionFooterTokenTexts) {
  struct Case {
    std::optional<TokenUsage> usage;
    std::string want;
  };
  // Input and output together win over a total, as the last row shows with 9 ignored. With only
  // one of them present the total is used, or that single count if there is no total. A total of
  // zero prints no token text.
  const Case cases[] = {
      {std::nullopt, "completed"},
      {TokenUsage{}, "completed"},
      {TokenUsage{std::nullopt, std::nullopt, 0u}, "completed"},
      {TokenUsage{std::nullopt, std::nullopt, 1500u}, "completed  |  1.5k tokens"},
      {TokenUsage{42u, std::nullopt, 999u}, "completed  |  999 tokens"},
      {TokenUsage{std::nullopt, 7u, std::nullopt}, "completed  |  7 tokens"},
      {TokenUsage{1200u, 350u, 9u}, "completed  |  1.2k/350"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto m = msg(Role::Assistant, "x");
    m.token_usage = c.usage;
    EXPECT_EQ(completion_footer(m), c.want);
  }
}

TEST(ChatView, ToolGroupsFoldAndUnfold) {
  // The get_price call and its result merge into one tool run, so three messages count as two
  // tools.
  std::vector<TranscriptMessage> ms = {msg(Role::Tool, "{\"s\":1}", "get_price call"),
                                       msg(Role::Tool, "65000", "get_price result"),
                                       msg(Role::Tool, "{}", "get_chart call")};
  auto folded = render_chat(ms, 60, 0, 0);
  EXPECT_EQ(folded.plain, (std::vector<std::string>{"  [+] View (2 tools)"}));
  ASSERT_EQ(folded.regions.size(), 1u);
  EXPECT_TRUE(folded.regions[0].group_header);
  EXPECT_EQ(folded.regions[0].group_last, 2u);

  // The group opens although the flag sits on its middle message, and the detail flag on the call
  // also unfolds the result that belongs to the same run.
  ms[1].group_expanded = true;
  ms[0].detail_expanded = true;
  auto open = render_chat(ms, 60, 0, 0);
  EXPECT_EQ(open.plain,
            (std::vector<std::string>{"  [-] View (2 tools)", "    [-] get_price", "      [CALL]", "         {\"s\":1}",
                                      "      [RESULT]", "         65000", "    [+] get_chart"}));
  ASSERT_EQ(open.regions.size(), 3u);
  EXPECT_EQ(open.regions[1].message_index, 0u);
  EXPECT_EQ(open.regions[1].first_line, 1u);
  EXPECT_EQ(open.regions[1].last_line, 5u);
  EXPECT_EQ(open.regions[2].message_index, 2u);
  EXPECT_FALSE(open.regions[2].group_header);
  EXPECT_EQ(open.lines[2].spans[2].style, fg_bold(palette(0).accent));
  EXPECT_EQ(open.lines[4].spans[2].style, fg_bold(palette(0).good));
}

TEST(ChatView, ToolWithoutLabelIsNamedToolAndShownAsResult) {
  auto m = msg(Role::Tool, "out");
  m.group_expanded = m.detail_expanded = true;
  EXPECT_EQ(render_chat({m}, 60, 0, 0).plain,
            (std::vector<std::string>{"  [-] View (1 tool)", "    [-] tool", "      [RESULT]", "         out"}));
}

TEST(ChatView, WrapTextCases) {
  struct Case {
    std::string text;
    size_t width;
    std::vector<std::string> want;
  };
  const std::string w30(30, 'w');
  // The width is inclusive: 10 + 1 + 9 bytes fill 20 exactly and stay on one line. Newlines are
  // kept, so a trailing one yields a last empty string, and blank or empty input still yields one
  // line. Width 0 turns wrapping off and keeps the double blank; a no-break space counts as a
  // place to break.
  const Case cases[] = {
      {"aaaa bbbb cccc dddd eeee", 20, {"aaaa bbbb cccc dddd", "eeee"}},
      {"aaaaaaaaaa bbbbbbbbb", 20, {"aaaaaaaaaa bbbbbbbbb"}},
      {"hi " + w30 + " yo", 20, {"hi", w30, "yo"}},
      {"a\n\nb\n", 10, {"a", "", "b", ""}},
      {"   ", 10, {""}},
      {"x  y", 0, {"x  y"}},
      {"", 5, {""}},
      {"ab\u00a0cd", 3, {"ab", "cd"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(wrap_text(c.text, c.width), c.want);
  }
}

TEST(ChatView, FormatCount) {
  // The unit is chosen before rounding, so 999999 stays in thousands and rounds up to 1000.0k
  // instead of becoming 1.0m.
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0"},       {999, "999"},        {1000, "1.0k"},    {1500, "1.5k"},
      {1234, "1.2k"}, {999999, "1000.0k"}, {2000000, "2.0m"}, {4294967295u, "4295.0m"}};
  for (auto [n, want] : cases) EXPECT_EQ(format_count(n), want) << n;
}

TEST(ChatView, MemoGivesTheSameLinesAndKeepsOnlyWhatIsUsed) {
  std::vector<TranscriptMessage> ms = {msg(Role::User, "q"), msg(Role::Assistant, "# Title\n\n- a\n- b\n\n`code`"),
                                       msg(Role::Assistant, "| a | b |\n|---|---|\n| 1 | 2 |")};
  MarkdownMemo memo;
  auto fresh = render_chat(ms, 50, 3, 0);
  auto memoed = render_chat(ms, 50, 3, 0, &memo);
  EXPECT_EQ(memoed.lines, fresh.lines);
  // Only the two assistant replies are stored. After the last message is popped, the next call
  // uses one entry and drops the other.
  EXPECT_EQ(memo.size(), 2u);
  ms.pop_back();
  render_chat(ms, 50, 3, 0, &memo);
  EXPECT_EQ(memo.size(), 1u);
}

TEST(ChatView, EscapeSequencesInOutsideTextNeverReachTheScreen) {
  // Mixes sequences begun by ESC, a raw 0x9b byte, BEL and a carriage return with ordinary words.
  // The literal is split after \x9b because a hex escape takes in all hex digits that follow and
  // would swallow the 1.
  const std::string evil =
      "ok\x1b]52;c;AAAA\x07 \x1b[2J\x1b[31mred\x9b"
      "1m done\r";
  // The same text goes through four paths: user message, finished reply, tool detail and, below, a
  // streaming reply. The tool flags must both be set, or the folded group would hide the text from
  // the check.
  std::vector<TranscriptMessage> ms = {msg(Role::User, evil), msg(Role::Assistant, evil),
                                       msg(Role::Tool, evil, "x call")};
  ms[2].group_expanded = ms[2].detail_expanded = true;
  auto m = msg(Role::Assistant, evil);
  m.streaming = true;
  ms.push_back(m);
  testing::TestApp t;
  t->messages = ms;
  t->streaming = true;
  auto d = testing::draw(t.app, 100, 60);
  for (const auto& c : d.buffer.content())
    for (unsigned char ch : c.symbol.view()) EXPECT_FALSE(ch < 0x20 || ch == 0x7f) << int(ch);
  // C1 CSI as UTF-8 (U+009B) is a control as well.
  for (const auto& c : d.buffer.content()) EXPECT_EQ(c.symbol.view().find("\xc2\x9b"), std::string_view::npos);
}

}  // namespace
}  // namespace tavik::ui
