/*
 * Runs both decimal functions over tables of values and expected texts, then feeds toStep inputs
 * it must refuse. Each row of a table runs under a trace that names it, so a failure points to its
 * row.
 */
#include "exchange/decimal.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace exchange {
namespace {

TEST(Decimal, PlainDecimalNeverWritesAnExponentOrNoise) {
  struct Case {
    double value;
    const char* text;
  };
  // The 0.1 + 0.2 row pins that plainDecimal keeps every digit of the double; reading to 15 digits
  // belongs to toStep alone.
  std::vector<Case> cases = {{1e-05, "0.00001"},
                             {0.1 + 0.2, "0.30000000000000004"},
                             {0.3, "0.3"},
                             {100, "100"},
                             {1.5e20, "150000000000000000000"},
                             {-0.000123, "-0.000123"},
                             {0, "0"},
                             {-0.0, "0"},
                             {123.456, "123.456"},
                             {std::nan(""), "0"},
                             {std::numeric_limits<double>::infinity(), "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(plainDecimal(c.value), c.text);
  }
}

TEST(Decimal, ToStepWritesWholeStepsWithoutTrailingZeros) {
  struct Case {
    double value;
    const char* step;
    Rounding rounding;
    const char* text;
  };
  // Two rows worth tracing: 67123.45 at step 0.10 is a tie, (2 * 6712345 + 10) / 20 = 671235 steps
  // of ten hundredths, hence "67123.5". For 1.08 at 0.05, (216 + 5) / 10 gives 22 steps, hence
  // "1.1".
  std::vector<Case> cases = {
      {0.1 + 0.2, "0.00100000", Rounding::Down, "0.3"},
      {1e-05, "0.00001000", Rounding::Down, "0.00001"},
      {0.000019, "0.00001000", Rounding::Down, "0.00001"},
      {1234.5678, "0.01", Rounding::Down, "1234.56"},
      {1234.5678, "0.01", Rounding::Nearest, "1234.57"},
      {67123.45, "0.10", Rounding::Nearest, "67123.5"},
      {1.07, "0.05", Rounding::Down, "1.05"},
      {1.08, "0.05", Rounding::Nearest, "1.1"},
      {3.7, "1.00000000", Rounding::Down, "3"},
      {37, "10", Rounding::Down, "30"},
      {2.0999999999999996, "0.001", Rounding::Down, "2.1"},  // 0.7 * 3
      {0.0004, "0.001", Rounding::Down, "0"},
      {0.0005, "0.001", Rounding::Nearest, "0.001"},
      {25000, "0.1", Rounding::Down, "25000"},
      {1e-12, "0.00000001", Rounding::Down, "0"},
      {123456789.123, "0.00000001", Rounding::Down, "123456789.123"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " from step " + c.step);
    auto r = toStep(c.value, c.step, c.rounding);
    // Stops the test before the result is dereferenced without a value; later rows then do not
    // run.
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.text);
  }
}

TEST(Decimal, ToStepRefusesWhatItCannotWriteExactly) {
  EXPECT_FALSE(toStep(std::nan(""), "0.01", Rounding::Down).ok());
  EXPECT_FALSE(toStep(std::numeric_limits<double>::infinity(), "0.01", Rounding::Down).ok());
  EXPECT_FALSE(toStep(1e30, "0.01", Rounding::Down).ok());
  // "0.000" parses but strips down to "0", "" has no digit at all, and "1e-5" is refused for its
  // form although its value is positive.
  for (const char* step : {"0", "0.000", "", "abc", "-0.1", "1e-5"}) {
    SCOPED_TRACE(step);
    EXPECT_FALSE(toStep(1, step, Rounding::Down).ok());
  }
}

}  // namespace
}  // namespace exchange
