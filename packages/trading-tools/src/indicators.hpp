#pragma once
// The indicator set of the technical analysis: each indicator is fed values or candles one by one,
// oldest first, and asked for its latest value, which is none until its first value exists. Every
// update is O(1) (amortised), so a whole series is one pass whatever the period; CCI's mean
// deviation is computed over its window only when asked for.
//
// When each indicator first has a value, and what it gives on a range of 0 or a zero base, are
// part of the contract: the analysis' score and the tools' texts depend on them.
//
// Requires: periods of at least 1.

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "exchange/records.hpp"

namespace trading_tools {

using Num = std::optional<double>;
using exchange::Candle;

namespace detail {

// The last `capacity` values, with their sum. The sum is recomputed from the window once every
// `capacity` pushes, so rounding drift stays bounded at O(1) amortised cost.
class Window {
 public:
  explicit Window(size_t capacity);
  void push(double x);
  bool full() const { return size_ == cap_; }
  size_t size() const { return size_; }
  double sum() const { return sum_; }
  double mean() const { return sum_ / static_cast<double>(size_); }
  // The i-th value, 0 the oldest. Requires: i < size().
  double at(size_t i) const;

 private:
  std::vector<double> buf_;
  size_t cap_, head_ = 0, size_ = 0, sinceResync_ = 0;
  double sum_ = 0;
};

// Highest (or lowest) of the last `period` values, by a monotonic queue.
class Extreme {
 public:
  Extreme(size_t period, bool highest);
  void push(double x);
  bool full() const { return count_ >= period_; }
  double value() const { return q_.front().second; }

 private:
  size_t period_;
  bool highest_;
  size_t count_ = 0;
  std::deque<std::pair<size_t, double>> q_;  // (index, value), best first
};

}  // namespace detail

// Mean of the last n inputs; first value at the n-th.
class Sma {
 public:
  explicit Sma(int period);
  void add(double x);
  Num value() const;

 private:
  detail::Window w_;
};

// k = 2 / (n + 1), seeded with the first input itself. The running value exists from the first
// input on (others build on it); it counts as the EMA's value from the n-th input on.
class Ema {
 public:
  explicit Ema(int period);
  void add(double x);
  Num value() const;
  Num running() const;

 private:
  int period_;
  double k_;
  long count_ = 0;
  double ema_ = 0;
};

// Weights 1 (oldest) to n (newest) over n(n + 1) / 2; first value at the n-th input.
class Wma {
 public:
  explicit Wma(int period);
  void add(double x);
  Num value() const;

 private:
  detail::Window w_;
  double weighted_ = 0;
  long count_ = 0;
  double denom_;
};

// 2 × EMA(n) minus EMA(n) of that EMA's running values; a value from the first input on.
class Dema {
 public:
  explicit Dema(int period);
  void add(double x);
  Num value() const;

 private:
  Ema inner_, outer_;
};

// Wilder's average: the mean of the first n inputs, then each input x moves it by (x - avg) / n.
class WilderAverage {
 public:
  explicit WilderAverage(int period);
  void add(double x);
  Num value() const;

 private:
  int period_;
  long count_ = 0;
  double avg_ = 0;
};

// Wilder averages of the closes' rises and falls; 100 when the average fall is 0; first value at
// input n + 1.
class Rsi {
 public:
  explicit Rsi(int period);
  void add(double close);
  Num value() const;

 private:
  WilderAverage up_, down_;
  std::optional<double> prev_;
};

struct MacdValue {
  double macd = 0, signal = 0, histogram = 0;
};
// EMA(fast) - EMA(slow) of the running values from the slow-th input on; the signal is an EMA of
// that line seeded with its first value and used at once.
class Macd {
 public:
  Macd(int fast = 12, int slow = 26, int signal = 9);
  void add(double close);
  std::optional<MacdValue> value() const;

 private:
  Ema fast_, slow_, signal_;
  int slowPeriod_;
  long count_ = 0;
  std::optional<MacdValue> last_;
};

struct Bands {
  double upper = 0, middle = 0, lower = 0;
};
// Mean ± k population standard deviations of the last n closes, from input n + 1 on.
class Bollinger {
 public:
  explicit Bollinger(int period = 20, double deviations = 2);
  void add(double close);
  std::optional<Bands> value() const;

 private:
  void resync();
  std::vector<double> buf_;
  size_t cap_, head_ = 0, size_ = 0, sinceResync_ = 0;
  long count_ = 0;
  double k_, mean_ = 0, m2_ = 0;  // m2_: sum of squared deviations from mean_
};

// Wilder average of the true ranges; the first candle's is high - low. First value at the n-th.
class Atr {
 public:
  explicit Atr(int period);
  void add(const Candle& c);
  Num value() const;

 private:
  WilderAverage avg_;
  std::optional<double> prevClose_;
};

struct AdxValue {
  Num adx, pdi, mdi;  // +DI and -DI as ratios, not percentages
};
// Directional movement: +DM, -DM and the true range Wilder-averaged; DI from the n-th candle,
// ADX (Wilder average of DX) from candle 2n - 1. A true-range average of 0 (no movement at all)
// gives no DI and feeds no DX.
class Adx {
 public:
  explicit Adx(int period);
  void add(const Candle& c);
  AdxValue value() const;

 private:
  WilderAverage pdm_, mdm_, tr_, adx_;
  std::optional<Candle> prev_;
  Num pdi_, mdi_;
};

// (TP - mean) / (0.015 × mean deviation) over the last n typical prices; first value at the n-th;
// a mean deviation of 0 gives none.
class Cci {
 public:
  explicit Cci(int period);
  void add(const Candle& c);
  Num value() const;

 private:
  detail::Window w_;
};

// Parabolic SAR with the acceleration step and maximum; first value at the second candle.
class Psar {
 public:
  explicit Psar(double step = 0.02, double max = 0.2);
  void add(const Candle& c);
  Num value() const;

 private:
  double step_, max_;
  long count_ = 0;
  bool long_ = true;
  double sar_ = 0, extreme_ = 0, accel_ = 0;
  Candle prev1_{}, prev2_{};  // the previous candle and the one before it
};

struct StochValue {
  double k = 0, d = 0;
};
// Fast %K over n candles (a range of 0 divides by 1), %K = SMA(m) of it, %D = SMA(p) of %K; the
// pair from candle n + m + p - 2 on. A %K of exactly 0 is reported with %D 0 and not fed to %D.
class Stochastic {
 public:
  Stochastic(int n = 14, int m = 3, int p = 3);
  void add(const Candle& c);
  std::optional<StochValue> value() const;

 private:
  detail::Extreme high_, low_;
  Sma k_, d_;
};

struct StochRsiValue {
  double value = 0;  // 0..1
  Num k, d;          // the smoothed lines, × 100
};
// (RSI - lowest RSI) / (highest - lowest) over the last n RSI values, from the n-th RSI on; %K is
// SMA(3) of it and %D SMA(3) of %K (a %K of 0 is not fed to %D). A window whose RSI values are all
// equal gives 1, the top of the scale, and feeds no smoothing. An RSI of exactly 0 is left out.
class StochasticRsi {
 public:
  explicit StochasticRsi(int period = 14);
  void add(double close);
  std::optional<StochRsiValue> value() const;

 private:
  Rsi rsi_;
  detail::Extreme high_, low_;
  Sma k_, d_;
  std::optional<double> value_;
};

// (close - close n earlier) / (close n earlier), a ratio; first value at input n + 1; a base of 0
// gives none.
class Roc {
 public:
  explicit Roc(int period);
  void add(double close);
  Num value() const;

 private:
  detail::Window w_;  // the last n + 1 closes
};

// Σ TP × volume / Σ volume over every candle (no session reset); volume 0 candles are skipped.
class Vwap {
 public:
  void add(const Candle& c);
  Num value() const;

 private:
  double pv_ = 0, v_ = 0;
};

// (highest high - close) / (highest high - lowest low) × -100 over n candles, -100 on a range of 0;
// first value at the n-th.
class WilliamsR {
 public:
  explicit WilliamsR(int period);
  void add(const Candle& c);
  Num value() const;

 private:
  detail::Extreme high_, low_;
  double close_ = 0;
};

struct ObvValue {
  Num value, delta10;
};
// On-balance volume: 0 on the first candle, ± each later candle's volume by the close's direction.
// delta10 is the last value minus the one 10 candles earlier (or the first). None for no candles.
ObvValue calculateObv(const std::vector<Candle>& candles);

}  // namespace trading_tools
