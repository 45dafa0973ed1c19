/*
 * Backs the Clock seam with the system clock and an Asio timer made anew for each pause, so copies
 * of a Clock share no state.
 */
#include "exchange/clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace exchange {
namespace {

int64_t systemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

boost::asio::awaitable<void> timerSleep(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
  t.expires_after(d);
  // as_tuple returns the error code as a value, dropped here, instead of throwing it.
  co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace

Clock systemClock() { return Clock{systemNowMs, timerSleep}; }

}  // namespace exchange
