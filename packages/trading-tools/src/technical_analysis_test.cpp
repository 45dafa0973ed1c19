/*
 * Checks the analysis from its small helpers upward: reading and rounding numbers, the score of
 * hand-made readings, whole snapshots, support and resistance levels, the consensus, and single
 * indicators. Exact values come from series that can be worked out by hand, namely a steady ramp,
 * flat candles and dips to chosen lows; the random walks serve where only the presence or the
 * agreement of values matters. The tests share builders but no state, so they can run in any
 * order. Key order is part of what is checked, which is why the JSON alias is the ordered type.
 */
#include "trading_tools/technical_analysis.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "trading_tools/testing_candles.hpp"

namespace trading_tools {
namespace {

using Json = nlohmann::ordered_json;

using testing::ramp;

std::vector<Candle> walk(size_t n, unsigned seed) { return testing::randomWalk(n, seed, 100, 2); }

// Candles whose lows dip to each given pivot between runs of two candles at `base`; highs are flat
// (no pivot highs). The last candle closes at `lastClose`.
std::vector<Candle> pivotLows(const std::vector<double>& pivots, double base, double lastClose) {
  // Pivot k lands at index 2 + 3k, and n pivots make 3n + 3 candles; tests below index into the
  // series by this rule. Each pivot must be below `base`, or its low is not strictly under its
  // neighbours and no pivot forms.
  std::vector<Candle> out;
  // The high is the same for each candle, and a pivot high must be strictly above its neighbours,
  // so none arises. The cast is needed because braces refuse to narrow size_t to the signed
  // timestamp.
  auto add = [&](double low, double close) { out.push_back({int64_t(out.size()), close, base + 50, low, close, 1}); };
  // Two leading candles give the first pivot the two left neighbours it needs.
  add(base, base);
  add(base, base);
  for (double p : pivots) {
    add(p, p + 1);
    add(base, base);
    add(base, base);
  }
  // This candle repeats the base low, so changing `lastClose` moves the current price without
  // adding a pivot.
  add(base, lastClose);
  return out;
}

// Covers the accepted forms beside near misses: "12abc" fails because the whole text must be a
// number, "1e999" because it overflows to infinity, and the text "7" inside an object because only
// a numeric "value" is taken there.
TEST(TechnicalAnalysis, ToNumberKeepsOnlyFiniteNumbers) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    nlohmann::json in;
    Num want;
  } cases[] = {
      {1.5, 1.5},
      {-3, -3.0},
      {inf, std::nullopt},
      {nullptr, std::nullopt},
      {true, 1.0},
      {" 2.25 ", 2.25},
      {"+4", 4.0},
      {"1e3", 1000.0},
      {"12abc", std::nullopt},
      {"", std::nullopt},
      {"1e999", std::nullopt},
      {{{"value", 7}}, 7.0},
      {{{"value", "7"}}, std::nullopt},
      {nlohmann::json::array({1}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.dump());
    EXPECT_EQ(toNumber(c.in), c.want);
  }
  // The explicit Num selects the overload for optional numbers, which must drop a NaN just as the
  // JSON overload drops infinity.
  EXPECT_FALSE(toNumber(Num(std::nan(""))));
}

// 2.675 is stored slightly below its decimal text, so a rounding based on the binary value could
// give 2.67. Negative halves go up as well: -2.675 becomes -2.67, while -2.6751 is past the half
// and becomes -2.68.
TEST(TechnicalAnalysis, RoundsHalvesUpOnTheDecimalsAReaderSees) {
  struct Case {
    double in;
    int decimals;
    double want;
  } cases[] = {
      {1.0000005, 6, 1.000001},                 // 1.0000005 × 10^6 is 1000000.4999… in binary
      {2.675, 2, 2.68},         {-2.5, 0, -2},  // toward positive infinity
      {-2.675, 2, -2.67},       {-2.6751, 2, -2.68},
      {0.9999996, 6, 1},        {83.333333333, 2, 83.33},
      {-61.111111, 2, -61.11},  {22.222222, 2, 22.22},
      {16.666667, 2, 16.67},    {0.0000004, 6, 0},
      {-0.0000004, 6, 0},       {123456789.123, 6, 123456789.123},
      {1e300, 6, 1e300},        {0.5, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.in) + " to " + std::to_string(c.decimals));
    auto r = round(c.in, c.decimals);
    ASSERT_TRUE(r);
    // Exact equality is intended, as the result must be the double nearest to the rounded text.
    // Since -0.0 equals 0, the sign of a rounded zero is not checked.
    EXPECT_EQ(*r, c.want);
  }
  EXPECT_FALSE(round(std::nullopt));
  EXPECT_FALSE(round(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(round(std::nan("")));
}

// The raw sum is scaled by 18, although the terms reach only 15, so the score ends at 83.33. The
// pairs sit on both sides of each signal bound: 11 / 18 is 61.11 and strong, 10 / 18 is 55.56 and
// not; 4 / 18 is 22.22 and a buy, 3 / 18 is 16.67 and neutral.
TEST(TechnicalAnalysis, ScoreAndSignalOfRawSums) {
  struct Case {
    int raw;
    double score;
    const char* signal;
  } cases[] = {
      {15, 83.33, "strong_buy"},    {11, 61.11, "strong_buy"},
      {10, 55.56, "buy"},           {4, 22.22, "buy"},
      {3, 16.67, "neutral"},        {0, 0, "neutral"},
      {-3, -16.67, "neutral"},      {-4, -22.22, "sell"},
      {-10, -55.56, "sell"},        {-11, -61.11, "strong_sell"},
      {-15, -83.33, "strong_sell"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const double score = *round(normalizeScore(c.raw, 18), 2);
    EXPECT_EQ(score, c.score);
    EXPECT_STREQ(classifySignal(score), c.signal);
  }
  // 40 / 18 would be 222 percent, so these two reach the clamp that real sums never touch.
  EXPECT_EQ(normalizeScore(40, 18), 100);
  EXPECT_EQ(normalizeScore(-40, 18), -100);
}

// Each of the 13 terms is at its highest: RSI and ADX give 2, the other eleven give 1, together
// 15. Many values sit exactly on their bound, such as CCI at -100, %R at -80, StochRSI at 0.2 and
// a close equal to the lower band and to VWAP, so a bound turned from inclusive to strict lowers
// the sum.
IndicatorReadings bullish() {
  IndicatorReadings r;
  r.close = 100;
  r.ema12 = 101, r.ema26 = 100;
  r.ema21 = 101, r.ema50 = 100;
  r.rsi14 = 20;
  r.macdHistogram = 0;
  r.adx14 = 30, r.pdi = 0.3, r.mdi = 0.1;
  r.cci20 = -100;
  r.psar = 99;
  r.stochK = 10, r.stochD = 15;
  r.stochRsi = 0.2;
  r.bbLower = 100, r.bbUpper = 110;
  r.obvDelta10 = 0;
  r.vwap = 100;
  r.willr14 = -80;
  return r;
}

// The mirror image, with each term at its lowest. ADX at exactly 25 already counts, and equal +DI
// and -DI fall on the bearish side, so the term gives -2.
IndicatorReadings bearish() {
  IndicatorReadings r;
  r.close = 100;
  r.ema12 = 100, r.ema26 = 100;  // equal counts as bearish
  r.ema21 = 99, r.ema50 = 100;
  r.rsi14 = 71;
  r.macdHistogram = -0.1;
  r.adx14 = 25, r.pdi = 0.1, r.mdi = 0.1;
  r.cci20 = 100;
  r.psar = 101;
  r.stochK = 81, r.stochD = 90;
  r.stochRsi = 0.8;
  r.bbLower = 90, r.bbUpper = 100;
  r.obvDelta10 = -1;
  r.vwap = 101;
  r.willr14 = -20;
  return r;
}

// Each case changes one reading of the bullish set, so the drop from 15 is the change in the
// affected terms. RSI steps down from 2 to 1 at 30, to 0 from 45 through 55, to -1 above 55 and to
// -2 above 70. When the bands coincide with the close, both sides count and cancel, which costs
// one point.
TEST(TechnicalAnalysis, ScoreTermsAtTheirBounds) {
  EXPECT_EQ(scoreTerms(bullish()), 15);
  EXPECT_EQ(scoreTerms(bearish()), -15);
  // With no readings at all the sum is zero, so too short a series reads as neutral instead of
  // failing.
  EXPECT_EQ(scoreTerms(IndicatorReadings{}), 0);

  struct Case {
    const char* what;
    void (*change)(IndicatorReadings&);
    int want;  // from the bullish 15
  } cases[] = {
      {"rsi at 30", [](IndicatorReadings& r) { r.rsi14 = 30; }, 14},
      {"rsi at 45", [](IndicatorReadings& r) { r.rsi14 = 45; }, 13},
      {"rsi at 55", [](IndicatorReadings& r) { r.rsi14 = 55; }, 13},
      {"rsi above 55", [](IndicatorReadings& r) { r.rsi14 = 55.5; }, 12},
      {"rsi at 70", [](IndicatorReadings& r) { r.rsi14 = 70; }, 12},
      {"rsi above 70", [](IndicatorReadings& r) { r.rsi14 = 70.5; }, 11},
      {"adx below 25 adds nothing", [](IndicatorReadings& r) { r.adx14 = 24.9; }, 13},
      {"adx without -DI adds nothing", [](IndicatorReadings& r) { r.mdi.reset(); }, 13},
      {"cci between", [](IndicatorReadings& r) { r.cci20 = 0; }, 14},
      {"one stochastic line above 20", [](IndicatorReadings& r) { r.stochD = 20; }, 14},
      {"stochrsi between", [](IndicatorReadings& r) { r.stochRsi = 0.5; }, 14},
      {"bands coinciding with the close", [](IndicatorReadings& r) { r.bbUpper = 100; }, 14},
      {"no vwap", [](IndicatorReadings& r) { r.vwap.reset(); }, 14},
      {"no close: psar, bands and vwap add nothing", [](IndicatorReadings& r) { r.close.reset(); }, 12},
      {"willr between", [](IndicatorReadings& r) { r.willr14 = -50; }, 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case keeps one change from leaking into the next.
    IndicatorReadings r = bullish();
    c.change(r);
    EXPECT_EQ(scoreTerms(r), c.want);
  }
}

// The closes climb by 1 from 1 to 30, with highs and lows 1 away, so values can be checked by
// hand: sma7 is the mean of 24 to 30, which is 27, and OBV counts 29 rises of volume 1. The close
// lies inside the bands, so that term adds nothing; the sum is 1, and 1 / 18 gives 5.56.
TEST(TechnicalAnalysis, SnapshotOfTheRamp) {
  const Json s = analyzeSnapshot(ramp());
  EXPECT_EQ(s["candles"],
            Json::parse(R"({"count":30,"from":60000,"to":1800000,"currentClose":30.0,"high":31.0,"low":0.0})"));
  // Terms: EMA12 > EMA26 +1, RSI 100 -2, histogram +1, ADX 100 with +DI > -DI +2, CCI 126.7 -1,
  // PSAR below +1, stochastic 93 -1, StochRSI 1 -1, OBV +1, VWAP +1, %R -6.7 -1; EMA50 is missing.
  EXPECT_EQ(s["analysis"],
            Json::parse(R"({"trendDirection":"bullish","trendStrength":"strong","score":5.56,"signal":"neutral"})"));
  const Json& ind = s["indicators"];
  // The size is checked first, as the loop below indexes the key array without a bound of its own.
  ASSERT_EQ(ind.size(), indicatorEnumValues.size());
  size_t i = 0;
  for (const auto& [key, _] : ind.items()) EXPECT_EQ(key, indicatorEnumValues[i++]);
  EXPECT_EQ(ind["sma"], Json::parse(R"({"sma7":27.0,"sma20":20.5,"sma50":null,"sma200":null})"));
  EXPECT_EQ(ind["wma"]["wma20"], 23.666667);
  EXPECT_EQ(ind["atr"]["atr14"], 2.0);
  EXPECT_EQ(ind["vwap"], Json::parse(R"({"value":15.5,"priceDistancePercent":93.548387})"));
  EXPECT_EQ(ind["obv"], Json::parse(R"({"value":29.0,"delta10":10.0})"));
  // The closes 11 to 30 have a population deviation of 5.766281; twice that on either side of 20.5
  // gives the two bands.
  EXPECT_EQ(ind["bollinger"]["upper"], 32.032563);
  EXPECT_EQ(ind["bollinger"]["middle"], 20.5);
  EXPECT_EQ(ind["bollinger"]["lower"], 8.967437);
  EXPECT_EQ(ind["bollinger"]["widthPercent"], 112.512806);
  EXPECT_EQ(ind["bollinger"]["pricePositionPercent"], 91.187724);
  EXPECT_EQ(ind["cci"]["state"], "overbought");
  EXPECT_EQ(ind["psar"]["state"], "bullish");
  EXPECT_EQ(ind["stochrsi"], Json::parse(R"({"value":1.0,"stochK":null,"stochD":null,"state":"overbought"})"));
  // The last 14 candles span 16 to 31, so the close of 30 is 1 / 15 below the top, or -6.666667.
  EXPECT_EQ(ind["willr"], Json::parse(R"({"willr14":-6.666667,"state":"overbought"})"));
}

TEST(TechnicalAnalysis, SixtyCandlesLackOnlyTheTwoHundredPeriodAverages) {
  const auto cs = walk(60, 3);
  const IndicatorReadings r = readIndicators(cs);
  EXPECT_FALSE(r.sma200);
  EXPECT_FALSE(r.ema200);
  // These are the inputs of the 13 score terms. Sixty candles must fill them all, so that a
  // missing 200-period average never weakens the score.
  const Num IndicatorReadings::*used[] = {
      &IndicatorReadings::close,         &IndicatorReadings::ema12,   &IndicatorReadings::ema26,
      &IndicatorReadings::ema21,         &IndicatorReadings::ema50,   &IndicatorReadings::rsi14,
      &IndicatorReadings::macdHistogram, &IndicatorReadings::adx14,   &IndicatorReadings::pdi,
      &IndicatorReadings::mdi,           &IndicatorReadings::cci20,   &IndicatorReadings::psar,
      &IndicatorReadings::stochK,        &IndicatorReadings::stochD,  &IndicatorReadings::stochRsi,
      &IndicatorReadings::bbLower,       &IndicatorReadings::bbUpper, &IndicatorReadings::obvDelta10,
      &IndicatorReadings::vwap,          &IndicatorReadings::willr14};
  for (auto m : used) EXPECT_TRUE(r.*m);

  const Json s = analyzeSnapshot(cs);
  for (const auto& [key, entry] : s["indicators"].items())
    for (const auto& [field, v] : entry.items()) {
      SCOPED_TRACE(key + "." + field);
      // Checks both directions: the two long averages must be null, and no other field of any
      // entry may be.
      EXPECT_EQ(v.is_null(), field == "sma200" || field == "ema200");
    }
}

// With no price movement and no volume, several formulas would divide by zero: the position within
// bands of zero width, CCI over a zero deviation, ADX without any range, and VWAP over zero
// volume. These must come out as null or "unknown", never as NaN or infinity.
TEST(TechnicalAnalysis, FlatAndVolumelessCandles) {
  std::vector<Candle> flat;
  for (int i = 0; i < 60; ++i) flat.push_back({i, 50, 50, 50, 50, 0});
  const Json s = analyzeSnapshot(flat);
  const Json& ind = s["indicators"];
  EXPECT_EQ(ind["rsi"]["rsi14"], 100.0);
  // The flat window sits at the top of StochRSI's own 0..1 scale.
  EXPECT_EQ(ind["stochrsi"]["value"], 1.0);
  EXPECT_EQ(ind["stochrsi"]["state"], "overbought");
  EXPECT_EQ(ind["willr"]["willr14"], -100.0);
  EXPECT_EQ(ind["bollinger"],
            Json::parse(R"({"upper":50.0,"middle":50.0,"lower":50.0,"widthPercent":0.0,"pricePositionPercent":null})"));
  EXPECT_TRUE(ind["cci"]["cci20"].is_null());
  EXPECT_EQ(ind["cci"]["state"], "unknown");
  EXPECT_EQ(ind["adx"], Json::parse(R"({"adx14":null,"pdi":null,"mdi":null})"));
  EXPECT_EQ(s["analysis"]["trendStrength"], "unknown");
  // Without any movement the direction still has two outcomes to choose from, and falls on
  // bearish.
  EXPECT_EQ(s["analysis"]["trendDirection"], "bearish");
  EXPECT_EQ(ind["vwap"], Json::parse(R"({"value":null,"priceDistancePercent":null})"));
  EXPECT_EQ(ind["obv"], Json::parse(R"({"value":0.0,"delta10":0.0})"));

  const IndicatorReadings r = readIndicators(flat);
  // Bands both +1 and -1, OBV +1, no VWAP term.
  EXPECT_FALSE(r.vwap);
  // A change of zero is a value, unlike a missing one, and so still earns the OBV term its point.
  EXPECT_EQ(*r.obvDelta10, 0);
}

TEST(TechnicalAnalysis, SubsetShowsOnlyItsKeysInTheFixedOrder) {
  const auto cs = walk(80, 5);
  const Json all = analyzeSnapshot(cs);
  // The request is out of order and holds an unknown key; the result follows the fixed order and
  // drops "nope" without an error.
  const Json some = analyzeSnapshot(cs, std::vector<std::string>{"willr", "rsi", "nope", "sma"});
  // An empty list differs from no list: it hides all indicators, while leaving the argument out
  // shows all of them.
  const Json none = analyzeSnapshot(cs, std::vector<std::string>{});
  std::vector<std::string> keys;
  for (const auto& [k, _] : some["indicators"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"sma", "rsi", "willr"}));
  EXPECT_EQ(some["indicators"]["rsi"], all["indicators"]["rsi"]);
  EXPECT_EQ(none["indicators"], Json::object());
  // The analysis must not depend on what is shown, or asking for fewer indicators would change the
  // signal.
  EXPECT_EQ(some["analysis"], all["analysis"]);
  EXPECT_EQ(none["analysis"], all["analysis"]);
}

// 100.2 is 0.2 / 100.2, about 0.2 percent, from 100 and joins it, moving the cluster to 100.1.
// Then 99.9 is 0.2 / 99.9 from that mean, again within 0.3 percent, and moves it to 100.033333.
TEST(TechnicalAnalysis, PivotLowsWithinThresholdFormOneCluster) {
  auto c = clusterLevels({100.0, 100.2, 99.9});
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].touches, 3);
  EXPECT_NEAR(c[0].price, (100.1 * 2 + 99.9) / 3, 1e-12);
  // 100.31 lies just beyond 0.3 % of itself from 100.
  EXPECT_EQ(clusterLevels({100.0, 100.31}).size(), 2u);

  // The same three levels, now found as pivot lows of a 12-candle series, must give the same
  // cluster with its price rounded to 6 decimals.
  const auto cs = pivotLows({100.0, 100.2, 99.9}, 101, 101);
  const Levels levels = findSupportResistance(cs, cs.size());
  ASSERT_EQ(levels.supports.size(), 1u);
  EXPECT_EQ(levels.supports[0].price, 100.033333);
  EXPECT_EQ(levels.supports[0].touches, 3);
  EXPECT_TRUE(levels.resistances.empty());
  // Six candles are too few, and the lookback takes only the last candles.
  EXPECT_TRUE(findSupportResistance(cs, 6).supports.empty());
  // Here the series itself is too short: a lookback of 100 cannot make up for having six candles.
  EXPECT_TRUE(findSupportResistance(std::vector<Candle>(cs.end() - 6, cs.end()), 100).supports.empty());
}

TEST(TechnicalAnalysis, LevelsAroundPriceFilterAfterKeepingTheFiveMostTouched) {
  // Five clusters of two touches above the close and one of one touch below it: the cut to five
  // drops the one below, so no support is left.
  const auto cut = pivotLows({50, 150, 150, 160, 160, 170, 170, 180, 180, 190, 190}, 200, 100);
  const Json a = levelsAroundPrice(cut, cut.size());
  EXPECT_EQ(a["supports"], Json::array());
  // The five clusters lie above the close but come from pivot lows, and a low is never turned into
  // a resistance.
  EXPECT_EQ(a["resistances"], Json::array());
  EXPECT_EQ(a["currentPrice"], 100.0);
  EXPECT_EQ(a["lookback"], cut.size());

  // Supports below the close, highest first; the most touched first before the sort.
  const auto cs = pivotLows({90, 95, 95, 80, 99}, 120, 110);
  const Json b = levelsAroundPrice(cs, 500);
  // The lookback reported is the number of candles used, 18 here, not the 500 asked for.
  EXPECT_EQ(b["lookback"], cs.size());
  EXPECT_EQ(b["supports"], Json::parse(R"([{"price":99.0,"touches":1},{"price":95.0,"touches":2},
                                           {"price":90.0,"touches":1},{"price":80.0,"touches":1}])"));
}

// Comparisons with NaN are false, so a NaN would break the ordering that a sort relies on. It has
// to be kept out before the levels are clustered and sorted.
TEST(TechnicalAnalysis, NotANumberNeverBecomesALevelNorReachesASort) {
  const double nan = std::nan("");
  auto cs = pivotLows({100.0, 90.0, 95.0}, 120, 110);
  // Index 5 is the second pivot, 2 + 3 × 1. It is no neighbour of the pivots at 2 and 8, so those
  // two must survive.
  cs[5].low = nan;  // the 90 pivot
  cs[3].high = nan;
  const Json a = levelsAroundPrice(cs, cs.size());
  EXPECT_EQ(a["supports"], Json::parse(R"([{"price":100.0,"touches":1},{"price":95.0,"touches":1}])"));
  EXPECT_EQ(a["resistances"], Json::array());

  cs.back().close = nan;
  const Json b = levelsAroundPrice(cs, cs.size());
  EXPECT_TRUE(b["currentPrice"].is_null());
  // No price is below a NaN close, so the filter leaves nothing even though valid pivots exist.
  EXPECT_EQ(b["supports"], Json::array());
}

// The signals map to 2, 1, 0, -1 and -2 and are averaged. An average of 1.5 is already strong_buy
// and 0.5 already a buy, while -1 / 3 stays neutral and -2 / 3 is a sell. The average is shown to
// 3 decimals, and strong signals count once, like plain ones, in the bullish and bearish counts.
TEST(TechnicalAnalysis, ConsensusOfSignals) {
  struct Case {
    std::vector<std::string> signals;
    const char* want;
  } cases[] = {
      {{"strong_buy", "buy"},
       R"({"signal":"strong_buy","averageSignalScore":1.5,"bullishCount":2,"bearishCount":0,"neutralCount":0})"},
      {{"buy", "neutral"},
       R"({"signal":"buy","averageSignalScore":0.5,"bullishCount":1,"bearishCount":0,"neutralCount":1})"},
      {{"sell", "neutral", "neutral"},
       R"({"signal":"neutral","averageSignalScore":-0.333,"bullishCount":0,"bearishCount":1,"neutralCount":2})"},
      {{"sell", "strong_sell", "buy"},
       R"({"signal":"sell","averageSignalScore":-0.667,"bullishCount":1,"bearishCount":2,"neutralCount":0})"},
      {{"strong_sell", "sell"},
       R"({"signal":"strong_sell","averageSignalScore":-1.5,"bullishCount":0,"bearishCount":2,"neutralCount":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Comparing the texts also checks key order and number type: the JSON values 2 and 2.0 are
    // equal, but their texts differ.
    EXPECT_EQ(consensusOf(c.signals).dump(), Json::parse(c.want).dump());
  }
}

// A period longer than the series gives a null value but is still reported. MACD, OBV and
// stochastic are given a period on purpose, to show that their fixed settings stay. ROC is a
// fraction, not a percentage: from 18 to 30 over 12 candles is 12 / 18, or 0.666667.
TEST(TechnicalAnalysis, OneIndicatorWithItsDefaultOrGivenPeriod) {
  const auto cs = ramp();
  struct Case {
    const char* key;
    std::optional<int> period;
    const char* want;
  } cases[] = {
      {"sma", std::nullopt, R"({"period":20,"value":20.5})"},
      {"sma", 300, R"({"period":300,"value":null})"},
      {"wma", std::nullopt, R"({"period":20,"value":23.666667})"},
      {"rsi", std::nullopt, R"({"period":14,"value":100.0,"state":"overbought"})"},
      {"atr", 5, R"({"period":5,"value":2.0})"},
      {"roc", std::nullopt, R"({"period":12,"value":0.666667})"},
      {"macd", 5,
       R"({"fastPeriod":12,"slowPeriod":26,"signalPeriod":9,"macd":5.701697,"signal":5.445376,"histogram":0.256321,"state":"bullish"})"},
      {"obv", 3, R"({"value":29.0,"delta10":10.0,"state":"accumulation"})"},
      {"vwap", std::nullopt, R"({"value":15.5,"priceDistancePercent":93.548387,"state":"above_vwap"})"},
      {"willr", std::nullopt, R"({"period":14,"value":-6.666667,"state":"overbought"})"},
      {"stochastic", 9, R"({"n":14,"m":3,"p":3,"stochK":93.333333,"stochD":93.333333})"},
      {"psar", std::nullopt, R"({"accelerationStep":0.02,"accelerationMax":0.2,"value":25.978908,"state":"bullish"})"},
      {"bollinger", std::nullopt,
       R"({"period":20,"stdDev":2,"upper":32.032563,"middle":20.5,"lower":8.967437,"pricePositionPercent":91.187724})"},
  };
  for (const auto& c : cases) {
    // A 0 in the trace stands for the default period.
    SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.period.value_or(0)));
    EXPECT_EQ(indicatorResult(c.key, cs, c.period).dump(), Json::parse(c.want).dump());
  }
}

}  // namespace
}  // namespace trading_tools
