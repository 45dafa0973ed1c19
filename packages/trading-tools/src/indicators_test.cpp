#include "trading_tools/indicators.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "trading_tools/testing_candles.hpp"

namespace trading_tools {
namespace {

using testing::ramp;
using testing::randomWalk;

std::vector<Candle> flat(int n, double price = 50) {
  std::vector<Candle> out;
  for (int i = 0; i < n; ++i) out.push_back({i * 60000LL, price, price, price, price, 1});
  return out;
}

template <class I>
I feedCloses(I ind, const std::vector<Candle>& cs) {
  for (const auto& c : cs) ind.add(c.close);
  return ind;
}
template <class I>
I feedCandles(I ind, const std::vector<Candle>& cs) {
  for (const auto& c : cs) ind.add(c);
  return ind;
}

// The candle (1-based) at which an indicator first has a value, or 0 for never.
int firstValueAt(const std::vector<Candle>& cs, const std::function<bool(const Candle&)>& addAndHasValue) {
  for (size_t i = 0; i < cs.size(); ++i)
    if (addAndHasValue(cs[i])) return static_cast<int>(i + 1);
  return 0;
}

TEST(Indicators, ValuesOnTheRampFollowFromTheirDefinitions) {
  const auto cs = ramp();
  constexpr double eps = 5e-7;
  // Means of 24..30 and 11..30.
  EXPECT_DOUBLE_EQ(*feedCloses(Sma(7), cs).value(), 27);
  EXPECT_DOUBLE_EQ(*feedCloses(Sma(20), cs).value(), 20.5);
  EXPECT_FALSE(feedCloses(Sma(50), cs).value());
  // Σ k(10 + k) for k = 1..20 over 210.
  EXPECT_NEAR(*feedCloses(Wma(20), cs).value(), 4970.0 / 210, 1e-12);
  // EMA seeded with the first close (values from the recurrence, worked out to 6 decimals).
  EXPECT_NEAR(*feedCloses(Ema(12), cs).value(), 24.543291, eps);
  EXPECT_NEAR(*feedCloses(Ema(26), cs).value(), 18.841594, eps);
  EXPECT_FALSE(feedCloses(Ema(50), cs).value());
  EXPECT_NEAR(*feedCloses(Dema(20), cs).value(), 28.559785, eps);
  // No close ever falls.
  EXPECT_DOUBLE_EQ(*feedCloses(Rsi(14), cs).value(), 100);
  auto macd = *feedCloses(Macd(12, 26, 9), cs).value();
  EXPECT_NEAR(macd.macd, 5.701697, eps);
  EXPECT_NEAR(macd.signal, 5.445376, eps);
  EXPECT_NEAR(macd.histogram, 0.256321, eps);
  // Mean 20.5 of 11..30; the population σ of 20 consecutive integers is sqrt((20² - 1) / 12).
  auto bb = *feedCloses(Bollinger(20, 2), cs).value();
  EXPECT_DOUBLE_EQ(bb.middle, 20.5);
  EXPECT_NEAR(bb.upper, 32.032563, eps);
  EXPECT_NEAR(bb.lower, 8.967437, eps);
  // Every true range is 2 (high - low; the gap to the previous close is 2 or 0).
  EXPECT_DOUBLE_EQ(*feedCandles(Atr(14), cs).value(), 2);
  // Highs rise by 1 and lows by 1: +DM 1, -DM 0 from the second candle on.
  auto adx = feedCandles(Adx(14), cs).value();
  EXPECT_NEAR(*adx.pdi, 0.489088, eps);
  EXPECT_DOUBLE_EQ(*adx.mdi, 0);
  EXPECT_DOUBLE_EQ(*adx.adx, 100);
  // Typical prices equal the closes: (30 - 20.5) / (0.015 × 5).
  EXPECT_NEAR(*feedCandles(Cci(20), cs).value(), 126.666667, eps);
  EXPECT_NEAR(*feedCandles(Psar(0.02, 0.2), cs).value(), 25.978908, eps);
  // Lowest low of the last 14 is c - 14, highest high c + 1: fast %K = 14 × 100 / 15 throughout.
  auto st = *feedCandles(Stochastic(14, 3, 3), cs).value();
  EXPECT_NEAR(st.k, 93.333333, eps);
  EXPECT_NEAR(st.d, 93.333333, eps);
  // (30 - 18) / 18, a ratio.
  EXPECT_NEAR(*feedCloses(Roc(12), cs).value(), 0.666667, eps);
  EXPECT_DOUBLE_EQ(*feedCandles(Vwap(), cs).value(), 15.5);
  // (31 - 30) / (31 - 16) × -100.
  EXPECT_NEAR(*feedCandles(WilliamsR(14), cs).value(), -6.666667, eps);
  auto obv = calculateObv(cs);
  EXPECT_DOUBLE_EQ(*obv.value, 29);
  EXPECT_DOUBLE_EQ(*obv.delta10, 10);
}

TEST(Indicators, FirstValueArrivesAtTheirOwnCandle) {
  const auto cs = ramp(60);
  struct Case {
    const char* name;
    std::function<bool(const Candle&)> addAndHasValue;
    int expected;
  };
  auto byClose = [](auto ind) {
    auto p = std::make_shared<decltype(ind)>(ind);
    return [p](const Candle& c) {
      p->add(c.close);
      return bool(p->value());
    };
  };
  auto byCandle = [](auto ind) {
    auto p = std::make_shared<decltype(ind)>(ind);
    return [p](const Candle& c) {
      p->add(c);
      return bool(p->value());
    };
  };
  auto adx = std::make_shared<Adx>(14);
  auto pdi = std::make_shared<Adx>(14);
  auto ema = std::make_shared<Ema>(9);
  Case cases[] = {
      {"sma7", byClose(Sma(7)), 7},
      {"ema9", byClose(Ema(9)), 9},
      {"ema9 running",
       [ema](const Candle& c) {
         ema->add(c.close);
         return bool(ema->running());
       },
       1},
      {"wma20", byClose(Wma(20)), 20},
      {"dema20", byClose(Dema(20)), 1},
      {"rsi14", byClose(Rsi(14)), 15},
      {"macd", byClose(Macd(12, 26, 9)), 26},
      {"bollinger20", byClose(Bollinger(20, 2)), 21},
      {"atr14", byCandle(Atr(14)), 14},
      {"adx14 DI",
       [pdi](const Candle& c) {
         pdi->add(c);
         return bool(pdi->value().pdi);
       },
       14},
      {"adx14",
       [adx](const Candle& c) {
         adx->add(c);
         return bool(adx->value().adx);
       },
       27},
      {"cci20", byCandle(Cci(20)), 20},
      {"psar", byCandle(Psar(0.02, 0.2)), 2},
      {"stochastic", byCandle(Stochastic(14, 3, 3)), 18},
      {"roc12", byClose(Roc(12)), 13},
      {"vwap", byCandle(Vwap()), 1},
      {"willr14", byCandle(WilliamsR(14)), 14},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(firstValueAt(cs, c.addAndHasValue), c.expected);
  }
}

TEST(Indicators, StochasticRsiAfterFourteenRsiValues) {
  // A zigzag so the RSI moves: its 14th value arrives at candle 28, %K (3 values) at 30, %D at 32.
  std::vector<Candle> cs;
  for (int i = 0; i < 40; ++i) {
    double c = 100 + (i % 3 == 0 ? 2.0 : -1.0) * (i % 5) + i * 0.1;
    cs.push_back({i, c, c + 1, c - 1, c, 1});
  }
  StochasticRsi s(14);
  int firstValue = 0, firstK = 0, firstD = 0;
  for (size_t i = 0; i < cs.size(); ++i) {
    s.add(cs[i].close);
    auto v = s.value();
    const int at = static_cast<int>(i + 1);
    if (v && !firstValue) firstValue = at;
    if (v && v->k && !firstK) firstK = at;
    if (v && v->d && !firstD) firstD = at;
    if (v) {
      EXPECT_GE(v->value, 0);
      EXPECT_LE(v->value, 1);
      if (v->k) {
        EXPECT_LE(*v->k, 100);
      }
    }
  }
  EXPECT_EQ(firstValue, 28);
  EXPECT_EQ(firstK, 30);
  EXPECT_EQ(firstD, 32);
}

TEST(Indicators, ZeroRangesGiveTheirOwnValues) {
  const auto cs = flat(60);
  EXPECT_DOUBLE_EQ(*feedCloses(Rsi(14), cs).value(), 100);
  EXPECT_DOUBLE_EQ(*feedCandles(WilliamsR(14), cs).value(), -100);
  EXPECT_FALSE(feedCandles(Cci(20), cs).value());
  auto adx = feedCandles(Adx(14), cs).value();
  EXPECT_FALSE(adx.adx);
  EXPECT_FALSE(adx.pdi);
  auto bb = *feedCloses(Bollinger(20, 2), cs).value();
  EXPECT_EQ(bb.upper, 50);
  EXPECT_EQ(bb.lower, 50);
  // Fast %K over a range of 0 divides by 1 and gives 0; a %K of 0 is reported with %D 0.
  auto st = *feedCandles(Stochastic(14, 3, 3), cs).value();
  EXPECT_EQ(st.k, 0);
  EXPECT_EQ(st.d, 0);
  // RSI values all equal: the top of the 0..1 scale (not 100), and no smoothing fed.
  auto sr = *feedCloses(StochasticRsi(14), cs).value();
  EXPECT_EQ(sr.value, 1);
  EXPECT_FALSE(sr.k);
  EXPECT_FALSE(sr.d);
  // And on the ramp, whose RSI is 100 throughout.
  EXPECT_EQ(feedCloses(StochasticRsi(14), ramp()).value()->value, 1);
}

TEST(Indicators, ZeroBasesAndZeroVolumesGiveNoValue) {
  std::vector<Candle> cs = ramp(20);
  for (auto& c : cs) c.volume = 0;
  EXPECT_FALSE(feedCandles(Vwap(), cs).value());
  auto obv = calculateObv(cs);
  EXPECT_EQ(*obv.value, 0);
  EXPECT_EQ(*obv.delta10, 0);
  EXPECT_FALSE(calculateObv({}).value);
  EXPECT_FALSE(calculateObv({}).delta10);

  std::vector<Candle> fromZero;
  for (int i = 0; i <= 12; ++i) fromZero.push_back({i, double(i), i + 1.0, 0, double(i), 1});
  EXPECT_FALSE(feedCloses(Roc(12), fromZero).value());

  // Only candles with volume count toward the VWAP.
  std::vector<Candle> mixed = {{0, 10, 12, 8, 10, 0}, {1, 20, 22, 18, 20, 2}, {2, 30, 32, 28, 30, 0}};
  EXPECT_DOUBLE_EQ(*feedCandles(Vwap(), mixed).value(), 20);
}

TEST(Indicators, RsiByHandWithPeriodTwo) {
  // Closes 1, 2, 1, 3: rises 1, 0, 2 and falls 0, 1, 0. First averages (1 + 0) / 2 and (0 + 1) / 2
  // give 50 at candle 3; then 0.5 + (2 - 0.5) / 2 = 1.25 and 0.5 + (0 - 0.5) / 2 = 0.25, RS 5,
  // RSI 100 - 100 / 6.
  Rsi r(2);
  r.add(1);
  r.add(2);
  EXPECT_FALSE(r.value());
  r.add(1);
  EXPECT_DOUBLE_EQ(*r.value(), 50);
  r.add(3);
  EXPECT_NEAR(*r.value(), 83.333333333, 1e-9);
}

TEST(Indicators, PsarTurnsWithTheTrend) {
  // Up three candles, then a drop through the SAR: the SAR jumps to the extreme high.
  std::vector<Candle> cs = {{0, 10, 11, 9, 10, 1},
                            {1, 11, 12, 10, 11, 1},
                            {2, 12, 13, 11, 12, 1},
                            {3, 13, 14, 12, 13, 1},
                            {4, 8, 9, 7, 8, 1}};
  Psar p(0.02, 0.2);
  for (size_t i = 0; i < 4; ++i) p.add(cs[i]);
  // Candle 2: long, SAR 9, extreme 12. Candle 3: 9 + 0.02 × 3 = 9.06; extreme 13, step 0.04.
  // Candle 4: 9.06 + 0.04 × 3.94 = 9.2176, capped by the previous low 11: 9.2176.
  EXPECT_NEAR(*p.value(), 9.2176, 1e-12);
  p.add(cs[4]);
  EXPECT_DOUBLE_EQ(*p.value(), 14);  // short now, at the extreme high
}

// ---- Against the textbook definitions, recomputed from scratch at every candle ----
//
// Reference formulas: SMA and WMA as weighted means; Bollinger bands (J. Bollinger) with the
// population standard deviation; RSI and ATR with Wilder's smoothing (J. W. Wilder, "New Concepts
// in Technical Trading Systems", 1978: first value the simple mean of the first n inputs);
// stochastic oscillator (G. Lane) with SMA smoothing; Williams %R; CCI (D. Lambert, 1980) with the
// 0.015 constant; rate of change as a ratio; VWAP and OBV (J. Granville) as cumulative sums.

double mean(const std::vector<double>& xs, size_t from, size_t to) {
  double s = 0;
  for (size_t i = from; i < to; ++i) s += xs[i];
  return s / double(to - from);
}

struct Reference {
  std::vector<Candle> cs;
  std::vector<double> close, high, low, tp;
  explicit Reference(std::vector<Candle> candles) : cs(std::move(candles)) {
    for (const auto& c : cs) {
      close.push_back(c.close);
      high.push_back(c.high);
      low.push_back(c.low);
      tp.push_back((c.high + c.low + c.close) / 3);
    }
  }
  // Every function takes t, the number of candles seen.
  Num sma(size_t t, size_t n) const { return t >= n ? Num(mean(close, t - n, t)) : std::nullopt; }
  Num wma(size_t t, size_t n) const {
    if (t < n) return std::nullopt;
    double s = 0;
    for (size_t k = 1; k <= n; ++k) s += double(k) * close[t - n + k - 1];
    return s / (n * (n + 1) / 2.0);
  }
  std::optional<std::pair<double, double>> bands(size_t t, size_t n) const {
    if (t < n + 1) return std::nullopt;
    const double m = mean(close, t - n, t);
    double v = 0;
    for (size_t i = t - n; i < t; ++i) v += (close[i] - m) * (close[i] - m);
    const double sd = std::sqrt(v / double(n));
    return std::make_pair(m + 2 * sd, m - 2 * sd);
  }
  static Num wilder(const std::vector<double>& xs, size_t n) {
    if (xs.size() < n) return std::nullopt;
    double a = mean(xs, 0, n);
    for (size_t i = n; i < xs.size(); ++i) a = (a * double(n - 1) + xs[i]) / double(n);
    return a;
  }
  Num rsi(size_t t, size_t n) const {
    std::vector<double> up, down;
    for (size_t i = 1; i < t; ++i) {
      up.push_back(std::max(close[i] - close[i - 1], 0.0));
      down.push_back(std::max(close[i - 1] - close[i], 0.0));
    }
    auto u = wilder(up, n), d = wilder(down, n);
    if (!u) return std::nullopt;
    return *d == 0 ? 100.0 : 100 - 100 / (1 + *u / *d);
  }
  Num atr(size_t t, size_t n) const {
    std::vector<double> tr;
    for (size_t i = 0; i < t; ++i)
      tr.push_back(
          i == 0 ? high[0] - low[0]
                 : std::max({high[i] - low[i], std::abs(high[i] - close[i - 1]), std::abs(low[i] - close[i - 1])}));
    return wilder(tr, n);
  }
  Num roc(size_t t, size_t n) const {
    if (t < n + 1) return std::nullopt;
    return (close[t - 1] - close[t - 1 - n]) / close[t - 1 - n];
  }
  std::pair<double, double> range(size_t t, size_t n) const {
    return {*std::max_element(high.begin() + long(t - n), high.begin() + long(t)),
            *std::min_element(low.begin() + long(t - n), low.begin() + long(t))};
  }
  Num willr(size_t t, size_t n) const {
    if (t < n) return std::nullopt;
    auto [hh, ll] = range(t, n);
    return (hh - close[t - 1]) / (hh - ll) * -100;
  }
  Num fastK(size_t t, size_t n) const {
    if (t < n) return std::nullopt;
    auto [hh, ll] = range(t, n);
    return (close[t - 1] - ll) * 100 / (hh - ll);
  }
  std::optional<std::pair<double, double>> stochastic(size_t t) const {
    auto k = [&](size_t at) -> Num {
      if (at < 16) return std::nullopt;
      return (*fastK(at, 14) + *fastK(at - 1, 14) + *fastK(at - 2, 14)) / 3;
    };
    if (t < 18) return std::nullopt;
    return std::make_pair(*k(t), (*k(t) + *k(t - 1) + *k(t - 2)) / 3);
  }
  Num cci(size_t t, size_t n) const {
    if (t < n) return std::nullopt;
    const double m = mean(tp, t - n, t);
    double dev = 0;
    for (size_t i = t - n; i < t; ++i) dev += std::abs(tp[i] - m);
    return (tp[t - 1] - m) / (0.015 * dev / double(n));
  }
  Num vwap(size_t t) const {
    double pv = 0, v = 0;
    for (size_t i = 0; i < t; ++i) {
      pv += tp[i] * cs[i].volume;
      v += cs[i].volume;
    }
    return v > 0 ? Num(pv / v) : std::nullopt;
  }
};

void expectClose(Num got, Num want, const char* what, size_t t) {
  SCOPED_TRACE(std::string(what) + " at candle " + std::to_string(t));
  ASSERT_EQ(bool(got), bool(want));
  if (want) {
    EXPECT_NEAR(*got, *want, 1e-9 * std::max(1.0, std::abs(*want)));
  }
}

void checkAgainstReference(const std::vector<Candle>& candles) {
  const Reference ref(candles);
  Sma sma(20);
  Wma wma(20);
  Bollinger bb(20, 2);
  Rsi rsi(14);
  Atr atr(14);
  Roc roc(12);
  WilliamsR willr(14);
  Stochastic stoch(14, 3, 3);
  Cci cci(20);
  Vwap vwap;
  for (size_t t = 1; t <= candles.size(); ++t) {
    const Candle& c = candles[t - 1];
    sma.add(c.close);
    wma.add(c.close);
    bb.add(c.close);
    rsi.add(c.close);
    atr.add(c);
    roc.add(c.close);
    willr.add(c);
    stoch.add(c);
    cci.add(c);
    vwap.add(c);
    expectClose(sma.value(), ref.sma(t, 20), "sma", t);
    expectClose(wma.value(), ref.wma(t, 20), "wma", t);
    auto b = bb.value();
    auto rb = ref.bands(t, 20);
    expectClose(b ? Num(b->upper) : std::nullopt, rb ? Num(rb->first) : std::nullopt, "bollinger upper", t);
    expectClose(b ? Num(b->lower) : std::nullopt, rb ? Num(rb->second) : std::nullopt, "bollinger lower", t);
    expectClose(rsi.value(), ref.rsi(t, 14), "rsi", t);
    expectClose(atr.value(), ref.atr(t, 14), "atr", t);
    expectClose(roc.value(), ref.roc(t, 12), "roc", t);
    expectClose(willr.value(), ref.willr(t, 14), "willr", t);
    auto s = stoch.value();
    auto rs = ref.stochastic(t);
    expectClose(s ? Num(s->k) : std::nullopt, rs ? Num(rs->first) : std::nullopt, "stochastic k", t);
    expectClose(s ? Num(s->d) : std::nullopt, rs ? Num(rs->second) : std::nullopt, "stochastic d", t);
    expectClose(cci.value(), ref.cci(t, 20), "cci", t);
    expectClose(vwap.value(), ref.vwap(t), "vwap", t);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(Indicators, MatchTheTextbookFormulasAtEveryCandle) { checkAgainstReference(randomWalk(400, 7, 100, 1.5)); }

TEST(Indicators, StayExactOverLongSeriesAtLargePrices) {
  // Running sums are resynchronised from their windows, so 3000 candles around 60000 with small
  // moves lose no precision against a fresh computation.
  checkAgainstReference(randomWalk(3000, 11, 60000, 25));
}

}  // namespace
}  // namespace trading_tools
