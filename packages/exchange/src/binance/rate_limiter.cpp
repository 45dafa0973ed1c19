/*
 * Keeps the request weight as a balance that grows with the clock and may fall below zero. acquire
 * sits out a pause, books its weight and sleeps off the debt, while observeUsedWeight and pauseFor
 * bring in what the answers report. Each change of the balance refills first, so elapsed time
 * counts at the old rate.
 */
#include "exchange/binance/rate_limiter.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "exchange/errors.hpp"

namespace exchange::binance {

RateLimiter::RateLimiter(Clock clock, double weightPerMinute)
    : clock_(std::move(clock)), capacity_(weightPerMinute), tokens_(weightPerMinute), lastMs_(clock_.nowMs()) {}

void RateLimiter::setLimit(double weightPerMinute) {
  if (!(weightPerMinute > 0)) return;
  refill();
  // Weight already spent carries over: with 100 of 6000 left, a new limit of 2400 gives 100 - 3600
  // = -3500.
  tokens_ = std::min(tokens_ + (weightPerMinute - capacity_), weightPerMinute);
  capacity_ = weightPerMinute;
}

void RateLimiter::refill() {
  int64_t now = clock_.nowMs();
  if (now > lastMs_) tokens_ = std::min(capacity_, tokens_ + static_cast<double>(now - lastMs_) * capacity_ / 60000.0);
  // Not moved back with the clock, or the same time would be refilled twice.
  lastMs_ = std::max(lastMs_, now);
}

boost::asio::awaitable<base::Status> RateLimiter::acquire(int weight, std::chrono::milliseconds maxWait) {
  int64_t now = clock_.nowMs();
  if (pausedUntilMs_ > now) {
    auto wait = std::chrono::milliseconds(pausedUntilMs_ - now);
    if (wait > maxWait)
      co_return makeError(
          ErrorKind::RateLimitExceeded,
          fmt::format("binance asked to pause requests for another {} s (rate limit)", (wait.count() + 999) / 1000));
    co_await clock_.sleep(wait);
  }
  refill();
  // A reservation: the budget may go below zero, and each caller waits for its own share of the
  // refill, so callers keep their order and none is starved.
  tokens_ -= weight;
  if (tokens_ < 0) {
    // Rounded up, so the sleep does not end before the debt is refilled.
    auto wait = std::chrono::milliseconds(static_cast<int64_t>(std::ceil(-tokens_ * 60000.0 / capacity_)));
    co_await clock_.sleep(wait);
  }
  co_return base::Status();
}

void RateLimiter::observeUsedWeight(double used) {
  if (!(used >= 0)) return;
  refill();
  // A report can lower the balance but not raise it, so weight booked by waiting callers stays
  // booked.
  tokens_ = std::min(tokens_, capacity_ - used);
}

void RateLimiter::pauseFor(std::chrono::milliseconds pause) {
  pausedUntilMs_ = std::max(pausedUntilMs_, clock_.nowMs() + static_cast<int64_t>(pause.count()));
}

}  // namespace exchange::binance
