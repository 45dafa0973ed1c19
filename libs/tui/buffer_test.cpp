/*
 * Checks the drawing layer on small cases: saturating rectangle arithmetic, the split of text into
 * clusters, clipped writes into a buffer, and the layering of styles. The buffer tests draw into a
 * grid one or two rows high, then compare whole rows as text or look at single cells. The
 * table-driven buffer tests build a new buffer for each case, so their cases don't depend on
 * order. In an expected row a wide character fills two columns but appears as one character.
 */
#include "tui/buffer.hpp"

#include <gtest/gtest.h>

#include "tui/testing.hpp"
#include "tui/width.hpp"

namespace {

using tui::Buffer;
using tui::Rect;
using tui::Style;
using tui::testing::buffer_is;

TEST(Rect, ArithmeticSaturates) {
  Rect r{65530, 65530, 20, 20};
  EXPECT_EQ(r.right(), 65535);
  EXPECT_EQ(r.bottom(), 65535);
  EXPECT_EQ(tui::sat_sub(3, 5), 0);
  EXPECT_EQ(tui::sat_add(65535, 1), 65535);
  // Taking 1 off each side leaves width 3 - 2 = 1 but no height; the result then has both sizes 0
  // instead of staying 1 wide.
  EXPECT_EQ((Rect{2, 2, 3, 1}.inner(1, 1)), (Rect{3, 3, 0, 0}));
  EXPECT_EQ((Rect{0, 0, 10, 5}.inner(1, 1)), (Rect{1, 1, 8, 3}));
  EXPECT_EQ((Rect{0, 0, 10, 10}.intersection(Rect{5, 5, 10, 10})), (Rect{5, 5, 5, 5}));
  EXPECT_TRUE((Rect{0, 0, 10, 10}.intersection(Rect{20, 20, 1, 1})).empty());
  EXPECT_FALSE((Rect{1, 1, 2, 2}.contains(3, 1)));
}

TEST(Width, ClustersFollowOneRule) {
  struct Case {
    const char* text;
    size_t width;
    std::vector<std::string> clusters;
  };
  // A replaced byte still takes one column: a, the replacement for ESC and the five characters
  // [31mb add up to 7. The bidi case splits its literal because b is a hex digit and would be read
  // as part of the escape before it.
  const Case cases[] = {
      {"ab", 2, {"a", "b"}},
      {"中x", 3, {"中", "x"}},
      {"e\xCC\x81!", 2, {"e\xCC\x81", "!"}},                              // combining acute joins its base
      {"a\x1b[31mb", 7, {"a", "\xEF\xBF\xBD", "[", "3", "1", "m", "b"}},  // ESC is replaced
      {"a\tb", 3, {"a", " ", "b"}},
      {"\xC2\x9B"
       "x",
       2,
       {"\xEF\xBF\xBD", "x"}},        // C1 CSI
      {"\xFF", 1, {"\xEF\xBF\xBD"}},  // invalid byte
      {"a\xE2\x80\xAE"
       "b",
       2,
       {"a", "b"}},         // bidi override dropped
      {"\xCC\x81", 0, {}},  // a lone mark has nothing to sit on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> got;
    size_t sum = 0;
    tui::for_each_cluster(c.text, [&](std::string_view cl, int w) {
      got.emplace_back(cl);
      sum += size_t(w);
    });
    EXPECT_EQ(got, c.clusters);
    EXPECT_EQ(sum, c.width);
    EXPECT_EQ(tui::display_width(c.text), c.width);
  }
}

TEST(Buffer, StringsClipAndWideCharactersStayWhole) {
  struct Case {
    uint16_t x;
    const char* text;
    size_t max;
    std::string row;
    uint16_t end;
  };
  // `end` can fall short of the limit: a中 with max 2 ends at 1, because 中 needs two columns and
  // only one of the two allowed is left.
  const Case cases[] = {
      {0, "hello world", SIZE_MAX, "hello", 5},
      {3, "hello", SIZE_MAX, "   he", 5},
      {0, "hello", 3, "hel  ", 3},
      {0, "ab中", SIZE_MAX, "ab中 ", 4},
      {3, "中", SIZE_MAX, "   中", 5},
      {4, "中", SIZE_MAX, "     ", 4},  // would need a sixth column
      {0, "中中中", SIZE_MAX, "中中 ", 4},
      {0, "a中", 2, "a    ", 1},
      {5, "x", SIZE_MAX, "     ", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Buffer b(Rect{0, 0, 5, 1});
    EXPECT_EQ(b.set_stringn(c.x, 0, c.text, c.max, Style()), c.end);
    EXPECT_TRUE(buffer_is(b, {c.row}));
  }
}

TEST(Buffer, OverwritingHalfAWideCharacterBlanksTheOtherHalf) {
  struct Case {
    uint16_t x;
    const char* over;
    std::string row;
  };
  // 中 written at 2 covers the right half of the first character and the left half of the second,
  // so columns 1 and 4 both turn blank. Written at 3 it replaces a character in place and nothing
  // else changes.
  const Case cases[] = {
      {1, "x", " x 中 "},  // over the left half: the right half becomes a blank
      {2, "x", "  x中 "},  // over the right half: the left half becomes a blank
      {0, "中", "中 中 "}, {2, "中", "  中  "}, {3, "中", " 中中 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    Buffer b(Rect{0, 0, 6, 1});
    b.set_string(1, 0, "中中", Style());  // 中 at 1-2 and 3-4
    ASSERT_TRUE(buffer_is(b, {" 中中 "}));
    b.set_string(c.x, 0, c.over, Style());
    EXPECT_TRUE(buffer_is(b, {c.row}));
    // Every wide cell is followed by exactly one skip cell.
    for (uint16_t x = 0; x < 6; ++x) {
      const auto* cell = b.cell(x, 0);
      bool wide = tui::display_width(cell->symbol) == 2;
      if (wide) {
        ASSERT_LT(x + 1, 6);
        EXPECT_TRUE(b.cell(x + 1, 0)->skip);
      }
      if (cell->skip) {
        EXPECT_EQ(tui::display_width(b.cell(x - 1, 0)->symbol), 2u);
      }
    }
  }
}

TEST(Buffer, StylesPatchAndControlBytesNeverReachACell) {
  Buffer b(Rect{0, 0, 8, 2});
  b.set_style(Rect{0, 0, 8, 2}, Style().background(tui::colors::Blue));
  b.set_string(0, 0, "a\x1b]52;c;x\x07", Style().foreground(tui::colors::Red).add_modifier(tui::Modifier::Bold));
  // Bytes from 0x80 up pass this check, so the UTF-8 replacement character that stands in for ESC
  // is accepted.
  for (const auto& c : b.content())
    for (unsigned char ch : c.symbol) EXPECT_FALSE(ch < 0x20 || ch == 0x7F) << int(ch);
  const auto* c0 = b.cell(0, 0);
  EXPECT_EQ(c0->fg, tui::colors::Red);
  EXPECT_EQ(c0->bg, tui::colors::Blue);  // the background survives the text's patch
  EXPECT_TRUE(tui::has(c0->modifier, tui::Modifier::Bold));
  b.set_style(Rect{0, 0, 1, 1}, Style().remove_modifier(tui::Modifier::Bold));
  EXPECT_FALSE(tui::has(b.cell(0, 0)->modifier, tui::Modifier::Bold));
  EXPECT_EQ(b.cell(0, 1)->bg, tui::colors::Blue);
  EXPECT_EQ(b.cell(0, 9), nullptr);
}

TEST(Style, PatchLayersColoursAndModifiers) {
  using tui::Modifier;
  Style base = Style().foreground(tui::colors::Red).add_modifier(Modifier::Bold | Modifier::Italic);
  Style over =
      Style().background(tui::colors::Green).remove_modifier(Modifier::Bold).add_modifier(Modifier::Underlined);
  Style p = base.patch(over);
  EXPECT_EQ(p.fg, tui::colors::Red);
  EXPECT_EQ(p.bg, tui::colors::Green);
  EXPECT_EQ(p.add, Modifier::Italic | Modifier::Underlined);
  // The removal stays recorded in the patched style, so applying the result to a bold cell still
  // takes Bold away.
  EXPECT_EQ(p.sub, Modifier::Bold);
}

}  // namespace
