/*
 * Covers the report text, the transient codes, and how a Result carries a value or an error
 * through added context.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include "base/result.hpp"

namespace {

TEST(Error, ReportFormsByNumberOfCauses) {
  EXPECT_EQ(base::Error("top").report(), "top");
  EXPECT_EQ(base::Error("root").with("top").report(), "top\n\nCaused by:\n    root");
  // Each with adds an outer frame, so the message given first ends up last in the report, as cause
  // 1.
  auto e = base::Error("root").with("middle").with("top");
  EXPECT_EQ(e.report(), "top\n\nCaused by:\n    0: middle\n    1: root");
  EXPECT_EQ(e.message(), "top");
  EXPECT_EQ(e.root(), "root");
}

TEST(Error, TransientKindsComeFromCodesOnly) {
  EXPECT_TRUE(base::is_transient(base::Errc::ConnectionClosed));
  EXPECT_TRUE(base::is_transient(base::Errc::TimedOut));
  EXPECT_FALSE(base::is_transient(base::Errc::Rpc));
  EXPECT_FALSE(base::is_transient(base::Errc::InvalidInput));
}

// Odd input fails with a code other than the default, so the test below can tell that adding
// context keeps the code.
base::Result<int> half(int v) {
  if (v % 2) return base::fail("odd", base::Errc::InvalidParams);
  return v / 2;
}

TEST(Result, CarriesValueOrErrorWithContext) {
  auto ok = half(4);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 2);
  auto bad = half(3).context("halving 3");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "halving 3");
  EXPECT_EQ(bad.error().code(), base::Errc::InvalidParams);
}

}  // namespace
