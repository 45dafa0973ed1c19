/*
 * Runs a table of small texts through json_nesting_within at a limit of 3, then tries the default
 * limit with a text nested exactly that deep and with one nested far deeper.
 */
#include "base/json_nesting.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(JsonNesting, CountsArraysAndObjectsButNotBracketsInStrings) {
  auto nest = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  struct Case {
    const char* name;
    std::string text;
    bool within;  // at a limit of 3
  };
  // In the escaped backslash case the string closes right after the two backslashes, so the
  // brackets behind it count: 1 outer + 3 inner = 4, over the limit.
  const Case cases[] = {
      {"flat", R"({"a":1,"b":[1,2]})", true},
      {"at the limit", nest(3), true},
      {"one beyond", nest(4), false},
      {"siblings do not add up", "[[[]],[[]],[[]]]", true},
      {"mixed objects and arrays", R"({"a":{"b":[{"c":1}]}})", false},
      {"brackets in a string", R"(["[[[[{{{{"])", true},
      {"an escaped quote keeps the string open", R"(["\"[[[["])", true},
      {"an escaped backslash ends before the quote", R"(["\\",[[[]]]])", false},
      {"stray closers do not go below zero", "]]]][[[]]]", true},
      {"empty", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::json_nesting_within(c.text, 3), c.within);
  }
  EXPECT_TRUE(base::json_nesting_within(nest(base::kMaxJsonNesting)));
  EXPECT_FALSE(base::json_nesting_within(nest(100000)));
}

}  // namespace
