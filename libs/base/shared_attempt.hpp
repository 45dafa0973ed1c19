#pragma once
// One attempt shared by every caller that arrives while it runs: the first caller starts it, the
// others wait for its result instead of starting their own (one connect, one market load, not one
// per concurrent request). Once it ends the next caller starts afresh. All calls on one executor;
// the object must outlive the calls.

#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/result.hpp"

namespace base {

template <class T>
class SharedAttempt {
 public:
  // Runs `attempt` when none is under way; otherwise drops it unstarted and waits for the one
  // that is. (An awaitable, not a callable: GCC 12 mishandles the lifetime of a lambda passed by
  // value into a coroutine.)
  boost::asio::awaitable<Result<T>> run(boost::asio::awaitable<Result<T>> attempt) {
    if (auto a = inflight_) {
      if (!a->result) co_await a->done.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      co_return a->result ? *a->result : Result<T>(fail("attempt did not finish"));
    }
    auto a = std::make_shared<Attempt>(co_await boost::asio::this_coro::executor);
    inflight_ = a;
    auto r = co_await std::move(attempt);
    a->result = r;
    if (inflight_ == a) inflight_.reset();
    a->done.cancel();
    co_return r;
  }

 private:
  struct Attempt {
    explicit Attempt(boost::asio::any_io_executor ex) : done(ex) {
      done.expires_at(boost::asio::steady_timer::time_point::max());
    }
    boost::asio::steady_timer done;
    std::optional<Result<T>> result;
  };
  std::shared_ptr<Attempt> inflight_;
};

}  // namespace base
