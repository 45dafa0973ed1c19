#pragma once
// Runs one coroutine to its end on a fresh io_context under a deadline, so a hang fails the
// test instead of blocking it.

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace support {

template <class T>
std::optional<T> run_for(boost::asio::awaitable<T> task, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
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

}  // namespace support
