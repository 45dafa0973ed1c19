/*
 * Turns price candles into indicator readings, support and resistance levels and a trading signal,
 * returned as JSON that keeps its key order. analyzeSnapshot feeds the indicators in one pass
 * through readIndicators, then scoreTerms, normalizeScore and classifySignal reduce the readings
 * to a signal; indicatorResult runs a single indicator with a chosen period instead. Candles must
 * run from oldest to newest, because indicators are fed in vector order and the last element is
 * taken as the current price. An empty Num means that a reading is not available and becomes null
 * in the JSON. Nothing is kept between calls.
 */
#include "trading_tools/technical_analysis.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>

namespace trading_tools {

using Json = nlohmann::ordered_json;

// Accepts several shapes: a number, a boolean as 1 or 0, an object with a numeric "value", or a
// numeric string. Null, arrays and anything else give an empty result. Numbers found this way
// still pass through the Num overload.
Num toNumber(const nlohmann::json& value) {
  if (value.is_number()) return toNumber(Num(value.get<double>()));
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  // Looks one level deep and at numbers only: {"value": 3} gives 3, while {"value": "3"} gives
  // nothing.
  if (value.is_object()) {
    auto it = value.find("value");
    return it != value.end() && it->is_number() ? toNumber(Num(it->get<double>())) : std::nullopt;
  }
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    const auto first = s.find_first_not_of(" \t\r\n");
    // A blank string means no number, not zero.
    if (first == std::string::npos) return std::nullopt;
    const auto last = s.find_last_not_of(" \t\r\n");
    double v = 0;
    const char* begin = s.data() + first;
    const char* end = s.data() + last + 1;
    // std::from_chars does not accept a leading plus sign, so "+5" would be rejected without this
    // step.
    if (*begin == '+') ++begin;
    auto [ptr, ec] = std::from_chars(begin, end, v);
    // The whole trimmed text must be a number: "12abc" stops before the end and is rejected, and
    // "1e999" is out of range for a double.
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return toNumber(Num(v));
  }
  return std::nullopt;
}

// Rounds on decimal digits instead of multiplying by a power of ten. For 1.2345 at 2 decimals the
// digits are "12345" and the exponent is 0, so keep is 0 + 1 + 2 = 3; "123" stays, the next digit
// 4 does not round up, and "123e-2" reads back as 1.23.
Num round(Num value, int decimals) {
  if (!value || !std::isfinite(*value)) return std::nullopt;
  const double v = *value;
  if (v == 0) return 0.0;
  const bool negative = v < 0;
  // The shortest text that reads back as v, "d.ddde±x": decide on the decimals a reader sees, not
  // on the binary neighbour (1.0000005 × 10^6 is 1000000.4999… in binary).
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::abs(v), std::chars_format::scientific);
  const std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = text.find('e');
  std::string digits(1, text[0]);
  // A single digit is written without a point, as in "5e+00", where e is at index 1. With a point,
  // e is at index 3 or later and the remaining digits start at index 2.
  if (e > 2) digits.append(text.substr(2, e - 2));
  int exponent = 0;
  const char* expBegin = text.data() + e + 1;
  // std::from_chars takes no plus sign for integers either, and positive exponents are written
  // with one.
  if (*expBegin == '+') ++expBegin;
  std::from_chars(expBegin, text.data() + text.size(), exponent);
  // v = 0.digits × 10^(exponent + 1); keep the digits down to the wanted decimal.
  const long keep = exponent + 1L + decimals;
  // The value has no digits beyond the wanted decimal, so it is returned untouched.
  if (keep >= static_cast<long>(digits.size())) return v;
  std::string kept = keep > 0 ? digits.substr(0, static_cast<size_t>(keep)) : std::string();
  bool up = false;
  // Zero is still a valid case: 0.006 at 2 decimals has keep -3 + 1 + 2 = 0, keeps nothing, and
  // its first digit 6 rounds it up to 0.01. A negative keep, as for 0.0006, means the value is
  // below a tenth of the last decimal and cannot round up.
  if (keep >= 0) {
    const char next = digits[static_cast<size_t>(keep)];
    const bool beyondHalf = digits.find_first_not_of('0', static_cast<size_t>(keep) + 1) != std::string::npos;
    // Toward positive infinity: a half rounds a positive magnitude up and a negative one down.
    up = negative ? (next > '5' || (next == '5' && beyondHalf)) : next >= '5';
  }
  if (up) {
    // Carries through trailing nines: 9.996 at 2 decimals keeps "999", which turns into "000" and
    // gets a leading 1, giving "1000e-2" or 10.
    size_t i = kept.size();
    while (i > 0 && kept[i - 1] == '9') kept[--i] = '0';
    if (i == 0)
      kept.insert(kept.begin(), '1');
    else
      ++kept[i - 1];
  }
  // Covers an empty kept as well, which has no digits to parse. A small negative value comes out
  // as plain 0 and not as -0.
  if (kept.find_first_not_of('0') == std::string::npos) return 0.0;
  // The kept digits form an integer, and the exponent puts the decimal point back.
  kept += "e" + std::to_string(-decimals);
  double r = 0;
  std::from_chars(kept.data(), kept.data() + kept.size(), r);
  return negative ? -r : r;
}

// Scales a raw sum to a percentage of maxAbs, which must not be zero: 9 of 18 gives 50. Sums
// beyond maxAbs are held at 100 or -100.
double normalizeScore(double raw, double maxAbs) { return std::clamp(raw / maxAbs * 100, -100.0, 100.0); }

// The strong bounds come first, otherwise a score of 70 would already match the plain buy test.
// Bounds are inclusive, so exactly 20 is a buy and exactly -20 a sell.
const char* classifySignal(double score) {
  if (score >= 60) return "strong_buy";
  if (score >= 20) return "buy";
  if (score <= -60) return "strong_sell";
  if (score <= -20) return "sell";
  return "neutral";
}

// Gives the signal names of classifySignal a number for averaging in consensusOf. "neutral" and
// unknown names both give 0.
int signalScoreMap(std::string_view signal) {
  if (signal == "strong_buy") return 2;
  if (signal == "buy") return 1;
  if (signal == "sell") return -1;
  if (signal == "strong_sell") return -2;
  return 0;
}

// Greedy grouping in input order: a level joins the first cluster within the relative threshold,
// not the nearest one, so the order of the levels can change the result. With threshold 0.01, 100
// and 100.5 merge into 100.25 with 2 touches; 102 is 1.75 / 102 = 0.017 away and starts its own
// cluster.
std::vector<Level> clusterLevels(const std::vector<double>& levels, double threshold) {
  std::vector<Level> clusters;
  for (double level : levels) {
    // Keeps the divisor positive. A level of zero would divide by zero, and a negative one would
    // make the ratio negative and match any cluster.
    const double base = std::max(level, std::numeric_limits<double>::epsilon());
    auto it = std::find_if(clusters.begin(), clusters.end(),
                           [&](const Level& c) { return std::abs(c.price - level) / base <= threshold; });
    if (it == clusters.end()) {
      clusters.push_back({level, 1});
    } else {
      // Running mean: the old price is weighted by the touches before this one, so the count may
      // be raised only afterwards.
      it->price = (it->price * it->touches + level) / (it->touches + 1);
      ++it->touches;
    }
  }
  return clusters;
}

namespace {

constexpr size_t kMaxLevels = 5;

// The sort is stable, so clusters with equal touches stay in order of first appearance, and the
// cut to kMaxLevels drops the later ones. Prices are rounded last, after the averaging is done.
std::vector<Level> strongest(std::vector<Level> clusters) {
  std::stable_sort(clusters.begin(), clusters.end(),
                   [](const Level& a, const Level& b) { return a.touches > b.touches; });
  if (clusters.size() > kMaxLevels) clusters.resize(kMaxLevels);
  for (auto& c : clusters) c.price = round(c.price).value_or(c.price);
  return clusters;
}

}  // namespace

// Finds pivots in the latest lookback candles: a low or high that beats both neighbours on each
// side. With fewer than 7 candles both lists are empty.
Levels findSupportResistance(const std::vector<Candle>& candles, size_t lookback) {
  const size_t n = std::min(lookback, candles.size());
  if (n < 7) return {};
  // The window is the tail of the series: for 200 candles and a lookback of 120 it starts at index
  // 80.
  const Candle* c = candles.data() + (candles.size() - n);
  std::vector<double> lows, highs;
  // Two candles at each end lack the neighbours to compare with, so with 7 candles the candidates
  // are indexes 2 to 4, and the two newest candles cannot be pivots yet.
  for (size_t i = 2; i + 2 < n; ++i) {
    // Strict comparisons: a NaN never makes a pivot, nor does a plateau.
    const bool low =
        c[i].low < c[i - 2].low && c[i].low < c[i - 1].low && c[i].low < c[i + 1].low && c[i].low < c[i + 2].low;
    const bool high = c[i].high > c[i - 2].high && c[i].high > c[i - 1].high && c[i].high > c[i + 1].high &&
                      c[i].high > c[i + 2].high;
    if (low) lows.push_back(c[i].low);
    if (high) highs.push_back(c[i].high);
  }
  return {strongest(clusterLevels(lows)), strongest(clusterLevels(highs))};
}

// Feeds every candle once to a fresh set of indicators and asks for the values at the end, so the
// readings describe the last candle. A reading that an indicator cannot give stays empty.
IndicatorReadings readIndicators(const std::vector<Candle>& candles) {
  Sma sma7(7), sma20(20), sma50(50), sma200(200);
  Ema ema9(9), ema12(12), ema21(21), ema26(26), ema50(50), ema200(200);
  Wma wma20(20);
  Dema dema20(20);
  Rsi rsi14(14);
  Macd macd(12, 26, 9);
  Bollinger bb(20, 2);
  Atr atr14(14);
  Adx adx14(14);
  Cci cci20(20);
  Psar psar(0.02, 0.2);
  Stochastic stoch(14, 3, 3);
  StochasticRsi stochRsi(14);
  Roc roc12(12);
  Vwap vwap;
  WilliamsR willr14(14);
  for (const auto& c : candles) {
    // Indicators built on closing prices receive c.close; the others receive the whole candle.
    for (Sma* s : {&sma7, &sma20, &sma50, &sma200}) s->add(c.close);
    for (Ema* e : {&ema9, &ema12, &ema21, &ema26, &ema50, &ema200}) e->add(c.close);
    wma20.add(c.close);
    dema20.add(c.close);
    rsi14.add(c.close);
    macd.add(c.close);
    bb.add(c.close);
    atr14.add(c);
    adx14.add(c);
    cci20.add(c);
    psar.add(c);
    stoch.add(c);
    stochRsi.add(c.close);
    roc12.add(c.close);
    vwap.add(c);
    willr14.add(c);
  }
  IndicatorReadings r;
  if (!candles.empty()) r.close = toNumber(Num(candles.back().close));
  r.sma7 = toNumber(sma7.value());
  r.sma20 = toNumber(sma20.value());
  r.sma50 = toNumber(sma50.value());
  r.sma200 = toNumber(sma200.value());
  r.ema9 = toNumber(ema9.value());
  r.ema12 = toNumber(ema12.value());
  r.ema21 = toNumber(ema21.value());
  r.ema26 = toNumber(ema26.value());
  r.ema50 = toNumber(ema50.value());
  r.ema200 = toNumber(ema200.value());
  r.wma20 = toNumber(wma20.value());
  r.dema20 = toNumber(dema20.value());
  r.rsi14 = toNumber(rsi14.value());
  // The MACD parts come together or not at all, but each is still converted by itself.
  if (auto m = macd.value()) {
    r.macd = toNumber(Num(m->macd));
    r.macdSignal = toNumber(Num(m->signal));
    r.macdHistogram = toNumber(Num(m->histogram));
  }
  if (auto b = bb.value()) {
    r.bbUpper = toNumber(Num(b->upper));
    r.bbMiddle = toNumber(Num(b->middle));
    r.bbLower = toNumber(Num(b->lower));
  }
  r.atr14 = toNumber(atr14.value());
  // The three ADX values can be missing independently, which is why scoreTerms tests each of them.
  auto adx = adx14.value();
  r.adx14 = toNumber(adx.adx);
  r.pdi = toNumber(adx.pdi);
  r.mdi = toNumber(adx.mdi);
  r.cci20 = toNumber(cci20.value());
  r.psar = toNumber(psar.value());
  if (auto s = stoch.value()) {
    r.stochK = toNumber(Num(s->k));
    r.stochD = toNumber(Num(s->d));
  }
  if (auto s = stochRsi.value()) {
    r.stochRsi = toNumber(Num(s->value));
    r.stochRsiK = toNumber(s->k);
    r.stochRsiD = toNumber(s->d);
  }
  r.roc12 = toNumber(roc12.value());
  // Works on the whole vector and not candle by candle, so it stays outside the loop.
  auto obv = calculateObv(candles);
  r.obv = toNumber(obv.value);
  r.obvDelta10 = toNumber(obv.delta10);
  r.vwap = toNumber(vwap.value());
  r.willr14 = toNumber(willr14.value());
  return r;
}

// Adds up votes, positive for bullish and negative for bearish. A missing reading adds nothing, so
// a short history pulls the sum towards 0 instead of failing. Moving averages, MACD, PSAR and VWAP
// vote with the trend, while RSI, CCI, the stochastics, the bands and Williams %R vote against an
// extreme.
int scoreTerms(const IndicatorReadings& r) {
  int s = 0;
  // Equal averages fall on the bearish side, here and in the next term.
  if (r.ema12 && r.ema26) s += *r.ema12 > *r.ema26 ? 1 : -1;
  if (r.ema21 && r.ema50) s += *r.ema21 > *r.ema50 ? 1 : -1;
  if (r.rsi14) {
    const double v = *r.rsi14;
    // The order of the tests matters, as 28 is also below 45. RSI 28 gives 2, 40 gives 1, 50 gives
    // 0, 60 gives -1 and 75 gives -2; exactly 30 gives 1 and exactly 70 gives -1.
    s += v < 30 ? 2 : v < 45 ? 1 : v > 70 ? -2 : v > 55 ? -1 : 0;
  }
  if (r.macdHistogram) s += *r.macdHistogram >= 0 ? 1 : -1;
  // Direction counts double, but only once ADX reaches 25; below that the trend is too weak to
  // vote.
  if (r.adx14 && r.pdi && r.mdi && *r.adx14 >= 25) s += *r.pdi > *r.mdi ? 2 : -2;
  if (r.cci20) s += *r.cci20 <= -100 ? 1 : *r.cci20 >= 100 ? -1 : 0;
  if (r.psar && r.close) s += *r.close >= *r.psar ? 1 : -1;
  // Both lines must be in the extreme zone; K at 15 with D at 25 adds nothing.
  if (r.stochK && r.stochD) s += *r.stochK < 20 && *r.stochD < 20 ? 1 : *r.stochK > 80 && *r.stochD > 80 ? -1 : 0;
  // This reading runs from 0 to 1, so its bounds are 0.2 and 0.8 where the plain stochastic uses
  // 20 and 80.
  if (r.stochRsi) s += *r.stochRsi <= 0.2 ? 1 : *r.stochRsi >= 0.8 ? -1 : 0;
  if (r.bbLower && r.bbUpper && r.close) {
    // Both apply when the bands coincide with the close.
    if (*r.close <= *r.bbLower) s += 1;
    if (*r.close >= *r.bbUpper) s -= 1;
  }
  if (r.obvDelta10) s += *r.obvDelta10 >= 0 ? 1 : -1;
  if (r.vwap && r.close) s += *r.close >= *r.vwap ? 1 : -1;
  // Williams %R runs from -100 to 0, so the oversold end is the one near -100.
  if (r.willr14) s += *r.willr14 <= -80 ? 1 : *r.willr14 >= -20 ? -1 : 0;
  return s;
}

namespace {

// The votes in scoreTerms reach at most 15 either way, so the score stays within about 83.33 of
// zero. A strong_buy needs a sum of 11 (61.11, while 10 gives 55.56), and a buy needs 4 (22.22).
constexpr double kScoreDivisor = 18;

// Readings are rounded here, on their way into the JSON, so scores and states are worked out from
// unrounded values.
Json num(Num v) {
  auto r = round(v);
  return r ? Json(*r) : Json(nullptr);
}

// A zero denominator gives an empty result, which num turns into null.
Num ratioPercent(Num numerator, Num denominator) {
  if (!numerator || !denominator || *denominator == 0) return std::nullopt;
  return *numerator / *denominator * 100;
}

// Band width relative to the middle band: 110 and 90 around 100 give 20.
Num widthPercent(const IndicatorReadings& r) {
  if (!r.bbUpper || !r.bbLower) return std::nullopt;
  return ratioPercent(*r.bbUpper - *r.bbLower, r.bbMiddle);
}

// 0 is the lower band and 100 the upper. A close outside the bands is not clamped: 115 between 90
// and 110 gives 125. Bands that coincide have no width to divide by and give an empty result.
Num pricePositionPercent(Num close, Num upper, Num lower) {
  if (!close || !upper || !lower || *upper == *lower) return std::nullopt;
  return (*close - *lower) / (*upper - *lower) * 100;
}

// Signed distance: a close of 105 against a VWAP of 100 gives 5, and a close below the VWAP gives
// a negative number.
Num vwapDistancePercent(Num close, Num vwap) {
  if (!close || !vwap) return std::nullopt;
  return ratioPercent(*close - *vwap, vwap);
}

// Uses the same bounds as the CCI vote in scoreTerms, so change both together or the state and the
// score will disagree.
const char* cciState(Num v) {
  if (!v) return "unknown";
  return *v >= 100 ? "overbought" : *v <= -100 ? "oversold" : "neutral";
}
// A close exactly on the PSAR counts as bullish, as it does in scoreTerms.
const char* psarState(Num close, Num sar) {
  if (!sar || !close) return "unknown";
  return *close >= *sar ? "bullish" : "bearish";
}
const char* stochRsiState(Num v) {
  if (!v) return "unknown";
  return *v >= 0.8 ? "overbought" : *v <= 0.2 ? "oversold" : "neutral";
}
const char* willrState(Num v) {
  if (!v) return "unknown";
  return *v >= -20 ? "overbought" : *v <= -80 ? "oversold" : "neutral";
}

// Builds one entry of the snapshot from readings already computed. The last return has no key
// test, so a key without a branch is answered with Williams %R; a key added to indicatorEnumValues
// needs its own branch here.
Json indicatorEntry(std::string_view key, const IndicatorReadings& r) {
  if (key == "sma")
    return {{"sma7", num(r.sma7)}, {"sma20", num(r.sma20)}, {"sma50", num(r.sma50)}, {"sma200", num(r.sma200)}};
  if (key == "ema")
    return {{"ema9", num(r.ema9)},   {"ema12", num(r.ema12)}, {"ema21", num(r.ema21)},
            {"ema26", num(r.ema26)}, {"ema50", num(r.ema50)}, {"ema200", num(r.ema200)}};
  if (key == "wma") return {{"wma20", num(r.wma20)}};
  if (key == "dema") return {{"dema20", num(r.dema20)}};
  if (key == "rsi") return {{"rsi14", num(r.rsi14)}};
  if (key == "macd") return {{"macd", num(r.macd)}, {"signal", num(r.macdSignal)}, {"histogram", num(r.macdHistogram)}};
  if (key == "bollinger")
    return {{"upper", num(r.bbUpper)},
            {"middle", num(r.bbMiddle)},
            {"lower", num(r.bbLower)},
            {"widthPercent", num(widthPercent(r))},
            {"pricePositionPercent", num(pricePositionPercent(r.close, r.bbUpper, r.bbLower))}};
  if (key == "atr") return {{"atr14", num(r.atr14)}};
  if (key == "adx") return {{"adx14", num(r.adx14)}, {"pdi", num(r.pdi)}, {"mdi", num(r.mdi)}};
  if (key == "cci") return {{"cci20", num(r.cci20)}, {"state", cciState(r.cci20)}};
  if (key == "psar") return {{"value", num(r.psar)}, {"state", psarState(r.close, r.psar)}};
  if (key == "stochastic") return {{"stochK", num(r.stochK)}, {"stochD", num(r.stochD)}};
  if (key == "stochrsi")
    return {{"value", num(r.stochRsi)},
            {"stochK", num(r.stochRsiK)},
            {"stochD", num(r.stochRsiD)},
            {"state", stochRsiState(r.stochRsi)}};
  if (key == "roc") return {{"roc12", num(r.roc12)}};
  if (key == "obv") return {{"value", num(r.obv)}, {"delta10", num(r.obvDelta10)}};
  if (key == "vwap")
    return {{"value", num(r.vwap)}, {"priceDistancePercent", num(vwapDistancePercent(r.close, r.vwap))}};
  return {{"willr14", num(r.willr14)}, {"state", willrState(r.willr14)}};
}

// Writes prices as they are, because strongest has already rounded them. Without levels the result
// is [] and not null.
Json levelList(const std::vector<Level>& levels) {
  Json out = Json::array();
  for (const auto& l : levels) out.push_back({{"price", l.price}, {"touches", l.touches}});
  return out;
}

// The empty case returns the same keys with null values, so the shape does not depend on the
// input.
Json candleSummary(const std::vector<Candle>& candles) {
  if (candles.empty())
    return {{"count", 0},      {"from", nullptr}, {"to", nullptr}, {"currentClose", nullptr},
            {"high", nullptr}, {"low", nullptr}};
  // Starts from the first candle, because starting the low at 0 would leave it at 0 for positive
  // prices.
  double high = candles.front().high, low = candles.front().low;
  for (const auto& c : candles) {
    high = std::max(high, c.high);
    low = std::min(low, c.low);
  }
  return {{"count", candles.size()},
          {"from", candles.front().timestamp},
          {"to", candles.back().timestamp},
          {"currentClose", candles.back().close},
          {"high", high},
          {"low", low}};
}

}  // namespace

// The subset limits which indicators are listed, not which are computed: the score and signal rest
// on the full set either way. No subset lists everything, an empty one lists nothing, and an
// unknown name is ignored.
Json analyzeSnapshot(const std::vector<Candle>& candles, const std::optional<std::vector<std::string>>& subset) {
  const IndicatorReadings r = readIndicators(candles);
  const Levels levels = findSupportResistance(candles, std::min<size_t>(120, candles.size()));
  // Rounded before it is classified, so the signal agrees with the score shown. Without any
  // readings the sum is 0 and the signal neutral.
  const double score = round(normalizeScore(scoreTerms(r), kScoreDivisor), 2).value_or(0);

  // Equal averages read as bearish, matching the vote in scoreTerms.
  const char* direction = !r.ema12 || !r.ema26 ? "neutral" : *r.ema12 > *r.ema26 ? "bullish" : "bearish";
  const char* strength = !r.adx14 ? "unknown" : *r.adx14 >= 40 ? "strong" : *r.adx14 >= 25 ? "moderate" : "weak";

  Json indicators = Json::object();
  // Goes through the fixed list and not the subset, so the output order does not depend on the
  // order of the request.
  for (auto key : indicatorEnumValues) {
    if (subset && std::find(subset->begin(), subset->end(), key) == subset->end()) continue;
    indicators[std::string(key)] = indicatorEntry(key, r);
  }
  return {
      {"candles", candleSummary(candles)},
      {"analysis",
       {{"trendDirection", direction},
        {"trendStrength", strength},
        {"score", score},
        {"signal", classifySignal(score)}}},
      {"supportResistance", {{"supports", levelList(levels.supports)}, {"resistances", levelList(levels.resistances)}}},
      {"indicators", std::move(indicators)}};
}

namespace {

// Takes a new indicator by value, feeds it the whole series and hands it back, so a caller can ask
// for value() in the same expression.
template <class Indicator, class Feed>
Indicator run(Indicator ind, const std::vector<Candle>& candles, Feed feed) {
  for (const auto& c : candles) feed(ind, c);
  return ind;
}
// Which feed to use depends on what the indicator's add takes: the closing price here, the whole
// candle with byCandle.
constexpr auto byClose = [](auto& ind, const Candle& c) { ind.add(c.close); };
constexpr auto byCandle = [](auto& ind, const Candle& c) { ind.add(c); };

// The bounds are strict here, unlike in the other state functions: exactly 70 or 30 is neutral.
const char* rsiState(Num v) {
  if (!v) return "unknown";
  return *v > 70 ? "overbought" : *v < 30 ? "oversold" : "neutral";
}

// Keys without a configurable period, such as macd or vwap, also get 20, but their branches in
// indicatorResult do not use it.
int defaultPeriod(std::string_view key) {
  if (key == "rsi" || key == "atr" || key == "adx" || key == "stochrsi" || key == "willr") return 14;
  if (key == "roc") return 12;
  return 20;
}

}  // namespace

// Computes one indicator over the full series. The period is ignored for macd, psar, stochastic,
// obv and vwap, whose settings are fixed or absent. As in indicatorEntry, a key that matches no
// branch falls through to Williams %R.
Json indicatorResult(std::string_view key, const std::vector<Candle>& candles, std::optional<int> period) {
  const int p = period.value_or(defaultPeriod(key));
  const Num close = candles.empty() ? std::nullopt : toNumber(Num(candles.back().close));
  if (key == "sma") return {{"period", p}, {"value", num(run(Sma(p), candles, byClose).value())}};
  if (key == "ema") return {{"period", p}, {"value", num(run(Ema(p), candles, byClose).value())}};
  if (key == "wma") return {{"period", p}, {"value", num(run(Wma(p), candles, byClose).value())}};
  if (key == "dema") return {{"period", p}, {"value", num(run(Dema(p), candles, byClose).value())}};
  if (key == "rsi") {
    Num v = toNumber(run(Rsi(p), candles, byClose).value());
    return {{"period", p}, {"value", num(v)}, {"state", rsiState(v)}};
  }
  if (key == "macd") {
    auto m = run(Macd(12, 26, 9), candles, byClose).value();
    // The state follows the sign of the unrounded histogram, so a tiny negative value that is
    // displayed as 0 still reads as bearish.
    Num h = m ? toNumber(Num(m->histogram)) : std::nullopt;
    return {{"fastPeriod", 12},
            {"slowPeriod", 26},
            {"signalPeriod", 9},
            {"macd", num(m ? Num(m->macd) : std::nullopt)},
            {"signal", num(m ? Num(m->signal) : std::nullopt)},
            {"histogram", num(h)},
            {"state", !h        ? "unknown"
                      : *h >= 0 ? "bullish"
                                : "bearish"}};
  }
  if (key == "bollinger") {
    auto b = run(Bollinger(p, 2), candles, byClose).value();
    Num upper = b ? toNumber(Num(b->upper)) : std::nullopt;
    Num lower = b ? toNumber(Num(b->lower)) : std::nullopt;
    return {{"period", p},         {"stdDev", 2},
            {"upper", num(upper)}, {"middle", num(b ? Num(b->middle) : std::nullopt)},
            {"lower", num(lower)}, {"pricePositionPercent", num(pricePositionPercent(close, upper, lower))}};
  }
  if (key == "atr") return {{"period", p}, {"value", num(run(Atr(p), candles, byCandle).value())}};
  if (key == "adx") {
    auto a = run(Adx(p), candles, byCandle).value();
    return {{"period", p}, {"adx", num(a.adx)}, {"pdi", num(a.pdi)}, {"mdi", num(a.mdi)}};
  }
  if (key == "cci") {
    Num v = toNumber(run(Cci(p), candles, byCandle).value());
    return {{"period", p}, {"value", num(v)}, {"state", cciState(v)}};
  }
  if (key == "psar") {
    Num v = toNumber(run(Psar(0.02, 0.2), candles, byCandle).value());
    return {{"accelerationStep", 0.02}, {"accelerationMax", 0.2}, {"value", num(v)}, {"state", psarState(close, v)}};
  }
  if (key == "stochastic") {
    auto s = run(Stochastic(14, 3, 3), candles, byCandle).value();
    return {{"n", 14},
            {"m", 3},
            {"p", 3},
            {"stochK", num(s ? Num(s->k) : std::nullopt)},
            {"stochD", num(s ? Num(s->d) : std::nullopt)}};
  }
  if (key == "stochrsi") {
    auto s = run(StochasticRsi(p), candles, byClose).value();
    // K and D are optional by themselves, so they can be null while the value is present.
    Num v = s ? toNumber(Num(s->value)) : std::nullopt;
    return {{"period", p},
            {"value", num(v)},
            {"stochK", num(s ? s->k : std::nullopt)},
            {"stochD", num(s ? s->d : std::nullopt)},
            {"state", stochRsiState(v)}};
  }
  if (key == "roc") return {{"period", p}, {"value", num(run(Roc(p), candles, byClose).value())}};
  if (key == "obv") {
    auto o = calculateObv(candles);
    Num d = toNumber(o.delta10);
    return {{"value", num(o.value)},
            {"delta10", num(d)},
            {"state", !d        ? "unknown"
                      : *d >= 0 ? "accumulation"
                                : "distribution"}};
  }
  if (key == "vwap") {
    Num v = toNumber(run(Vwap(), candles, byCandle).value());
    return {{"value", num(v)},
            {"priceDistancePercent", num(vwapDistancePercent(close, v))},
            {"state", !v || !close   ? "unknown"
                      : *close >= *v ? "above_vwap"
                                     : "below_vwap"}};
  }
  Num v = toNumber(run(WilliamsR(p), candles, byCandle).value());
  return {{"period", p}, {"value", num(v)}, {"state", willrState(v)}};
}

// Needs at least one candle, because it reads the last close without a check. The lookback
// reported is the number of candles used, so asking for 100 with 60 available reports 60.
Json levelsAroundPrice(const std::vector<Candle>& candles, size_t lookback) {
  const size_t used = std::min(lookback, candles.size());
  const Levels levels = findSupportResistance(candles, used);
  const double close = candles.back().close;
  // Prices are finite here (a NaN fails both filters), so the sorts compare numbers only.
  std::vector<Level> supports, resistances;
  // The strict comparison drops a level equal to the close. The lists were already cut to the most
  // touched levels, so filtering can leave few or none on a side.
  std::copy_if(levels.supports.begin(), levels.supports.end(), std::back_inserter(supports),
               [close](const Level& l) { return l.price < close; });
  std::copy_if(levels.resistances.begin(), levels.resistances.end(), std::back_inserter(resistances),
               [close](const Level& l) { return l.price > close; });
  // Both lists end up nearest first: around a close of 100, supports read 98, 95 and resistances
  // 103, 110.
  std::stable_sort(supports.begin(), supports.end(), [](const Level& a, const Level& b) { return a.price > b.price; });
  std::stable_sort(resistances.begin(), resistances.end(),
                   [](const Level& a, const Level& b) { return a.price < b.price; });
  return {{"lookback", used},
          {"currentPrice", num(Num(close))},
          {"supports", levelList(supports)},
          {"resistances", levelList(resistances)}};
}

// Averages the signal values and counts the directions. strong_buy, buy and neutral give (2 + 1 +
// 0) / 3 = 1, a buy; two strong_buy and one buy give 5 / 3 = 1.667, a strong_buy.
Json consensusOf(const std::vector<std::string>& signals) {
  int sum = 0, bullish = 0, bearish = 0, neutral = 0;
  for (const auto& s : signals) {
    const int v = signalScoreMap(s);
    sum += v;
    (v > 0 ? bullish : v < 0 ? bearish : neutral) += 1;
  }
  // An empty list would divide 0 by 0; it counts as an average of 0, which is neutral.
  const double avg = signals.empty() ? 0 : static_cast<double>(sum) / static_cast<double>(signals.size());
  const char* signal = avg >= 1.5    ? "strong_buy"
                       : avg >= 0.5  ? "buy"
                       : avg <= -1.5 ? "strong_sell"
                       : avg <= -0.5 ? "sell"
                                     : "neutral";
  // The average is rounded for display only, as the signal was chosen from the exact value.
  return {{"signal", signal},
          {"averageSignalScore", round(avg, 3).value_or(0)},
          {"bullishCount", bullish},
          {"bearishCount", bearish},
          {"neutralCount", neutral}};
}

}  // namespace trading_tools
