#pragma once
// The one way to start a detached coroutine: it is named, and a failure (an exception that
// escaped, which is a bug) is reported instead of silently ending the task. A cancellation is
// not a failure and is never reported.
//
//   base::spawn(ex, "tcp accept", acceptLoop(server));              // failures on stderr
//   base::spawn(ex, "save", save(), signal.slot(),                   // cancellable; the owner
//               [](const base::TaskEnd& end, auto&&... result) {...});  // decides where they go

#include <cstdio>
#include <exception>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

namespace base {

// "task {name} failed: {what}" for an escaped exception; empty for none or a cancellation.
std::string describe_task_end(const std::string& name, std::exception_ptr e);

// How a spawned task ended: `error` is what escaped it (null when it returned); `fault` is its
// description, empty when nothing escaped or the task was cancelled.
struct TaskEnd {
  std::exception_ptr error;
  std::string fault;
};

// Starts `task` cancellable through `slot` (a default slot: not cancellable). When it ends,
// `on_end(end, result...)` runs on its executor with the task's result (default-constructed when
// an exception escaped).
template <class Executor, class Awaitable, class OnEnd>
void spawn(Executor ex, std::string name, Awaitable&& task, boost::asio::cancellation_slot slot, OnEnd on_end) {
  boost::asio::co_spawn(ex, std::forward<Awaitable>(task),
                        boost::asio::bind_cancellation_slot(slot, [name = std::move(name), on_end = std::move(on_end)](
                                                                      std::exception_ptr e, auto&&... result) mutable {
                          TaskEnd end{e, describe_task_end(name, e)};
                          on_end(end, std::forward<decltype(result)>(result)...);
                        }));
}

// Starts `task`; a failure is written to standard error.
template <class Executor, class Awaitable>
void spawn(Executor ex, std::string name, Awaitable&& task) {
  spawn(ex, std::move(name), std::forward<Awaitable>(task), boost::asio::cancellation_slot(),
        [](const TaskEnd& end, auto&&...) {
          if (!end.fault.empty()) std::fprintf(stderr, "%s\n", end.fault.c_str());
        });
}

}  // namespace base
