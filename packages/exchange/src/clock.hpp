#pragma once
// The time source and the pause of the exchange clients, one seam so tests run retries, back-offs
// and rate-limit waits on a fake clock without sleeping.

#include <chrono>
#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>

namespace exchange {

struct Clock {
  // Wall-clock time, milliseconds since the Unix epoch.
  std::function<int64_t()> nowMs;
  // Resumes after the pause on the awaiting coroutine's executor.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
};

// The system clock and a steady timer.
Clock systemClock();

}  // namespace exchange
