#pragma once
// Candle series for the analysis tests and benchmarks.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "exchange/records.hpp"

namespace trading_tools::testing {

// close = i, high = i + 1, low = i - 1, volume 1, for i = 1..n, a minute apart: every window is
// an arithmetic sequence, so most indicator values follow from their definitions by hand.
inline std::vector<exchange::Candle> ramp(int n = 30) {
  std::vector<exchange::Candle> out;
  for (int i = 1; i <= n; ++i) out.push_back({i * 60000LL, double(i), i + 1.0, i - 1.0, double(i), 1});
  return out;
}

// A seeded random walk, an hour apart: each candle opens at the previous close and moves by up to
// ±step (never below step), wicks reach up to step beyond the body, volumes are whole, 0..99.
// Prices are in cents, so they survive a trip through decimal texts unchanged.
inline std::vector<exchange::Candle> randomWalk(size_t n, unsigned seed, double start = 1000, double step = 8) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> move(-step, step), wick(0, step), vol(0, 100);
  auto cents = [](double x) { return std::round(x * 100) / 100; };
  std::vector<exchange::Candle> out;
  double close = cents(start);
  for (size_t i = 0; i < n; ++i) {
    const double open = close;
    close = cents(std::max(open + move(rng), step));
    const double high = cents(std::max(open, close) + wick(rng));
    const double low = cents(std::min(open, close) - wick(rng));
    out.push_back({int64_t(i) * 3600000, open, high, low, close, std::floor(vol(rng))});
  }
  return out;
}

}  // namespace trading_tools::testing
