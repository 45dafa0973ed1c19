#include "exchange/solana/amount.hpp"

#include <gtest/gtest.h>

#include "exchange/decimal.hpp"

namespace {

using exchange::solana::fromAtomicAmount;
using exchange::solana::toAtomicAmount;

TEST(AtomicAmount, ShiftsTheDecimalPointOfTheAmountsText) {
  struct Case {
    double amount;
    int decimals;
    std::optional<std::string> atomic;
  };
  const Case cases[] = {
      {0.1, 9, "100000000"},  // a product of floats would be 100000000.00000001
      {10, 6, "10000000"},
      {10, 9, "10000000000"},
      {1e-05, 9, "10000"},  // a default float text would be "1e-05"
      {123456.789, 6, "123456789000"},
      {1.005, 2, "101"},  // 1.005 * 100 is 100.49999999999999 in floats; the text says half up
      {0.0000000005, 9, "1"},
      {0.0000000004, 9, std::nullopt},            // rounds to nothing
      {18446744073709551615.0, 0, std::nullopt},  // the double is 2^64, one past the largest
      {1.5e20, 0, std::nullopt},
      {1e19, 0, "10000000000000000000"},
      {0, 9, std::nullopt},
      {-1, 9, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(exchange::plainDecimal(c.amount) + " @" + std::to_string(c.decimals));
    EXPECT_EQ(toAtomicAmount(exchange::plainDecimal(c.amount), c.decimals), c.atomic);
  }
}

TEST(AtomicAmount, RefusesTextsThatAreNoPlainDecimal) {
  for (const char* bad : {"", ".", "1e5", "1.2.3", " 1", "0x10", "-5", "1,5"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(toAtomicAmount(bad, 6).has_value());
  }
  EXPECT_EQ(toAtomicAmount("18446744073709551615", 0), "18446744073709551615");
  EXPECT_EQ(toAtomicAmount(".5", 1), "5");
  EXPECT_EQ(toAtomicAmount("9.99", 1), "100");  // the carry runs through every 9
  EXPECT_EQ(toAtomicAmount("007", 2), "700");
}

TEST(AtomicAmount, ReadsAtomicTextsBackInWholeTokens) {
  EXPECT_EQ(fromAtomicAmount("1500000", 6), 1.5);
  EXPECT_EQ(fromAtomicAmount("100000000", 9), 0.1);
  EXPECT_FALSE(fromAtomicAmount("", 6));
  EXPECT_FALSE(fromAtomicAmount("12abc", 6));
  EXPECT_FALSE(fromAtomicAmount("inf", 6));
}

}  // namespace
