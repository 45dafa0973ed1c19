#pragma once
// Waiting for a condition under a deadline, so a test that never sees it fails instead of
// hanging: `eventually` while other threads or processes work, `run_until` while the test's own
// io_context runs the work.

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace support {

// Checks `done` every 10 ms until it holds or `limit` has passed; the result is its last value.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Runs `io` until `done()` holds (checked after each handler, at least every 5 ms) or the
// deadline passes; the latter fails the test. Returns whether done() held.
inline bool run_until(boost::asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      ADD_FAILURE() << "deadline passed";
      return false;
    }
    io.run_one_for(std::chrono::milliseconds(5));
    if (io.stopped()) io.restart();
  }
  return true;
}

}  // namespace support
