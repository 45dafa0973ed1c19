#include "exchange/binance/rate_limiter.hpp"

#include <gtest/gtest.h>

#include "exchange/errors.hpp"
#include "support/fake_clock.hpp"
#include "support/http_async.hpp"

namespace exchange::binance {
namespace {

using namespace std::chrono_literals;
using support::must_finish;
using Sleeps = std::vector<std::chrono::milliseconds>;

TEST(RateLimiter, SpacesRequestsBeyondTheBudgetByTheirShareOfTheRefill) {
  support::FakeClock clock;
  RateLimiter limiter(clock.clock(), 60);  // one weight a second
  EXPECT_TRUE(must_finish(limiter.acquire(50, 20s)).ok());
  EXPECT_TRUE(must_finish(limiter.acquire(10, 20s)).ok());
  EXPECT_TRUE(clock.sleeps().empty());
  // The budget is spent: the next caller waits for its weight to refill, and the one after it
  // behind that.
  EXPECT_TRUE(must_finish(limiter.acquire(2, 20s)).ok());
  EXPECT_TRUE(must_finish(limiter.acquire(1, 20s)).ok());
  EXPECT_EQ(clock.sleeps(), (Sleeps{2000ms, 1000ms}));
}

TEST(RateLimiter, FollowsTheWeightTheVenueReportsUsed) {
  support::FakeClock clock;
  RateLimiter limiter(clock.clock(), 6000);
  limiter.observeUsedWeight(5990);
  EXPECT_TRUE(must_finish(limiter.acquire(20, 20s)).ok());
  EXPECT_EQ(clock.sleeps(), (Sleeps{100ms}));  // 10 missing at 100 a second
}

TEST(RateLimiter, HoldsEverythingBackWhileThePauseAskedForLasts) {
  support::FakeClock clock;
  RateLimiter limiter(clock.clock(), 6000);
  limiter.pauseFor(3s);
  EXPECT_TRUE(must_finish(limiter.acquire(1, 20s)).ok());
  EXPECT_EQ(clock.sleeps(), (Sleeps{3000ms}));

  // A pause beyond the caller's time limit fails at once rather than sending into the ban.
  limiter.pauseFor(120s);
  auto st = must_finish(limiter.acquire(1, 20s));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(hasKind(st.error(), ErrorKind::RateLimitExceeded));
  EXPECT_NE(st.error().message().find("120 s"), std::string::npos) << st.error().message();
  EXPECT_EQ(clock.sleeps().size(), 1u);
}

}  // namespace
}  // namespace exchange::binance
