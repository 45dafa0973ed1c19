/*
 * Races a timer-driven call against base::within's limit, once with each side winning. The delays
 * lie far apart (0 ms or 1 ms against an hour), so the outcome does not hang on scheduling.
 */
#include "base/within.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A call that waits on its own timer; `cancelled` records that the time limit stopped it.
asio::awaitable<base::Result<int>> slow_call(std::chrono::milliseconds delay, int value, bool* cancelled) {
  asio::steady_timer t(co_await asio::this_coro::executor, delay);
  // as_tuple delivers the cancellation as an error code, so the coroutine goes on and can set the
  // flag; the throwing form would leave here.
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    *cancelled = true;
    co_return base::fail("cancelled");
  }
  co_return value;
}

std::optional<base::Result<int>> run(std::chrono::milliseconds limit, std::chrono::milliseconds delay,
                                     bool* cancelled) {
  asio::io_context io;
  std::optional<base::Result<int>> out;
  // The lambda refers to the locals of run(), which stay alive because the loop runs before run()
  // returns.
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await base::within(limit, slow_call(delay, 7, cancelled))); },
      asio::detached);
  io.run_for(30s);  // a hang fails below instead of blocking the suite
  return out;
}

TEST(Within, CallFinishingFirstGivesItsOwnResult) {
  bool cancelled = false;
  auto r = run(1h, 0ms, &cancelled);
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ(r->value(), 7);
  EXPECT_FALSE(cancelled);
}

TEST(Within, CallStillWaitingAtTheLimitIsCancelledAndTimesOut) {
  bool cancelled = false;
  auto r = run(1ms, 1h, &cancelled);
  ASSERT_TRUE(r.has_value()) << "the limit did not end the call";
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().code(), base::Errc::TimedOut);
  EXPECT_EQ(r->error().message(), "timed out");
  // The timeout error alone would not show that the call was stopped; the flag does.
  EXPECT_TRUE(cancelled);
}

}  // namespace
