/*
 * Spawns small coroutines on a private io_context and checks what the end handler receives for a
 * return, an exception and a cancellation. run() drives each one and gives back what the handler
 * stored, or nothing when the handler did not run in time.
 */
#include "base/spawn.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<int> returns(int v) { co_return v; }
asio::awaitable<int> throws() {
  throw std::runtime_error("boom");
  // The co_return makes this a coroutine; without it the throw would leave the call itself, before
  // spawn has a task.
  co_return 0;
}
// Waits with the throwing form, as a cancelled asio wait surfaces in most of our coroutines.
asio::awaitable<int> waits_forever() {
  asio::steady_timer t(co_await asio::this_coro::executor, 1h);
  co_await t.async_wait(asio::use_awaitable);
  co_return 1;
}

struct Ended {
  base::TaskEnd end;
  // Starts at -1 so that a delivered result shows, including the default-constructed 0 that comes
  // with an exception.
  int value = -1;
};

template <class Task>
std::optional<Ended> run(Task task, bool cancel) {
  asio::io_context io;
  asio::cancellation_signal signal;
  std::optional<Ended> out;
  base::spawn(io.get_executor(), "probe", std::move(task), signal.slot(), [&](const base::TaskEnd& end, int v) {
    out = Ended{end, v};
  });
  if (cancel) {
    // Lets the task start and reach its timer first, so the signal meets a pending wait.
    io.poll();
    signal.emit(asio::cancellation_type::terminal);
  }
  io.run_for(30s);  // a hang fails below instead of blocking the suite
  return out;
}

TEST(Spawn, EndIsReportedWithTheResultOrTheFault) {
  auto ok = run(returns(5), false);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->end.error);
  EXPECT_EQ(ok->end.fault, "");
  EXPECT_EQ(ok->value, 5);

  auto failed = run(throws(), false);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->end.error);
  EXPECT_EQ(failed->end.fault, "task probe failed: boom");
}

TEST(Spawn, CancellationEndsTheTaskWithoutAFault) {
  auto cancelled = run(waits_forever(), true);
  ASSERT_TRUE(cancelled) << "the cancelled task did not end";
  // The exception is still handed over, which lets an owner tell a cancellation from a normal
  // return.
  EXPECT_TRUE(cancelled->end.error);
  EXPECT_EQ(cancelled->end.fault, "");
}

}  // namespace
