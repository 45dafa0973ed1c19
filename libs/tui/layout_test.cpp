/*
 * Checks the splitting in two ways: a table of exact results for single situations, and a sweep
 * over small heights that tests only the bounds every result must keep.
 */
#include "tui/layout.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tui;

// Each row gives a layout, an area and the exact rectangles expected, empty pieces included,
// because a piece without space still gets its Rect.
TEST(Layout, SplitsByTheDocumentedRule) {
  struct Case {
    const char* name;
    Layout layout;
    Rect area;
    std::vector<Rect> want;
  };
  // Two of the less obvious rows, worked through. Two Mins on 9 rows: 1 + 2 + 1 are taken, the
  // remaining 5 split into 3 and 2, so the heights are 4, 2 and 3. Margin 3 on a 4x4 area: 6
  // exceeds 4, so the inner area is empty but still starts at 3,3.
  const Case cases[] = {
      {"main column and sidebar",
       Layout::horizontal({Min(40), Length(42)}),
       {0, 0, 120, 30},
       {{0, 0, 78, 30}, {78, 0, 42, 30}}},
      {"too narrow: Min first, Length gets the rest",
       Layout::horizontal({Min(40), Length(42)}),
       {0, 0, 60, 30},
       {{0, 0, 40, 30}, {40, 0, 20, 30}}},
      {"narrower than the Min",
       Layout::horizontal({Min(40), Length(42)}),
       {5, 0, 30, 30},
       {{5, 0, 30, 30}, {35, 0, 0, 30}}},
      {"hidden sidebar", Layout::horizontal({Min(40), Length(0)}), {0, 0, 100, 30}, {{0, 0, 100, 30}, {100, 0, 0, 30}}},
      {"chat column",
       Layout::vertical({Min(10), Length(1), Length(1), Length(3), Length(2)}),
       {0, 0, 80, 40},
       {{0, 0, 80, 33}, {0, 33, 80, 1}, {0, 34, 80, 1}, {0, 35, 80, 3}, {0, 38, 80, 2}}},
      {"short screen: earlier Lengths win",
       Layout::vertical({Min(10), Length(1), Length(1), Length(3), Length(2)}),
       {0, 0, 80, 13},
       {{0, 0, 80, 10}, {0, 10, 80, 1}, {0, 11, 80, 1}, {0, 12, 80, 1}, {0, 13, 80, 0}}},
      {"two Mins share the rest",
       Layout::vertical({Min(1), Length(2), Min(1)}),
       {0, 0, 4, 9},
       {{0, 0, 4, 4}, {0, 4, 4, 2}, {0, 6, 4, 3}}},
      {"Max grows only to its bound",
       Layout::vertical({Max(3), Length(2)}),
       {0, 0, 4, 10},
       {{0, 0, 4, 3}, {0, 3, 4, 2}}},
      {"percentages of the whole",
       Layout::horizontal({Percentage(50), Percentage(25), Min(0)}),
       {0, 0, 10, 1},
       {{0, 0, 5, 1}, {5, 0, 2, 1}, {7, 0, 3, 1}}},
      {"only Lengths: the rest stays unused",
       Layout::vertical({Length(2), Length(2)}),
       {0, 0, 3, 10},
       {{0, 0, 3, 2}, {0, 2, 3, 2}}},
      {"margin", Layout::vertical({Min(0)}).margin(1), {0, 0, 10, 5}, {{1, 1, 8, 3}}},
      {"margin larger than the area",
       Layout::vertical({Min(0), Length(1)}).margin(3),
       {0, 0, 4, 4},
       {{3, 3, 0, 0}, {3, 3, 0, 0}}},
      {"area at the far edge saturates",
       Layout::horizontal({Length(10), Length(10)}),
       {65530, 0, 5, 1},
       {{65530, 0, 5, 1}, {65535, 0, 0, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.layout.split(c.area);
    // Stops the test on a wrong count, as the loop below indexes both vectors by the same i.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i], c.want[i]) << got[i].x << "," << got[i].y << " " << got[i].width << "x" << got[i].height;
    }
  }
}

TEST(Layout, PiecesNeverLeaveTheArea) {
  // The heights run from none at all to more than the fixed pieces need. At 10 rows Min takes 3,
  // Length 5 and Percentage the last 2 of its 3, leaving nothing for the others; at 29 the spare
  // 12 rows go to Min and Max.
  const Layout l = Layout::vertical({Min(3), Length(5), Percentage(30), Max(4), Length(1)});
  for (uint16_t h = 0; h < 30; ++h) {
    auto got = l.split(Rect{2, 3, 7, h});
    uint32_t sum = 0;
    for (const auto& r : got) {
      EXPECT_GE(r.y, 3);
      // bottom() is one past the last row, so a piece may end exactly on the area's edge.
      EXPECT_LE(r.bottom(), 3 + h);
      sum += r.height;
    }
    EXPECT_LE(sum, h);
  }
}

}  // namespace
