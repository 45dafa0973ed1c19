#pragma once
// A fake exchange::Clock for tests: time moves only when a client pauses, each pause is recorded,
// and nothing really sleeps. The time can be shared with a fake server (another thread), so it is
// kept in an atomic. Header-only: it needs the exchange package, which test_support does not link.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "exchange/clock.hpp"

namespace support {

class FakeClock {
 public:
  explicit FakeClock(int64_t startMs = 1'700'000'000'000) : s_(std::make_shared<State>()) { s_->now = startMs; }

  exchange::Clock clock() const {
    auto s = s_;
    return exchange::Clock{[s] { return s->now.load(); }, [s](std::chrono::milliseconds d) { return pause(s, d); }};
  }
  int64_t now() const { return s_->now.load(); }
  void advance(std::chrono::milliseconds d) { s_->now += d.count(); }
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard lk(s_->mu);
    return s_->sleeps;
  }
  // A reader of the time for another thread (a fake server's clock).
  std::function<int64_t()> reader() const {
    auto s = s_;
    return [s] { return s->now.load(); };
  }

 private:
  struct State {
    std::atomic<int64_t> now{0};
    mutable std::mutex mu;
    std::vector<std::chrono::milliseconds> sleeps;
  };
  static boost::asio::awaitable<void> pause(std::shared_ptr<State> s, std::chrono::milliseconds d) {
    {
      std::lock_guard lk(s->mu);
      s->sleeps.push_back(d);
    }
    s->now += d.count();
    // Let other coroutines run, as a real pause would.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }
  std::shared_ptr<State> s_;
};

}  // namespace support
