/*
 * Runs both forms of when_all on a private io_context with tasks that finish out of order, one of
 * them by throwing. Each task gives up its turn a set number of times, so the finishing order
 * follows from the counts and not from a clock. The tasks note their ids as they end, which lets
 * the tests compare finishing order with result order.
 */
#include "base/when_all.hpp"

#include <chrono>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace base {
namespace {

using boost::asio::awaitable;

// Yields to the loop `turns` times before answering, so later tasks can finish first.
template <class T>
awaitable<Result<T>> after(int turns, T value, std::vector<int>* finished = nullptr, int id = 0) {
  for (int i = 0; i < turns; ++i)
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  if (finished) finished->push_back(id);
  co_return value;
}

awaitable<Result<int>> throws() {
  // Suspends once first, so the exception escapes from a resumed task and not on its first step.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  throw std::runtime_error("boom");
}

template <class F>
void runLoop(F body) {
  // If the wait hangs, run_for gives up after five seconds with `done` still false, and the test
  // fails instead of blocking.
  boost::asio::io_context io;
  bool done = false;
  boost::asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        co_await body();
        done = true;
      },
      boost::asio::detached);
  io.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(done) << "the wait did not finish";
}

TEST(WhenAll, AListOfTasksAnswersInTaskOrderWhateverOrderTheyFinishIn) {
  runLoop([]() -> awaitable<void> {
    std::vector<int> finished;
    std::vector<awaitable<Result<int>>> tasks;
    tasks.push_back(after(5, 0, &finished, 0));
    tasks.push_back(after(1, 1, &finished, 1));
    tasks.push_back(throws());
    tasks.push_back(after(3, 3, &finished, 3));
    auto r = co_await when_all(std::move(tasks));
    // Turns of 1, 3 and 5 give the order 1, 3, 0; the throwing task records no id.
    EXPECT_EQ(finished, (std::vector<int>{1, 3, 0}));
    EXPECT_EQ(*r[0], 0);
    EXPECT_EQ(*r[1], 1);
    EXPECT_FALSE(r[2].ok());
    // Guards error(), which asserts on a success, so a failed expectation does not abort the run.
    if (!r[2].ok()) {
      EXPECT_EQ(r[2].error().message(), "task failed: boom");
    }
    EXPECT_EQ(*r[3], 3);
    // With no tasks there is no handler to wake the caller, so this must return without waiting.
    auto none = co_await when_all(std::vector<awaitable<Result<int>>>{});
    EXPECT_TRUE(none.empty());
  });
}

TEST(WhenAll, TasksOfDifferentTypesRunAtOnceAndAnswerAsATuple) {
  runLoop([]() -> awaitable<void> {
    std::vector<int> finished;
    auto [text, number, failed] =
        co_await when_all(after(4, std::string("slow"), &finished, 0), after(1, 7, &finished, 1), throws());
    // One turn against four: the second task ends first, yet the tuple keeps argument order.
    EXPECT_EQ(finished, (std::vector<int>{1, 0}));
    EXPECT_EQ(*text, "slow");
    EXPECT_EQ(*number, 7);
    EXPECT_FALSE(failed.ok());
    if (!failed.ok()) {
      EXPECT_EQ(failed.error().message(), "task failed: boom");
    }
  });
}

}  // namespace
}  // namespace base
