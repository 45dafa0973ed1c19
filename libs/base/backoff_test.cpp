/*
 * Feeds each wait back into next_backoff, starting from none, and compares the whole sequence with
 * a table.
 */
#include "base/backoff.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(Backoff, DoublesFromTheFirstWaitUpToTheCap) {
  struct Case {
    const char* name;
    std::chrono::milliseconds first, cap;
    std::vector<int> waits;  // ms, after each miss
  };
  // In the second case doubling 128 would give 256, so the wait lands on the cap of 250 and stays
  // there.
  const Case cases[] = {
      {"power of two", 1ms, 16ms, {1, 2, 4, 8, 16, 16, 16}},
      {"cap not a power of two", 2ms, 250ms, {2, 4, 8, 16, 32, 64, 128, 250, 250}},
      {"cap below the first wait", 20ms, 16ms, {20, 20, 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::chrono::milliseconds> wait;
    for (int want : c.waits) {
      wait = base::next_backoff(wait, c.first, c.cap);
      EXPECT_EQ(wait->count(), want);
    }
  }
}

}  // namespace
