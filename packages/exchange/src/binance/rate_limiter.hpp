#pragma once
// The request-weight limiter of one REST client instance. The exchange counts a weight per
// request against a per-minute budget and answers 429 (then 418, a ban) when it is exceeded; the
// limiter spends the budget as a bucket refilled evenly over the minute, so concurrent callers are
// spaced instead of rejected, follows the venue's own count of used weight when it reports one,
// and sends nothing while a Retry-After pause lasts.
//
// Not thread-safe: one event loop.

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "exchange/clock.hpp"

namespace exchange::binance {

class RateLimiter {
 public:
  RateLimiter(Clock clock, double weightPerMinute);

  void setLimit(double weightPerMinute);
  // Waits until `weight` fits the budget and any pause the venue asked for is over. Fails
  // (RateLimitExceeded, nothing to be sent) when that pause lasts longer than `maxWait`.
  boost::asio::awaitable<base::Status> acquire(int weight, std::chrono::milliseconds maxWait);
  // The venue's count of weight used in the current minute.
  void observeUsedWeight(double used);
  // Holds every request back for `pause` (a 429 or 418 answer's Retry-After).
  void pauseFor(std::chrono::milliseconds pause);

  double available() const { return tokens_; }

 private:
  void refill();

  Clock clock_;
  double capacity_;
  double tokens_;
  int64_t lastMs_;
  int64_t pausedUntilMs_ = 0;
};

}  // namespace exchange::binance
