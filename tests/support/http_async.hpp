#pragma once
// Runs one coroutine to its end on a fresh io_context under a deadline, so a hang fails the
// test instead of blocking it.

#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace support {

template <class T>
std::optional<T> run_for(boost::asio::awaitable<T> task,
                         std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        out.emplace(co_await std::move(task));
        io.stop();  // work the task left behind (a detached call still sleeping) is not waited for
      },
      boost::asio::detached);
  io.run_for(deadline);
  if (!out) ADD_FAILURE() << "coroutine did not finish within " << deadline.count() << " ms";
  return out;
}

// One io_context for a whole test, for objects that keep I/O objects of the loop between tasks
// (kept-alive connections): declare it before them, so it ends after them.
class TestLoop {
 public:
  boost::asio::io_context& io() { return io_; }

  template <class T>
  std::optional<T> run_for(boost::asio::awaitable<T> task,
                           std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    std::optional<T> out;
    io_.restart();
    boost::asio::co_spawn(
        io_,
        [&]() -> boost::asio::awaitable<void> {
          out.emplace(co_await std::move(task));
          io_.stop();
        },
        boost::asio::detached);
    io_.run_for(deadline);
    if (!out) ADD_FAILURE() << "coroutine did not finish within " << deadline.count() << " ms";
    return out;
  }

  template <class T>
  T must_finish(boost::asio::awaitable<T> task, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    auto out = run_for(std::move(task), deadline);
    if (!out) throw std::runtime_error("task did not finish in time");
    return std::move(*out);
  }

 private:
  boost::asio::io_context io_;
};

// A task without a result: true when it finished within the deadline.
inline bool run_for(boost::asio::awaitable<void> task, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  struct Done {
    static boost::asio::awaitable<bool> after(boost::asio::awaitable<void> t) {
      co_await std::move(t);
      co_return true;
    }
  };
  return run_for(Done::after(std::move(task)), deadline).has_value();
}

// The task's result. A task that does not finish in time has failed the test already; the throw
// ends the test there.
template <class T>
T must_finish(boost::asio::awaitable<T> task, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  auto out = run_for(std::move(task), deadline);
  if (!out) throw std::runtime_error("task did not finish in time");
  return std::move(*out);
}

inline void must_finish(boost::asio::awaitable<void> task,
                        std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  if (!run_for(std::move(task), deadline)) throw std::runtime_error("task did not finish in time");
}

}  // namespace support
