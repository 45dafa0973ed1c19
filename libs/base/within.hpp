#pragma once
// A time limit around one awaited call. When the time runs out first, the call is cancelled at
// its current wait (the client's cancelled call closes its connection) and the result is the
// error "timed out" (Errc::TimedOut).

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/result.hpp"

namespace base {

template <class T>
boost::asio::awaitable<Result<T>> within(std::chrono::milliseconds limit, boost::asio::awaitable<Result<T>> call) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto r = co_await (std::move(call) || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return fail("timed out", Errc::TimedOut);
}

}  // namespace base
