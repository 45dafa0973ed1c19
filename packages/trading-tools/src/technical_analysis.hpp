#pragma once
// The technical analysis of a candle series: one pass of the indicator set over the candles, the
// 13-term score with its signal, the trend, support and resistance levels from clustered pivots,
// one indicator on its own, and the consensus of several timeframes' signals. Pure functions; the
// tools that fetch the candles live in technical_analysis_tools.cpp.
//
// Every number the model reads is rounded half up to 6 decimals (the score to 2) and is null where
// the indicator has no value; such an indicator adds no score term.

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "trading_tools/indicators.hpp"

namespace trading_tools {

// The indicator keys, in the order of the indicators object's keys.
inline constexpr std::array<std::string_view, 17> indicatorEnumValues = {
    "sma", "ema",  "wma",        "dema",     "rsi", "macd", "bollinger", "atr",  "adx",
    "cci", "psar", "stochastic", "stochrsi", "roc", "obv",  "vwap",      "willr"};

// A finite number is kept; a JSON object's numeric "value" is taken; a boolean is 1 or 0; a text is
// read as a number when all of it (blanks aside) is one. Anything else, or a non-finite result,
// is no value.
Num toNumber(const nlohmann::json& value);
inline Num toNumber(Num value) { return value && std::isfinite(*value) ? value : std::nullopt; }
// Rounded to `decimals` decimals, halves up (toward positive infinity), judged on the shortest
// decimal text of the number (so 1.0000005 is a half, whatever its binary neighbours); none for
// none or a non-finite value.
Num round(Num value, int decimals = 6);

// raw / maxAbs × 100, clamped to -100..100 (not rounded).
double normalizeScore(double raw, double maxAbs);
// "strong_buy" ≥ 60, "buy" ≥ 20, "strong_sell" ≤ -60, "sell" ≤ -20, else "neutral".
const char* classifySignal(double score);
// strong_buy 2, buy 1, sell -1, strong_sell -2, anything else 0.
int signalScoreMap(std::string_view signal);

struct Level {
  double price = 0;
  int touches = 0;
};
struct Levels {
  std::vector<Level> supports, resistances;
};
// Each level joins the first cluster within `threshold` of it (relative to the level), which moves
// to the running mean; otherwise it starts one. Clusters in order of creation.
std::vector<Level> clusterLevels(const std::vector<double>& levels, double threshold = 0.003);
// Pivot lows and highs (strictly beyond two candles on each side) of the last `lookback` candles,
// clustered, most touched first (ties in order of creation), at most 5 each, prices rounded.
// Fewer than 7 candles give no levels.
Levels findSupportResistance(const std::vector<Candle>& candles, size_t lookback);

// The latest values of every indicator of the snapshot, each read through toNumber.
struct IndicatorReadings {
  Num close;
  Num sma7, sma20, sma50, sma200;
  Num ema9, ema12, ema21, ema26, ema50, ema200;
  Num wma20, dema20, rsi14;
  Num macd, macdSignal, macdHistogram;
  Num bbUpper, bbMiddle, bbLower;
  Num atr14, adx14, pdi, mdi, cci20, psar;
  Num stochK, stochD;
  Num stochRsi, stochRsiK, stochRsiD;
  Num roc12, obv, obvDelta10, vwap, willr14;
};
// Feeds every candle once to each indicator of the snapshot.
IndicatorReadings readIndicators(const std::vector<Candle>& candles);
// The sum of the 13 score terms (-15..15); a term without its inputs adds nothing.
int scoreTerms(const IndicatorReadings& r);

// {candles, analysis, supportResistance, indicators}. `subset` picks the indicator keys shown (in
// the fixed key order; an empty list shows none); the score always uses every indicator.
nlohmann::ordered_json analyzeSnapshot(const std::vector<Candle>& candles,
                                       const std::optional<std::vector<std::string>>& subset = std::nullopt);

// One indicator over all the candles, with the default period of its key unless `period` is given
// (ignored by macd, psar, stochastic, obv and vwap). Requires: `key` is one of indicatorEnumValues.
nlohmann::ordered_json indicatorResult(std::string_view key, const std::vector<Candle>& candles,
                                       std::optional<int> period = std::nullopt);

// {lookback, currentPrice, supports, resistances}: of the five most touched clusters of each kind,
// the supports below the last close (highest first) and the resistances above it (lowest first).
// Requires: candles not empty.
nlohmann::ordered_json levelsAroundPrice(const std::vector<Candle>& candles, size_t lookback);

// {signal, averageSignalScore, bullishCount, bearishCount, neutralCount} of the timeframes'
// signals. Requires: signals not empty.
nlohmann::ordered_json consensusOf(const std::vector<std::string>& signals);

}  // namespace trading_tools
