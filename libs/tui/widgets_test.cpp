// Widgets drawn into headless buffers and compared with pictures.
#include <gtest/gtest.h>

#include <random>

#include "tui/block.hpp"
#include "tui/clear.hpp"
#include "tui/diffing_terminal.hpp"
#include "tui/list.hpp"
#include "tui/osc52.hpp"
#include "tui/paragraph.hpp"
#include "tui/scrollbar.hpp"
#include "tui/tabs.hpp"
#include "tui/testing.hpp"
#include "tui/width.hpp"
#include "tui/wrap.hpp"

namespace {

using namespace tui;
using tui::testing::buffer_is;

// Renders a widget into a fresh buffer that is exactly its area, so a picture shows each cell it
// could write. It fits widgets whose render takes an area and a buffer; List and Scrollbar also
// need a state, so their tests call render themselves.
template <class W>
Buffer draw(const W& w, uint16_t width, uint16_t height) {
  Buffer b(Rect{0, 0, width, height});
  w.render(b.area(), b);
  return b;
}

TEST(Block, BordersTypesAndTitles) {
  struct Case {
    const char* name;
    Block block;
    std::vector<std::string> picture;
  };
  // Each case is drawn 9 cells wide and 3 high. Between the corners 7 cells are left for titles,
  // so "a long title" is cut to "a long " with its blank. A centred title of width 2 without a
  // border starts at column (9 - 2) / 2 = 3.
  const Case cases[] = {
      {"plain box with titles",
       Block::bordered().title("ab").title("c", Alignment::Right).title("m", Alignment::Center),
       {"┌ab─m──c┐", "│       │", "└───────┘"}},
      {"rounded", Block::bordered().with_type(BorderType::Rounded), {"╭───────╮", "│       │", "╰───────╯"}},
      {"double, bottom title",
       Block::bordered().with_type(BorderType::Double).title("x", Alignment::Left, TitlePosition::Bottom),
       {"╔═══════╗", "║       ║", "╚x══════╝"}},
      {"thick", Block::bordered().with_type(BorderType::Thick), {"┏━━━━━━━┓", "┃       ┃", "┗━━━━━━━┛"}},
      {"top and bottom only", Block().with_borders(Top | Bottom), {"─────────", "         ", "─────────"}},
      {"left only", Block().with_borders(Left), {"│        ", "│        ", "│        "}},
      {"title longer than the border is cut",
       Block::bordered().title("a long title"),
       {"┌a long ┐", "│       │", "└───────┘"}},
      {"title without a border", Block().title("hi", Alignment::Center), {"   hi    ", "         ", "         "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(buffer_is(draw(c.block, 9, 3), c.picture));
  }
}

TEST(Block, InnerAreaAndTinyAreas) {
  // Borders on all sides take one cell from each: 10x5 at (2, 2) becomes 8x3 at (3, 3).
  EXPECT_EQ(Block::bordered().inner(Rect{2, 2, 10, 5}), (Rect{3, 3, 8, 3}));
  EXPECT_EQ(Block().with_borders(Left).inner(Rect{0, 0, 10, 5}), (Rect{1, 0, 9, 5}));
  // A title takes the top row even when there is no top border, so the inner area starts one row
  // lower.
  EXPECT_EQ(Block().title("t").inner(Rect{0, 0, 10, 5}), (Rect{0, 1, 10, 4}));
  EXPECT_TRUE(Block::bordered().inner(Rect{0, 0, 1, 1}).empty());
  // A bordered block in 1x1 and 2x1 areas draws what fits and never writes outside.
  for (uint16_t w = 0; w < 4; ++w)
    for (uint16_t h = 0; h < 4; ++h) {
      // The block starts at (1, 1) and is at most 3x3, so the 5x5 buffer keeps a rim of at least
      // one cell on each side where a stray write would show. Sizes with a zero width or height
      // must leave the whole buffer blank.
      Buffer b(Rect{0, 0, 5, 5});
      Block::bordered().title("title").render(Rect{1, 1, w, h}, b);
      for (uint16_t y = 0; y < 5; ++y)
        for (uint16_t x = 0; x < 5; ++x)
          if (!(Rect{1, 1, w, h}.contains(x, y))) {
            EXPECT_EQ(b.cell(x, y)->symbol.view(), " ");
          }
    }
}

TEST(Block, InnerOfAnAreaPastTheBufferStopsAtTheDrawnBorder) {
  // An area taller than the buffer: render draws the bottom border on the buffer's last row, so
  // rows written inside must end above it.
  Buffer b(Rect{0, 0, 6, 4});
  const Rect area{0, 1, 6, 10};
  Block block = Block::bordered();
  block.render(area, b);
  // The area spans rows 1 to 10, but the buffer ends at row 3. Borders on rows 1 and 3 leave row 2
  // alone, with 6 - 2 = 4 cells, hence {1, 2, 4, 1}. The buffer argument is what makes inner agree
  // with the clipping that render did.
  const Rect in = block.inner(area, b);
  EXPECT_EQ(in, (Rect{1, 2, 4, 1}));
  for (uint16_t y = in.y; y < in.bottom(); ++y) b.set_string(in.x, y, "xxxx", Style());
  EXPECT_TRUE(buffer_is(b, {"      ", "┌────┐", "│xxxx│", "└────┘"}));
}

TEST(Block, StylesLayerUnderBordersAndTitles) {
  Block b = Block::bordered()
                .with_style(Style().background(colors::Blue))
                .with_border_style(Style().foreground(colors::Red))
                .title(Line("t", Style().foreground(colors::Green)));
  // In a 4x3 buffer (0, 0) is a corner, (1, 0) the title and (1, 1) the inside. Each layer changes
  // just the colours it sets: the blue background shows through under the red border and the green
  // title, and the inside keeps the default foreground.
  Buffer buf = draw(b, 4, 3);
  EXPECT_EQ(buf.cell(0, 0)->fg, colors::Red);
  EXPECT_EQ(buf.cell(0, 0)->bg, colors::Blue);
  EXPECT_EQ(buf.cell(1, 0)->fg, colors::Green);
  EXPECT_EQ(buf.cell(1, 0)->bg, colors::Blue);
  EXPECT_EQ(buf.cell(1, 1)->bg, colors::Blue);
  EXPECT_EQ(buf.cell(1, 1)->fg, Color());
}

TEST(Paragraph, AlignmentScrollAndClipping) {
  struct Case {
    const char* name;
    Paragraph p;
    std::vector<std::string> picture;
  };
  // Three lines for a picture of two rows, so the cases also show the cut at the bottom and what
  // scrolling brings into view.
  Text three({Line("one"), Line("two"), Line("three")});
  // Pictures are 6 cells by 2 rows. Scroll counts rows after wrapping: "aa bb cc dd" wraps to "aa
  // bb" and "cc dd", and scrolling by 1 leaves the second. A horizontal scroll of 2 into "a中bc"
  // lands in the middle of the wide character, which is then left out whole, with "b" in the first
  // column.
  const Case cases[] = {
      {"left", Paragraph(three), {"one   ", "two   "}},
      {"right", Paragraph(three).align(Alignment::Right), {"   one", "   two"}},
      {"centre", Paragraph(three).align(Alignment::Center), {" one  ", " two  "}},
      {"line alignment wins", Paragraph(Text({Line("ab").align(Alignment::Right), Line("cd")})), {"    ab", "cd    "}},
      {"scrolled", Paragraph(three).scroll(1), {"two   ", "three "}},
      {"scrolled past the end", Paragraph(three).scroll(9), {"      ", "      "}},
      {"cut at the right edge", Paragraph(Text(Line("abcdefgh"))), {"abcdef", "      "}},
      {"horizontal scroll", Paragraph(Text(Line("abcdefgh"))).scroll(0, 3), {"defgh ", "      "}},
      {"horizontal scroll through a wide char", Paragraph(Text(Line("a中bc"))).scroll(0, 2), {"bc    ", "      "}},
      {"in a block", Paragraph(three).with_block(Block().with_borders(Left)), {"│one  ", "│two  "}},
      {"wrapped then scrolled by rows", Paragraph(Text(Line("aa bb cc dd"))).wrapped().scroll(1), {"cc dd ", "      "}},
      {"wrapped rows are aligned one by one",
       Paragraph(Text(Line("aaaa bb"))).wrapped().align(Alignment::Right),
       {"  aaaa", "    bb"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(buffer_is(draw(c.p, 6, 2), c.picture));
  }
}

TEST(Paragraph, WrapsOnWordsByDisplayWidth) {
  struct Case {
    const char* name;
    Line line;
    size_t width;
    bool trim;
    std::vector<std::string> rows;
  };
  // Widths are cells, not bytes or characters: "中文" takes 4, so at width 5 neither a third wide
  // character nor a blank with another word fits. In "abcdefghijk xy" at width 4 the cut leaves
  // "ijk" with one free cell, and " xy" needs three, so "xy" gets its own row.
  const Case cases[] = {
      {"greedy words", Line("the quick brown fox"), 10, true, {"the quick", "brown fox"}},
      {"exact fit", Line("abcde fghij"), 5, true, {"abcde", "fghij"}},
      {"long word is cut", Line("abcdefghijk xy"), 4, true, {"abcd", "efgh", "ijk", "xy"}},
      {"wide characters count two", Line("中文 中文字"), 5, true, {"中文", "中文", "字"}},
      {"a wide char is never split", Line("a中中"), 2, true, {"a", "中", "中"}},
      {"indentation kept without trim", Line("  ab cd"), 5, false, {"  ab", "cd"}},
      {"indentation trimmed", Line("  ab cd"), 5, true, {"ab cd"}},
      {"empty line", Line(""), 5, true, {""}},
      {"blanks only", Line("    "), 5, true, {""}},
      {"width zero leaves the line", Line("a b"), 0, true, {"a b"}},
      {"spans keep their styles across breaks",
       Line(std::vector<Span>{Span("ab "), Span("cd ef", Style().foreground(colors::Red))}),
       5,
       true,
       {"ab cd", "ef"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = wrap_line(c.line, c.width, c.trim);
    std::vector<std::string> got;
    for (const auto& r : rows) got.push_back(r.plain());
    EXPECT_EQ(got, c.rows);
  }
  // The table above compares plain text and cannot see styles, so the spans case is wrapped once
  // more. "ef" comes from the red span, and its row must start with a span that is still red.
  auto rows = wrap_line(Line(std::vector<Span>{Span("ab "), Span("cd ef", Style().foreground(colors::Red))}), 5);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].spans.at(0).style.fg, colors::Red);
}

// Checks two properties over widths 0 to 40 instead of fixed pictures: rows fit the width, and no
// character other than a blank is lost, repeated or moved. The text mixes punctuation, wide
// characters, an empty line and runs of blanks to reach the different branches of wrap_line.
TEST(Paragraph, WrappedRowsFitEveryWidthAndKeepAllWords) {
  const Text text({Line("Ordered 0.001 BTC/USDT at market; the fee was 0.1% 中文字幕 and… done."), Line(""),
                   Line("      indented   words   with   gaps")});
  for (uint16_t w = 0; w <= 40; ++w) {
    SCOPED_TRACE(w);
    for (bool trim : {true, false}) {
      std::string words_in, words_out;
      for (const auto& l : text.lines) {
        for (const auto& r : wrap_line(l, w, trim)) {
          // Width 0 turns wrapping off, and at width 1 a wide character still gets a row of its
          // own that is 2 cells wide, so the limit holds from 2 upwards.
          if (w > 1) {
            EXPECT_LE(r.width(), w);
          }
          // Blanks are left out because wrapping may drop them at a break. Comparing byte by byte
          // works for UTF-8, since no byte of a multi-byte character equals a space.
          for (char ch : r.plain())
            if (ch != ' ') words_out += ch;
        }
        for (char ch : l.plain())
          if (ch != ' ') words_in += ch;
      }
      EXPECT_EQ(words_out, words_in);
    }
    if (w == 0) continue;
    // The paragraph draws exactly the wrapped rows.
    std::vector<std::string> want;
    // Builds the picture from wrap_line itself with its default trim, padding each row to w by
    // display width, because a wide character fills two cells but is one symbol in the picture.
    // The empty line gives one empty row and so a row of w blanks.
    for (const auto& l : text.lines)
      for (const auto& r : wrap_line(l, w))
        want.push_back(r.width() <= w ? r.plain() + std::string(w - r.width(), ' ')
                                      : std::string(w, ' '));  // a lone wide char at width 1
    Paragraph p(text);
    p.wrapped();
    // The count must match the rows that are drawn, as a caller needs it to size or scroll the
    // paragraph. The buffer below is exactly that high, so a missing row or a shifted one shows in
    // the picture.
    EXPECT_EQ(p.line_count(w), want.size());
    Buffer b(Rect{0, 0, w, uint16_t(want.size())});
    p.render(b.area(), b);
    EXPECT_TRUE(buffer_is(b, want));
  }
}

TEST(List, SelectionHighlightAndOffset) {
  List l({"alpha", "beta", "gamma", "delta"});
  l.highlight(Style().background(colors::Blue), "> ");
  struct Case {
    std::optional<size_t> selected;
    size_t offset;
    std::vector<std::string> picture;
    size_t offset_after;
  };
  // With a selection, the unselected rows are indented by the two cells of "> "; without one there
  // is no indent. Two rows are visible, so selecting item 3 from offset 0 needs offset 3 - 1 = 2,
  // while selecting item 1 from offset 3 moves the offset up to 1.
  const Case cases[] = {
      {std::nullopt, 0, {"alpha  ", "beta   "}, 0},
      {0, 0, {"> alpha", "  beta "}, 0},
      {3, 0, {"  gamma", "> delta"}, 2},  // scrolled down to show the selection
      {1, 3, {"> beta ", "  gamma"}, 1},  // and up
      {9, 0, {"  gamma", "> delta"}, 2},  // selection past the end is clamped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset_after);
    Buffer b(Rect{0, 0, 7, 2});
    // render takes the state by reference and writes to it: the offset that shows the selection is
    // stored there for the next frame.
    ListState st{c.selected, c.offset};
    l.render(b.area(), b, st);
    EXPECT_TRUE(buffer_is(b, c.picture));
    EXPECT_EQ(st.offset, c.offset_after);
    if (c.selected) {
      // Uses st.selected, not c.selected, because the clamped index is needed: 9 becomes 3, and 3
      // - 2 gives row 1. With two rows, 1 - row is the other one, which must keep the default
      // background.
      uint16_t row = uint16_t(*st.selected - st.offset);
      EXPECT_EQ(b.cell(6, row)->bg, colors::Blue);  // the whole row
      EXPECT_EQ(b.cell(6, 1 - row)->bg, Color());
    }
  }
}

TEST(List, MultiLineItemsScrollWhole) {
  List l({ListItem(Text({Line("a1"), Line("a2")})), ListItem(Text({Line("b1"), Line("b2")})), "c"});
  l.highlight(Style(), ">");
  Buffer b(Rect{0, 0, 4, 3});
  ListState st{2, 0};
  l.render(b.area(), b, st);
  // The offset counts items, not rows. From the selected item upwards, c takes 1 row and b takes
  // 2, which fills the 3 rows, so the list starts at item 1 and no item is shown in part.
  EXPECT_EQ(st.offset, 1u);  // b's two rows and c fit; a does not
  EXPECT_TRUE(buffer_is(b, {" b1 ", " b2 ", ">c  "}));
}

TEST(Tabs, PaddingDividerAndHighlight) {
  Tabs t({Line("Spot"), Line("Perps"), Line("Predict")});
  t.selected = 1;
  t.style = Style().foreground(colors::Gray);
  t.highlight_style = Style().foreground(colors::Yellow).add_modifier(Modifier::Bold | Modifier::Underlined);
  t.divider = Span("  ");
  // Titles with their padding take 6 + 7 + 9 = 22 cells, and two dividers of 2 cells make 26. The
  // divider is set to plain blanks here, which replaces the default line.
  EXPECT_EQ(t.width(), 26u);
  Buffer b = draw(t, 28, 2);
  EXPECT_TRUE(buffer_is(b, {" Spot    Perps    Predict   ", "                            "}));
  EXPECT_EQ(b.cell(1, 0)->fg, colors::Gray);
  // The first tab ends at column 5, the divider takes 6 and 7, the padding 8, so "Perps" starts at
  // 9.
  EXPECT_EQ(b.cell(9, 0)->fg, colors::Yellow);
  EXPECT_TRUE(has(b.cell(9, 0)->modifier, Modifier::Underlined));
  EXPECT_FALSE(has(b.cell(8, 0)->modifier, Modifier::Underlined));  // padding is not highlighted
  // A narrower area cuts inside the second title: 10 cells end right after its first letter.
  EXPECT_TRUE(buffer_is(draw(t, 10, 1), {" Spot    P"}));
}

TEST(Scrollbar, ThumbGeometry) {
  struct Case {
    uint16_t track;
    uint64_t content, viewport, position;
    ThumbSpan want;
  };
  // The wanted pair is the thumb's first row and its length. The last position is content -
  // viewport, so 990 of 1000 with 10 visible puts a one-row thumb on row 9 of 10. Position 495
  // gives 495 × 9 / 990 = 4.5, which rounds up to 5.
  const Case cases[] = {
      {8, 11, 10, 0, {0, 7}},                                    // h = 10, one line more: 10 × 8 / 11 = 7 rows
      {8, 11, 10, 1, {1, 7}},      {8, 11, 10, 99, {1, 7}},      // position clamped to the last
      {10, 1000, 10, 0, {0, 1}},                                 // never shorter than one row
      {10, 1000, 10, 990, {9, 1}}, {10, 1000, 10, 495, {5, 1}},  // rounded to the nearest row
      {10, 5, 10, 0, {0, 10}},                                   // all visible: the whole track
      {0, 50, 10, 3, {0, 0}},      {1, 50, 10, 40, {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.content) + "/" + std::to_string(c.position));
    EXPECT_EQ(scrollbar_thumb(c.track, c.content, c.viewport, c.position), c.want);
  }
  // Dragging the thumb to a row and drawing at the resulting position puts it back on that row.
  for (uint16_t row = 0; row < 20; ++row) {
    // The last position is 137 - 25 = 112, more steps than the track has rows, so each possible
    // thumb start has a position that leads to it. Rows below 20 - length cannot be a start, as
    // the thumb would leave the track; they give the lowest start.
    uint64_t pos = scrollbar_position_at(20, 137, 25, row);
    auto t = scrollbar_thumb(20, 137, 25, pos);
    EXPECT_EQ(t.start, std::min<uint16_t>(row, 20 - t.length));
  }
  // A row far below the track clamps to the last position, 112.
  EXPECT_EQ(scrollbar_position_at(5, 137, 25, 99), 112u);
  // Content of 10 rows fits in a viewport of 25, so there is nothing to scroll and any row gives
  // 0.
  EXPECT_EQ(scrollbar_position_at(5, 10, 25, 3), 0u);
}

TEST(Scrollbar, DrawsWhatTheHitTestSees) {
  Scrollbar sb;
  sb.thumb_symbol = "┃";
  sb.track_symbol = " ";
  sb.thumb_style = Style().foreground(colors::Yellow);
  // The fields are content, viewport and position. At height 6 the arrows leave 4 track rows; the
  // thumb takes 10 × 4 / 40 = 1 of them and starts at 15 × 3 / 30 = 1.5, rounded to 2, which is
  // row 3 below the upper arrow.
  ScrollbarState st{40, 10, 15};
  struct Case {
    uint16_t height;
    std::vector<std::string> picture;
  };
  const Case cases[] = {
      {6, {" ▲", "  ", "  ", " ┃", "  ", " ▼"}},
      {2, {"  ", " ┃"}},  // too short for the arrows: all track
      {3, {" ▲", " ┃", " ▼"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.height);
    Buffer b(Rect{0, 0, 2, c.height});
    // A background laid down first shows whether the scrollbar overwrites more than it should.
    b.set_style(b.area(), Style().background(colors::Blue));
    sb.render(b.area(), b, st);
    EXPECT_TRUE(buffer_is(b, c.picture));
    Rect thumb = sb.thumb_area(b.area(), st);
    for (uint16_t y = 0; y < c.height; ++y) {
      const Cell* cell = b.cell(1, y);
      bool in = thumb.contains(1, y);
      // Tests both directions: each row with the thumb symbol lies in thumb_area, and each row of
      // thumb_area has the symbol, so mouse hits and drawing cannot drift apart.
      EXPECT_EQ(cell->symbol == "┃", in) << y;
      EXPECT_EQ(cell->bg, colors::Blue);  // only symbol and the style's foreground are written
    }
  }
  Buffer b(Rect{0, 0, 2, 6});
  // Grabbing the track at row 4 (track row 3) scrolls to where the drawn thumb starts there.
  uint64_t pos = sb.position_at(b.area(), st, 4);
  // Uses a new state with the returned position, since position_at only computes it; the thumb
  // must then start at the grabbed row.
  EXPECT_EQ(sb.thumb_area(b.area(), ScrollbarState{40, 10, pos}).y, 4);
}

TEST(Clear, BlanksTheAreaAndCutWideCharacters) {
  Buffer b(Rect{0, 0, 6, 1});
  // The characters fill columns 0-1, 2-3 and 4-5. Clearing columns 1 to 3 takes the right half of
  // the first, so column 0 turns blank although it lies outside the area.
  b.set_string(0, 0, "中中中", Style().background(colors::Red));
  Clear().render(Rect{1, 0, 3, 1}, b);
  EXPECT_TRUE(buffer_is(b, {"    中"}));  // both cut characters go whole, the third stays
  EXPECT_EQ(b.cell(2, 0)->bg, Color());
  EXPECT_EQ(b.cell(4, 0)->bg, colors::Red);
}

// The row-wise Clear against the plain per-cell form it replaced: blank every cell through
// set_symbol (which blanks the other half of a cut wide character), then make it a default cell.
TEST(Clear, MatchesPerCellBlankingOnRandomBuffers) {
  // A fixed seed repeats the same rounds on each run, so a round number from the trace leads back
  // to the same buffer.
  std::mt19937 rng(20261220);
  const char* pieces[] = {"a", "中", "b", "📈", " ", "é"};
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const uint16_t w = uint16_t(1 + rng() % 12), h = uint16_t(1 + rng() % 4);
    Buffer b(Rect{0, 0, w, h});
    for (uint16_t y = 0; y < h; ++y) {
      std::string row;
      for (int i = 0; i < 8; ++i) row += pieces[rng() % 6];
      // Eight pieces take 8 to 16 cells in a buffer of at most 12, and the start varies from 0 to
      // 2, so wide characters fall on even and odd columns and at the right edge.
      b.set_string(uint16_t(rng() % 3), y, row, Style().background(Color::indexed(uint8_t(rng() % 16))));
    }
    // The area may start just past the last row or column, be empty, or reach beyond the buffer,
    // which also tests the clipping.
    const Rect r{uint16_t(rng() % (w + 1)), uint16_t(rng() % (h + 1)), uint16_t(rng() % (w + 2)), uint16_t(rng() % 3)};
    Buffer expected = b;
    const Rect clip = r.intersection(expected.area());
    for (uint16_t y = clip.y; y < clip.bottom(); ++y)
      for (uint16_t x = clip.x; x < clip.right(); ++x) {
        // Must run before the cell is reset: set_symbol has to find the wide character still there
        // to blank its other half, which may lie outside the cleared area.
        expected.set_symbol(x, y, " ", 1, Style());
        *expected.cell(x, y) = Cell();
      }
    Clear().render(r, b);
    EXPECT_EQ(b.content(), expected.content()) << r.x << "," << r.y << " " << r.width << "x" << r.height;
  }
}

// The text contains ESC and BEL, and a raw BEL would end the sequence early. Encoded, its four
// bytes make one full group of four characters and a second one padded with "==".
TEST(Osc52, EncodesTextAsBase64) { EXPECT_EQ(osc52_copy("hi\x1b\x07"), "\x1b]52;c;aGkbBw==\x07"); }

}  // namespace

namespace {

TEST(Frame, HeadlessDrawKeepsTheCursorRequest) {
  // The callback draws one 10x2 frame without a terminal, and the result holds the buffer and the
  // cursor request. "> hi" is 4 cells long, so column 4 is the cell after the text.
  auto d = tui::draw_headless(10, 2, [](tui::Frame& f) {
    f.buffer().set_string(0, 0, "> hi", tui::Style());
    f.set_cursor(4, 0);
  });
  EXPECT_TRUE(tui::testing::buffer_is(d.buffer, {"> hi      ", "          "}));
  // Stops the test here when there is no cursor, because the next line dereferences it.
  ASSERT_TRUE(d.cursor);
  EXPECT_EQ(*d.cursor, (tui::Position{4, 0}));
  auto hidden = tui::draw_headless(10, 2, [](tui::Frame& f) {
    f.set_cursor(4, 0);
    f.hide_cursor();  // an overlay without a text field takes the request back
  });
  EXPECT_FALSE(hidden.cursor);
}

}  // namespace
