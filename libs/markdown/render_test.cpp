/*
 * Checks the markdown renderer from outside, first with fixed documents and exact expected lines,
 * then with properties that must hold over ranges of widths and generated documents. Most tests
 * compare the styled lines of render_lines, either as bare text through plain or span by span.
 * Others take the ANSI text of render and scan its bytes, or read it back with parse_ansi and
 * compare it with the styled lines, so both forms have to agree on text and style. The tests share
 * no state, and the one that alters a skin does so on its own copy.
 */
#include "markdown/render.hpp"

#include <gtest/gtest.h>

#include <random>

#include "markdown/ansi.hpp"
#include "tui/width.hpp"

namespace {

using markdown::Skin;
using tui::Modifier;

// Drops the styles and keeps the text with its padding and trailing spaces, so a comparison on the
// result pins layout only.
std::vector<std::string> plain(std::string_view md, uint16_t width, const Skin& skin = Skin::default_skin()) {
  std::vector<std::string> out;
  for (const auto& l : markdown::render_lines(md, skin, width)) out.push_back(l.plain());
  return out;
}

TEST(Markdown, BlockGoldens) {
  struct Case {
    const char* name;
    const char* md;
    uint16_t width;
    std::vector<std::string> lines;
  };
  // Centring rounds the left margin down and adds no padding on the right: "Top" at width 11 gets
  // (11 - 3) / 2 = 4 spaces, at width 20 it gets 8. In the tight table, 12 cells less 3 borders
  // leave 9 for text; "Value" keeps its 5, so the first column shrinks from the 7 of "Bitcoin" to
  // 4 and the word is cut into "Bitc" and "oin".
  const Case cases[] = {
      {"paragraphs wrap on words, blank line between blocks",
       "The quick brown fox jumps\nover the dog.\n\nSecond.",
       16,
       {"The quick brown", "fox jumps over", "the dog.", "", "Second."}},
      {"hard break", "one  \ntwo", 20, {"one", "two"}},
      {"header levels: first centred, others left",
       "# Top\n\n## Sub\n\n###### Six",
       11,
       {"    Top", "", "Sub", "", "Six"}},
      {"long header wraps and each row is centred", "# alpha beta gamma", 11, {"alpha beta", "   gamma"}},
      {"bullets with nesting",
       "- one\n- two\n  - deep item here\n- three",
       14,
       {"• one", "• two", "  • deep item", "    here", "• three"}},
      {"ordered list aligns its numbers", "9. nine\n10. ten", 20, {" 9. nine", "10. ten"}},
      {"ordered list keeps its start", "3. c\n4. d", 20, {"3. c", "4. d"}},
      {"task list", "- [x] done\n- [ ] open", 20, {"• [x] done", "• [ ] open"}},
      {"quote with a nested quote", "> outer text\n>\n> > inner", 12, {"▐ outer text", "▐ ", "▐ ▐ inner"}},
      {"rule spans the width", "a\n\n---\n\nb", 5, {"a", "", "―――――", "", "b"}},
      {"code block padded to its widest line, tabs to stops of 4", "```\nab\tc\nx\n```", 20, {"ab  c", "x    "}},
      {"long code lines are cut into pieces", "```\nabcdefghij\n```", 4, {"abcd", "efgh", "ij  "}},
      {"inline markup shows only its text", "a *b* **c** ~~d~~ `e` [f](http://g) ![h](i.png)", 40, {"a b c d e f h"}},
      {"raw html stays text", "<b>x</b> &amp; &lt;", 40, {"<b>x</b> & <"}},
      {"empty input", "", 10, {""}},
      {"header centred at another width", "# Top", 20, {"        Top"}},
      {"list at a wider width does not wrap",
       "- one\n- two\n  - deep item here",
       40,
       {"• one", "• two", "  • deep item here"}},
      {"quote at a wider width", "> outer text\n>\n> > inner", 40, {"▐ outer text", "▐ ", "▐ ▐ inner"}},
      {"loose list items stay together", "- a\n\n- b", 10, {"• a", "• b"}},
      {"list item with two paragraphs", "1. first\n\n   more\n2. second", 20, {"1. first", "   more", "2. second"}},
      {"table with alignments and padding",
       "| A | Bee |\n|:---|---:|\n| x | 1 |\n| yy | 22 |",
       20,
       {"┌────┬─────┐", "│ A  │ Bee │", "├────┼─────┤", "│ x  │   1 │", "│ yy │  22 │", "└────┴─────┘"}},
      {"table narrower than its text: no padding, widest column shrinks, cells wrap",
       "| Name | Value |\n|---|---|\n| Bitcoin | 97000 |",
       12,
       {"┌────┬─────┐", "│Name│Value│", "├────┼─────┤", "│Bitc│97000│", "│oin │     │", "└────┴─────┘"}},
      {"table too narrow for its columns becomes rows of cells",
       "| a | b | c |\n|---|---|---|\n| 1 | 2 | 3 |",
       5,
       {"a │ b", "│ c", "1 │ 2", "│ 3"}},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the trace tells
  // which case it was.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plain(c.md, c.width), c.lines);
  }
}

// Nearly every style gets a colour of its own, so a span drawn with the wrong part of the skin
// shows up as a wrong colour.
TEST(Markdown, SkinStylesReachTheSpans) {
  Skin skin = Skin::default_skin();
  skin.paragraph = tui::Style().foreground(tui::Color::rgb(230, 230, 230));
  skin.bold = tui::Style().foreground(tui::Color::rgb(255, 200, 50)).add_modifier(Modifier::Bold);
  skin.inline_code = tui::Style().foreground(tui::Color::rgb(1, 1, 1)).background(tui::Color::rgb(40, 40, 48));
  skin.headers[0].style = tui::Style().foreground(tui::Color::rgb(9, 9, 9)).add_modifier(Modifier::Bold);
  skin.bullet = {"*", tui::Style().foreground(tui::colors::Red)};
  auto lines = markdown::render_lines("# H\n\nplain **bold** `code`\n\n- item", skin, 30);
  // Header, blank, paragraph, blank, item. This has to stop the test on failure, because lines up
  // to index 4 are read below.
  ASSERT_EQ(lines.size(), 5u);
  // Matches the whole content of a span, which is why "plain " is looked up with its trailing
  // space. A miss records a failure and returns a default style, so the checks after it still run.
  auto span_with = [](const tui::Line& l, std::string_view text) {
    for (const auto& s : l.spans)
      if (s.content == text) return s.style;
    ADD_FAILURE() << "no span " << text << " in " << l.plain();
    return tui::Style();
  };
  EXPECT_EQ(span_with(lines[0], "H").fg, tui::Color::rgb(9, 9, 9));
  EXPECT_TRUE(tui::has(span_with(lines[0], "H").add, Modifier::Bold));
  EXPECT_EQ(span_with(lines[2], "plain ").fg, tui::Color::rgb(230, 230, 230));
  EXPECT_EQ(span_with(lines[2], "bold").fg, tui::Color::rgb(255, 200, 50));
  EXPECT_EQ(span_with(lines[2], "code").bg, tui::Color::rgb(40, 40, 48));
  EXPECT_EQ(span_with(lines[4], "*").fg, tui::colors::Red);
  EXPECT_EQ(lines[4].plain(), "* item");
}

// A line as (style, text) runs with neighbours of one style merged.
std::vector<std::pair<std::string, std::string>> runs(const tui::Line& l) {
  // The renderer may split one style over several spans where the ANSI parser yields a single one;
  // merging neighbours makes the two comparable.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& sp : l.spans) {
    // An empty span shows nothing, yet it would add a run of its own or break one in two.
    if (sp.content.empty()) continue;
    tui::Style st = l.style.patch(sp.style);
    // Cleared so that styles which differ only in the modifiers they take away get the same key.
    st.sub = tui::Modifier::None;
    // The key is the SGR text for a single "x" in this style, so styles count as equal when they
    // give the same sequences. A default style gives just "x".
    std::string key = markdown::to_ansi(tui::Line(std::vector<tui::Span>{tui::Span("x", st)}));
    if (!out.empty() && out.back().first == key)
      out.back().second += sp.content;
    else
      out.emplace_back(key, sp.content);
  }
  return out;
}

TEST(Markdown, EveryLineFitsEveryWidth) {
  // Mixes what makes fitting hard: two-cell characters, a word with no break, nested lists and
  // quotes, a tab inside code, and a table with all three alignments.
  const std::string doc =
      "# A header long enough to wrap around\n\nText with **bold words**, *italics*, `inline code` and a "
      "verylongwordwithoutanybreakatall 中文字幕也要换行 done.\n\n- item one\n  1. nested ordered\n     > quoted "
      "inside\n- [x] task\n\n> quote\n> > deeper quote with words\n\n```\nfn main() {\tlong_code_line(); }\n```\n\n"
      "| Col A | Column B | C |\n|:---:|---:|:---|\n| 中文 | 12345.678 | x |\n| longer cell text | 1 | yy |\n\n---\n";
  // Width 0 is included and counts as 1, hence the max in the check below.
  for (uint16_t w = 0; w <= 60; ++w) {
    SCOPED_TRACE(w);
    const auto lines = markdown::render_lines(doc, Skin::default_skin(), w);
    ASSERT_FALSE(lines.empty());
    for (const auto& l : lines) EXPECT_LE(l.width(), std::max<uint16_t>(w, 1)) << l.plain();
    // The ANSI form measures the same once its sequences are parsed out.
    // The ANSI form carries the same text and styles.
    const auto parsed = markdown::parse_ansi(markdown::render(doc, Skin::default_skin(), w));
    // Stops here on a difference, since the loop below indexes both vectors with one counter.
    ASSERT_EQ(parsed.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(parsed[i].plain(), lines[i].plain());
      // Equal text would not reveal a style lost on the way through SGR; the merged runs do.
      EXPECT_EQ(runs(parsed[i]), runs(lines[i])) << lines[i].plain();
    }
  }
}

TEST(Markdown, InputCannotInjectTerminalSequences) {
  // The same controls arrive raw, inside code, in table cells and as numeric entities: 27 and x1b
  // are ESC, 7 is BEL, 155 is the C1 code 0x9b. The literal after "\xc2\x9b" is split because a
  // hex escape would otherwise swallow the "2" that follows.
  const char* attacks[] = {
      "\x1b[2J\x1b[H pwned",
      "text \x1b]52;c;ZXZpbA==\x07 more",
      "`\x1b[31mcode`",
      "```\n\x1b]0;title\x1b\\\n```",
      "&#27;[31m and &#x1b;]0;x&#7; and &#155;2J",
      "\xc2\x9b"
      "2J C1 CSI and \x9b raw byte",
      "| \x1b[1m | b |\n|---|---|\n| \x07 | \x1b |",
      "# \x1b[5m head\r\nline\rline",
  };
  for (const char* a : attacks) {
    SCOPED_TRACE(a);
    const std::string out = markdown::render(a, Skin::default_skin(), 40);
    // Every ESC starts an SGR sequence: ESC [ digits and semicolons m.
    for (size_t i = 0; i < out.size(); ++i) {
      // With a signed char, bytes of UTF-8 text would be negative and fail the "below 0x20" check.
      const unsigned char c = static_cast<unsigned char>(out[i]);
      if (c == 0x1b) {
        ASSERT_LT(i + 1, out.size());
        ASSERT_EQ(out[i + 1], '[');
        size_t j = i + 2;
        while (j < out.size() && ((out[j] >= '0' && out[j] <= '9') || out[j] == ';')) ++j;
        ASSERT_LT(j, out.size());
        EXPECT_EQ(out[j], 'm');
        // Continues from the final "m", which the loop increment then steps over.
        i = j;
        continue;
      }
      // Newline is the one control byte allowed, so a tab in the output would fail too.
      EXPECT_FALSE(c < 0x20 && c != '\n') << "control byte " << int(c);
      EXPECT_NE(c, 0x7f);
    }
    // Both bytes of an encoded U+009B lie above 0x7f and pass the loop, so the pair is searched
    // for separately.
    EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos);
    EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos);
  }
}

TEST(Markdown, AnsiLinesStartAndEndOnTheDefaultPen) {
  Skin skin = Skin::default_skin();
  // At width 8 the ten cells of "bold start" have to wrap, so bold must be closed at the end of
  // one line and opened again on the next.
  const std::string out = markdown::render("**bold start** then\nplain", skin, 8);
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    std::string line = out.substr(start, nl - start);
    if (line.find("\x1b[") != std::string::npos) {
      // The reset is four bytes long, so its last occurrence must begin four bytes before the end.
      // Lines without any sequence are skipped.
      EXPECT_EQ(line.rfind("\x1b[0m"), line.size() - 4) << line;
    }
    start = nl + 1;
  }
  // Each styled span opens with parameter 0, which clears the pen before setting it. The unstyled
  // "b" therefore needs nothing beyond the reset that closed "a". Background index 9 is a bright
  // colour and becomes 100 + (9 - 8) = 101.
  EXPECT_EQ(markdown::to_ansi(tui::Line(std::vector<tui::Span>{
                tui::Span("a", tui::Style().foreground(tui::Color::rgb(1, 2, 3)).add_modifier(Modifier::Bold)),
                tui::Span("b"), tui::Span("c", tui::Style().background(tui::Color::indexed(9)))})),
            "\x1b[0;1;38;2;1;2;3ma\x1b[0mb\x1b[0;101mc\x1b[0m");
}

TEST(Markdown, SanitizeKeepsTextAndLineEnds) {
  // Only the ESC byte of a sequence goes, so "[0m" stays as ordinary text. The pair C2 85 is the
  // C1 code U+0085 and vanishes, while the lone FF is invalid UTF-8 and turns into EF BF BD.
  EXPECT_EQ(markdown::sanitize("a\r\nb\rc\td\x1b[0m\x07\x7f\xc2\x85z\xff"), "a\nb\nc\td[0mz\xEF\xBF\xBD");
}

}  // namespace

namespace {

// Random documents built from markdown pieces and hostile bytes: the contract holds for all.
TEST(Markdown, RandomInputKeepsTheContract) {
  // Pieces are joined without separators, so markers also land in the middle of a line and fences,
  // code spans and emphasis are often left open.
  static const char* pieces[] = {"# ",
                                 "## ",
                                 "- ",
                                 "1. ",
                                 "> ",
                                 "```\n",
                                 "`",
                                 "**",
                                 "*",
                                 "~~",
                                 "|",
                                 "---",
                                 "\n",
                                 "\n\n",
                                 "word ",
                                 "中文",
                                 "e\xCC\x81",
                                 "\x1b[31m",
                                 "\x1b]0;x\x07",
                                 "\xc2\x9b",
                                 "\xff",
                                 "\t",
                                 "&#27;",
                                 "&amp;",
                                 "[a](b)",
                                 "  ",
                                 "| a | b |\n|---|---|\n| 1 | 2 |\n",
                                 "\r\n",
                                 "    code\n"};
  // The fixed seed gives the same documents on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int iter = 0; iter < 300; ++iter) {
    std::string doc;
    // Up to 39 pieces; a count of 0 tests the empty document.
    for (int n = int(rng() % 40); n > 0; --n) doc += pieces[rng() % (sizeof pieces / sizeof *pieces)];
    const uint16_t w = uint16_t(rng() % 50);
    SCOPED_TRACE(doc + " @" + std::to_string(w));
    const auto lines = markdown::render_lines(doc, Skin::default_skin(), w);
    for (const auto& l : lines) ASSERT_LE(l.width(), std::max<uint16_t>(w, 1));
    const std::string out = markdown::render(doc, Skin::default_skin(), w);
    for (const auto& l : markdown::parse_ansi(out))
      for (const auto& sp : l.spans)
        for (unsigned char c : sp.content) ASSERT_FALSE(c < 0x20 || c == 0x7f);
    // Counts every ESC and, apart from that, those that begin a complete SGR sequence. Equal
    // counts mean no other kind of sequence got through.
    size_t esc = 0, sgr = 0;
    for (size_t i = 0; i + 1 < out.size(); ++i)
      if (out[i] == '\x1b') {
        ++esc;
        size_t j = i + 2;
        while (j < out.size() && ((out[j] >= '0' && out[j] <= '9') || out[j] == ';')) ++j;
        if (out[i + 1] == '[' && j < out.size() && out[j] == 'm') ++sgr;
      }
    ASSERT_EQ(esc, sgr);
  }
}

}  // namespace
