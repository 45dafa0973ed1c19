#pragma once
// Tasks the run loop may abort (chat-stream drivers) or wait for (the final history saves).
// `spawn_task` starts a coroutine with its own cancellation signal; `TaskHandle::abort` emits it,
// which ends the task at its current wait. Dropping a handle leaves its task running.
//
// A task that ends by an escaped exception (a bug) is reported through error_lines(), never on
// the screen; an abort is not a failure and is not reported.

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/spawn.hpp"

namespace tavik {

// Writes a failed task's fault to error_lines(); nothing for a task that returned or was aborted.
void report_task_end(const base::TaskEnd& end);

class TaskHandle {
 public:
  struct State {
    explicit State(boost::asio::any_io_executor ex) : done(ex, 1) {}
    boost::asio::cancellation_signal signal;
    boost::asio::experimental::channel<void(boost::system::error_code)> done;
    bool finished = false;
    bool aborted = false;
  };

  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}

  // Ends the task at its current wait. Must run on the task's executor.
  void abort() const {
    if (!state_ || state_->finished || state_->aborted) return;
    state_->aborted = true;
    state_->signal.emit(boost::asio::cancellation_type::terminal);
  }
  bool finished() const { return !state_ || state_->finished; }

  // Waits until the task has ended (at once when it has). Several waiters are not supported.
  boost::asio::awaitable<void> wait() const {
    auto state = state_;
    if (!state || state->finished) co_return;
    co_await state->done.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  std::shared_ptr<State> state_;
};

template <class Awaitable>
TaskHandle spawn_task(boost::asio::any_io_executor ex, std::string name, Awaitable task) {
  auto state = std::make_shared<TaskHandle::State>(ex);
  base::spawn(ex, std::move(name), std::move(task), state->signal.slot(), [state](const base::TaskEnd& end, auto&&...) {
    state->finished = true;
    state->done.try_send(boost::system::error_code{});
    report_task_end(end);
  });
  return TaskHandle(std::move(state));
}

}  // namespace tavik
