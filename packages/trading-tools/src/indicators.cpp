/*
 * Streaming technical indicators: an object takes one price or candle at a time through add and
 * answers through value, which stays empty until there is enough input. Underneath, a ring buffer
 * with a running sum and a queue for window highs or lows keep the average cost of an add from
 * growing with the period. Larger indicators chain smaller ones, feeding one's output to the next
 * within the same add, so inputs must arrive oldest first and once each. Only calculateObv takes a
 * complete candle list instead.
 */
#include "trading_tools/indicators.hpp"

#include <algorithm>
#include <cmath>

namespace trading_tools {

namespace detail {

// A capacity of zero is raised to 1, since the index arithmetic takes remainders by cap_.
Window::Window(size_t capacity) : buf_(std::max<size_t>(capacity, 1)), cap_(std::max<size_t>(capacity, 1)) {}

// Once full, the new value overwrites the oldest at head_ and head_ steps on, while sum_ changes
// by the difference. After cap_ such pushes the sum is added up afresh, so rounding errors cannot
// pile up.
void Window::push(double x) {
  if (size_ < cap_) {
    buf_[(head_ + size_) % cap_] = x;
    ++size_;
    sum_ += x;
    return;
  }
  sum_ += x - buf_[head_];
  buf_[head_] = x;
  head_ = (head_ + 1) % cap_;
  if (++sinceResync_ >= cap_) {
    sinceResync_ = 0;
    sum_ = 0;
    for (double v : buf_) sum_ += v;
  }
}

// Index 0 is the oldest value. With capacity 3, pushing 1, 2, 3, 4 leaves 4, 2, 3 in the buffer
// and head_ at 1, so at(0) is 2 and at(2) is 4.
double Window::at(size_t i) const { return buf_[(head_ + i) % cap_]; }

Extreme::Extreme(size_t period, bool highest) : period_(std::max<size_t>(period, 1)), highest_(highest) {}

// Keeps the queue ordered so that its front is the extreme. For the highest of 3 values, 5, 3, 4
// leaves 5 and 4; the next push drops the 5, whose index 0 is then outside the window.
void Extreme::push(double x) {
  // Values the new one beats can never be the extreme again while it is in the window.
  while (!q_.empty() && (highest_ ? q_.back().second <= x : q_.back().second >= x)) q_.pop_back();
  q_.emplace_back(count_, x);
  ++count_;
  while (q_.front().first + period_ < count_) q_.pop_front();
}

}  // namespace detail

Sma::Sma(int period) : w_(static_cast<size_t>(period)) {}
void Sma::add(double x) { w_.push(x); }
Num Sma::value() const { return w_.full() ? Num(w_.mean()) : std::nullopt; }

Ema::Ema(int period) : period_(period), k_(2.0 / (period + 1.0)) {}
// The first input seeds the average. With period 3, k_ is 0.5, so 2 then 4 gives 3.
void Ema::add(double x) { ema_ = count_++ == 0 ? x : x * k_ + ema_ * (1 - k_); }
Num Ema::value() const { return count_ >= period_ ? Num(ema_) : std::nullopt; }
Num Ema::running() const { return count_ > 0 ? Num(ema_) : std::nullopt; }

Wma::Wma(int period) : w_(static_cast<size_t>(period)), denom_(period * (period + 1.0) / 2.0) {}
// The oldest value weighs 1 and the newest n. With 1, 2, 3 held, weighted_ is 14; adding 4 gives
// 14 + 3 * 4 - 6 = 20. The 6 is the sum before the push, so the push must come after it is read.
void Wma::add(double x) {
  const double n = static_cast<double>(w_.full() ? w_.size() : 0);
  if (w_.full()) {
    // Every weight drops by one (the oldest's to 0) and the new value enters at weight n.
    weighted_ += n * x - w_.sum();
    w_.push(x);
  } else {
    w_.push(x);
    weighted_ += static_cast<double>(w_.size()) * x;
  }
  // Recounting once in n full pushes clears rounding drift at little average cost.
  if (w_.full() && ++count_ % static_cast<long>(w_.size()) == 0) {
    weighted_ = 0;
    for (size_t i = 0; i < w_.size(); ++i) weighted_ += static_cast<double>(i + 1) * w_.at(i);
  }
}
Num Wma::value() const { return w_.full() ? Num(weighted_ / denom_) : std::nullopt; }

Dema::Dema(int period) : inner_(period), outer_(period) {}
void Dema::add(double x) {
  inner_.add(x);
  outer_.add(*inner_.running());
}
// Uses the running averages, so there is a value from the first input on, whatever the period.
Num Dema::value() const {
  auto a = inner_.running();
  auto b = outer_.running();
  return a && b ? Num(2 * *a - *b) : std::nullopt;
}

WilderAverage::WilderAverage(int period) : period_(period) {}
// With period 3, inputs 3, 6, 9 give the mean 6, and a following 12 gives 6 + (12 - 6) / 3 = 8.
void WilderAverage::add(double x) {
  ++count_;
  if (count_ < period_) {
    avg_ += x;  // the sum of the first inputs until the n-th makes it their mean
  } else if (count_ == period_) {
    avg_ = (avg_ + x) / period_;
  } else {
    avg_ += (x - avg_) / period_;
  }
}
Num WilderAverage::value() const { return count_ >= period_ ? Num(avg_) : std::nullopt; }

Rsi::Rsi(int period) : up_(period), down_(period) {}
// The first close only sets prev_, so a value needs one close more than the period.
void Rsi::add(double close) {
  if (prev_) {
    up_.add(std::max(close - *prev_, 0.0));
    down_.add(std::max(*prev_ - close, 0.0));
  }
  prev_ = close;
}
Num Rsi::value() const {
  auto up = up_.value();
  auto down = down_.value();
  if (!up || !down) return std::nullopt;
  // No average loss means 100, also when prices stood still; this avoids dividing by zero.
  if (*down == 0) return 100.0;
  return 100 - 100 / (1 + *up / *down);
}

Macd::Macd(int fast, int slow, int signal) : fast_(fast), slow_(slow), signal_(signal), slowPeriod_(slow) {}
void Macd::add(double close) {
  fast_.add(close);
  slow_.add(close);
  // The signal starts only once the slow average has its full period of closes. That first line
  // seeds it, so the first difference between line and signal is 0.
  if (++count_ < slowPeriod_) return;
  double line = *fast_.running() - *slow_.running();
  signal_.add(line);
  double s = *signal_.running();
  last_ = MacdValue{line, s, line - s};
}
std::optional<MacdValue> Macd::value() const { return last_; }

Bollinger::Bollinger(int period, double deviations)
    : buf_(static_cast<size_t>(std::max(period, 1))), cap_(buf_.size()), k_(deviations) {}

void Bollinger::resync() {
  double sum = 0;
  for (double v : buf_) sum += v;
  mean_ = sum / static_cast<double>(cap_);
  m2_ = 0;
  for (double v : buf_) m2_ += (v - mean_) * (v - mean_);
  sinceResync_ = 0;
}

void Bollinger::add(double close) {
  ++count_;
  if (size_ < cap_) {
    buf_[size_++] = close;
    if (size_ == cap_) resync();
    return;
  }
  // Rolling update of the mean and the sum of squared deviations when `old` leaves the window.
  const double old = buf_[head_];
  buf_[head_] = close;
  head_ = (head_ + 1) % cap_;
  const double mean = mean_ + (close - old) / static_cast<double>(cap_);
  // Needs the old mean_, which is therefore replaced afterwards. When 4 replaces 1 in 1, 2, 3, the
  // mean goes from 2 to 3 and m2_ stays 2, as 3 * (4 - 3 + 1 - 2) is 0.
  m2_ += (close - old) * (close - mean + old - mean_);
  mean_ = mean;
  if (++sinceResync_ >= cap_) resync();
}

std::optional<Bands> Bollinger::value() const {
  // A full window is not enough: the first bands come one close later.
  if (count_ <= static_cast<long>(cap_)) return std::nullopt;
  // Rounding can push m2_ slightly below zero, which sqrt would turn into NaN.
  const double sd = std::sqrt(std::max(m2_, 0.0) / static_cast<double>(cap_));
  return Bands{mean_ + k_ * sd, mean_, mean_ - k_ * sd};
}

namespace {

double trueRange(const Candle& c, std::optional<double> prevClose) {
  double tr = c.high - c.low;
  // Counts a gap from the last close: high 12 and low 10 after a close of 7 give 5, not 2.
  if (prevClose) tr = std::max({tr, std::abs(c.high - *prevClose), std::abs(c.low - *prevClose)});
  return tr;
}

double typicalPrice(const Candle& c) { return (c.high + c.low + c.close) / 3; }

}  // namespace

Atr::Atr(int period) : avg_(period) {}
void Atr::add(const Candle& c) {
  avg_.add(trueRange(c, prevClose_));
  prevClose_ = c.close;
}
Num Atr::value() const { return avg_.value(); }

Adx::Adx(int period) : pdm_(period), mdm_(period), tr_(period), adx_(period) {}
void Adx::add(const Candle& c) {
  double plus = 0, minus = 0;
  if (prev_) {
    const double up = c.high - prev_->high;
    const double down = prev_->low - c.low;
    // The larger move wins and the other side gets 0; equal moves that are not negative count on
    // both sides.
    if (up >= 0 && up >= down) plus = up;
    if (down >= 0 && down >= up) minus = down;
  }
  pdm_.add(plus);
  mdm_.add(minus);
  tr_.add(trueRange(c, prev_ ? std::optional<double>(prev_->close) : std::nullopt));
  prev_ = c;
  auto atr = tr_.value();
  // Without a positive average range there is nothing to divide by; adx_ skips this candle, though
  // the three averages above have taken it in. Past this point pdm_ and mdm_ have values, as they
  // share the period and input count of tr_.
  if (!atr || !(*atr > 0)) {
    pdi_ = mdi_ = std::nullopt;
    return;
  }
  const double pdi = *pdm_.value() / *atr;
  const double mdi = *mdm_.value() / *atr;
  pdi_ = pdi;
  mdi_ = mdi;
  const double sum = pdi + mdi;
  adx_.add(sum == 0 ? 0 : std::abs(pdi - mdi) / sum * 100);
}
AdxValue Adx::value() const { return {adx_.value(), pdi_, mdi_}; }

Cci::Cci(int period) : w_(static_cast<size_t>(period)) {}
void Cci::add(const Candle& c) { w_.push(typicalPrice(c)); }
// Measures how far the newest typical price is from the mean, in mean absolute deviations: for 1,
// 2, 3 that is 1 / (0.015 * 2 / 3) = 100. Equal prices have no deviation and give no value.
Num Cci::value() const {
  if (!w_.full()) return std::nullopt;
  const double mean = w_.mean();
  double dev = 0;
  for (size_t i = 0; i < w_.size(); ++i) dev += std::abs(w_.at(i) - mean);
  dev /= static_cast<double>(w_.size());
  if (dev == 0) return std::nullopt;
  return (w_.at(w_.size() - 1) - mean) / (0.015 * dev);
}

Psar::Psar(double step, double max) : step_(step), max_(max) {}
void Psar::add(const Candle& c) {
  ++count_;
  if (count_ == 1) {
    prev1_ = c;
    return;
  }
  // The second candle sets the trend by comparing midpoints; in a rise the stop starts at the
  // first candle's low, in a fall at its high.
  if (count_ == 2) {
    long_ = (c.high + c.low) / 2 >= (prev1_.high + prev1_.low) / 2;
    sar_ = long_ ? prev1_.low : prev1_.high;
    extreme_ = long_ ? c.high : c.low;
    accel_ = step_;
  } else {
    sar_ += accel_ * (extreme_ - sar_);
    if (long_) {
      // The stop is held at or below the previous low, and also the low before that when this
      // candle has already crossed it.
      sar_ = c.low < sar_ ? std::min({sar_, prev1_.low, prev2_.low}) : std::min(sar_, prev1_.low);
      if (c.high > extreme_) {
        extreme_ = c.high;
        accel_ = std::min(accel_ + step_, max_);
      }
      // A crossing turns the trend: the stop jumps to the extreme reached, so sar_ must be set
      // before extreme_ is overwritten.
      if (c.low < sar_) {
        long_ = false;
        sar_ = extreme_;
        extreme_ = c.low;
        accel_ = step_;
      }
    } else {
      sar_ = c.high > sar_ ? std::max({sar_, prev1_.high, prev2_.high}) : std::max(sar_, prev1_.high);
      if (c.low < extreme_) {
        extreme_ = c.low;
        accel_ = std::min(accel_ + step_, max_);
      }
      if (c.high > sar_) {
        long_ = true;
        sar_ = extreme_;
        extreme_ = c.high;
        accel_ = step_;
        // When this candle also made the low of the fall, extreme_ equals c.low, and the stop has
        // to be put below it.
        if (!(sar_ < c.low)) sar_ = c.low - 0.01;
      }
    }
  }
  // In the reverse order both would hold the current candle.
  prev2_ = prev1_;
  prev1_ = c;
}
Num Psar::value() const { return count_ >= 2 ? Num(sar_) : std::nullopt; }

Stochastic::Stochastic(int n, int m, int p)
    : high_(static_cast<size_t>(n), true), low_(static_cast<size_t>(n), false), k_(m), d_(p) {}
void Stochastic::add(const Candle& c) {
  high_.push(c.high);
  low_.push(c.low);
  if (!high_.full()) return;
  double range = high_.value() - low_.value();
  if (range == 0) range = 1;
  k_.add((c.close - low_.value()) * 100 / range);
  auto k = k_.value();
  // A zero is kept out of d_; value reports 0 and 0 for it, even before d_ has warmed up.
  if (k && *k != 0) d_.add(*k);
}
std::optional<StochValue> Stochastic::value() const {
  auto k = k_.value();
  if (!k) return std::nullopt;
  if (*k == 0) return StochValue{0, 0};
  auto d = d_.value();
  if (!d) return std::nullopt;
  return StochValue{*k, *d};
}

StochasticRsi::StochasticRsi(int period)
    : rsi_(period), high_(static_cast<size_t>(period), true), low_(static_cast<size_t>(period), false), k_(3), d_(3) {}
void StochasticRsi::add(double close) {
  rsi_.add(close);
  auto rsi = rsi_.value();
  if (!rsi || *rsi == 0) return;
  high_.push(*rsi);
  low_.push(*rsi);
  if (!high_.full()) return;
  const double hi = high_.value(), lo = low_.value();
  // A flat window counts as 1, and the two averages are not fed.
  if (hi == lo) {
    value_ = 1.0;
    return;
  }
  value_ = (*rsi - lo) / (hi - lo);
  k_.add(*value_);
  auto k = k_.value();
  if (k && *k != 0) d_.add(*k);
}
std::optional<StochRsiValue> StochasticRsi::value() const {
  if (!value_) return std::nullopt;
  auto scaled = [](Num v) { return v ? Num(*v * 100) : std::nullopt; };
  return StochRsiValue{*value_, scaled(k_.value()), scaled(d_.value())};
}

// One slot more than the period, so at(0) is the close that many steps back. A move from 100 to
// 110 gives 0.1, a fraction and not a percentage.
Roc::Roc(int period) : w_(static_cast<size_t>(period) + 1) {}
void Roc::add(double close) { w_.push(close); }
Num Roc::value() const {
  if (!w_.full()) return std::nullopt;
  const double base = w_.at(0);
  if (base == 0) return std::nullopt;
  return (w_.at(w_.size() - 1) - base) / base;
}

// Accumulates from the first candle, with no window: price 10 at volume 1 and price 20 at volume 3
// give 70 / 4 = 17.5.
void Vwap::add(const Candle& c) {
  if (c.volume == 0) return;
  pv_ += typicalPrice(c) * c.volume;
  v_ += c.volume;
}
Num Vwap::value() const { return v_ > 0 ? Num(pv_ / v_) : std::nullopt; }

WilliamsR::WilliamsR(int period) : high_(static_cast<size_t>(period), true), low_(static_cast<size_t>(period), false) {}
void WilliamsR::add(const Candle& c) {
  high_.push(c.high);
  low_.push(c.low);
  close_ = c.close;
}
Num WilliamsR::value() const {
  if (!high_.full()) return std::nullopt;
  const double range = high_.value() - low_.value();
  // A flat range counts as the low end, avoiding 0 / 0; otherwise high 20, low 10 and close 15
  // give -50.
  if (range == 0) return -100.0;
  return (high_.value() - close_) / range * -100;
}

ObvValue calculateObv(const std::vector<Candle>& candles) {
  if (candles.empty()) return {};
  std::vector<double> series;
  series.reserve(candles.size());
  series.push_back(0);
  for (size_t i = 1; i < candles.size(); ++i) {
    double v = series.back();
    if (candles[i].close > candles[i - 1].close) v += candles[i].volume;
    if (candles[i].close < candles[i - 1].close) v -= candles[i].volume;
    series.push_back(v);
  }
  // The base lies ten candles before the last: with 12 entries it is index 1. With 11 or fewer it
  // is the first entry, so the change covers the whole series.
  const size_t base = series.size() > 11 ? series.size() - 11 : 0;
  return {series.back(), series.back() - series[base]};
}

}  // namespace trading_tools
