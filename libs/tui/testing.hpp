#pragma once
// Test helpers (header only; include from *_test.cpp, which link GoogleTest): compare a buffer
// with a picture of lines and report the cells that differ.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/buffer.hpp"

namespace tui::testing {

// The picture: one string per row, blanks included; compares symbols only.
inline ::testing::AssertionResult buffer_is(const Buffer& buf, const std::vector<std::string>& picture) {
  auto got = buf.lines();
  if (got == picture) return ::testing::AssertionSuccess();
  auto r = ::testing::AssertionFailure();
  r << "buffer differs from picture\n  got:\n";
  for (const auto& l : got) r << "    \"" << l << "\"\n";
  r << "  want:\n";
  for (const auto& l : picture) r << "    \"" << l << "\"\n";
  return r;
}

// Full comparison (symbols and styles); lists at most 20 differing cells as (x, y).
inline ::testing::AssertionResult buffers_equal(const Buffer& got, const Buffer& want) {
  if (got.area() != want.area())
    return ::testing::AssertionFailure() << "areas differ: " << got.area().width << "x" << got.area().height << " vs "
                                         << want.area().width << "x" << want.area().height;
  auto r = ::testing::AssertionFailure();
  int n = 0;
  const Rect a = got.area();
  for (uint16_t y = a.y; y < a.bottom(); ++y)
    for (uint16_t x = a.x; x < a.right(); ++x) {
      const Cell &g = *got.cell(x, y), &w = *want.cell(x, y);
      if (g == w) continue;
      if (n++ < 20)
        r << "(" << x << "," << y << "): got \"" << g.symbol.str() << "\" fg " << int(g.fg.kind) << ":" << int(g.fg.r)
          << " bg " << int(g.bg.kind) << ":" << int(g.bg.r) << " mod " << uint16_t(g.modifier) << ", want \""
          << w.symbol.str() << "\" fg " << int(w.fg.kind) << ":" << int(w.fg.r) << " bg " << int(w.bg.kind) << ":"
          << int(w.bg.r) << " mod " << uint16_t(w.modifier) << "\n";
    }
  if (n == 0) return ::testing::AssertionSuccess();
  return r << n << " cells differ";
}

}  // namespace tui::testing
