/*
 * Spawns each task in a small wrapper coroutine that stores the result in the task's own slot of a
 * shared state. The completion handlers count down `pending`, and the last one wakes the caller by
 * cancelling a timer that is set never to expire. Handlers and caller share ownership of the
 * state, so it outlives whichever ends first. The count is a plain integer without a lock, so the
 * executor must not run two of these handlers at once.
 */
#pragma once
// Runs independent fallible tasks at once on the caller's executor and yields their results in
// the order of the tasks, whatever order they finish in: a list of tasks of one type, or a few
// tasks of different types (a tuple of their results). A task that throws (a bug) yields an error
// instead of hanging the wait.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/result.hpp"

namespace base {

namespace detail {

// Result<T> has no default constructor, hence the optional slots; an empty one also shows that its
// task has stored nothing.
template <class T>
struct WhenAllState {
  explicit WhenAllState(boost::asio::any_io_executor ex, size_t n) : done(ex), results(n), pending(n) {
    done.expires_at(boost::asio::steady_timer::time_point::max());
  }
  boost::asio::steady_timer done;
  std::vector<std::optional<Result<T>>> results;
  size_t pending;
};

// Requires a non-null e, which both callers test first. An exception not derived from
// std::exception keeps the bare "task failed".
inline Error task_failure(std::exception_ptr e) {
  std::string what = "task failed";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    what += std::string(": ") + x.what();
  } catch (...) {
  }
  return Error(what);
}

// The same scheme for mixed types: slots are picked by a compile-time index, since each has its
// own type.
template <class... Ts>
struct WhenAllOfState {
  explicit WhenAllOfState(boost::asio::any_io_executor ex) : done(ex) {
    done.expires_at(boost::asio::steady_timer::time_point::max());
  }
  boost::asio::steady_timer done;
  std::tuple<std::optional<Result<Ts>>...> results;
  size_t pending = sizeof...(Ts);
};

template <size_t I, class State, class T>
boost::asio::awaitable<void> when_all_of_one(std::shared_ptr<State> state, boost::asio::awaitable<Result<T>> task) {
  // If the task throws, emplace is not reached and the slot stays empty for the completion handler
  // to fill.
  std::get<I>(state->results).emplace(co_await std::move(task));
}

template <class T>
boost::asio::awaitable<void> when_all_one(std::shared_ptr<WhenAllState<T>> state, size_t index,
                                          boost::asio::awaitable<Result<T>> task) {
  state->results[index].emplace(co_await std::move(task));
}

}  // namespace detail

template <class T>
boost::asio::awaitable<std::vector<Result<T>>> when_all(std::vector<boost::asio::awaitable<Result<T>>> tasks) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto state = std::make_shared<detail::WhenAllState<T>>(ex, tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i) {
    // The handler's copy of `state` keeps the slots and the timer alive even if the waiting
    // coroutine is destroyed first.
    boost::asio::co_spawn(ex, detail::when_all_one<T>(state, i, std::move(tasks[i])), [state, i](std::exception_ptr e) {
      if (e && !state->results[i]) state->results[i].emplace(detail::task_failure(e));
      if (--state->pending == 0) state->done.cancel();
    });
  }
  // Cancelling a timer nobody waits on does nothing, so a wait begun with the count already at 0
  // would not wake; an empty list is such a case. as_tuple turns the wake-up, which arrives as an
  // error, into an ignored value instead of an exception.
  if (state->pending > 0) co_await state->done.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  std::vector<Result<T>> out;
  out.reserve(state->results.size());
  // A slot can still be empty if the wait itself was cancelled before the tasks ended.
  for (auto& r : state->results) out.push_back(r ? std::move(*r) : Result<T>(Error("task did not finish")));
  co_return out;
}

namespace detail {

// The index pack pairs each task with its slot, and the comma fold spawns them in argument order.
template <class... Ts, size_t... I>
void when_all_of_spawn(boost::asio::any_io_executor ex, std::shared_ptr<WhenAllOfState<Ts...>> state,
                       std::index_sequence<I...>, boost::asio::awaitable<Result<Ts>>... tasks) {
  (boost::asio::co_spawn(ex, when_all_of_one<I>(state, std::move(tasks)),
                         [state](std::exception_ptr e) {
                           auto& slot = std::get<I>(state->results);
                           if (e && !slot) slot.emplace(task_failure(e));
                           if (--state->pending == 0) state->done.cancel();
                         }),
   ...);
}

}  // namespace detail

template <class... Ts>
boost::asio::awaitable<std::tuple<Result<Ts>...>> when_all(boost::asio::awaitable<Result<Ts>>... tasks) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto state = std::make_shared<detail::WhenAllOfState<Ts...>>(ex);
  detail::when_all_of_spawn<Ts...>(ex, state, std::index_sequence_for<Ts...>{}, std::move(tasks)...);
  if (state->pending > 0) co_await state->done.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return std::apply(
      [](auto&... slot) {
        // Expands slots and types together, so each result lands at its task's position.
        return std::tuple<Result<Ts>...>((slot ? std::move(*slot) : Result<Ts>(Error("task did not finish")))...);
      },
      state->results);
}

}  // namespace base
