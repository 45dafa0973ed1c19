// The technical analysis tools: candles of the active exchange (spot, or USD-M / COIN-M futures
// with a contract type) through ExchangeManager.getChart, turned into a scored snapshot, a
// consensus across timeframes, one indicator, or support and resistance levels.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio/awaitable.hpp>

#include "base/when_all.hpp"
#include "exchange/manager.hpp"
#include "trading_tools/technical_analysis.hpp"
#include "trading_tools/tool_params.hpp"
#include "trading_tools/tool_response.hpp"
#include "trading_tools/tool_sets.hpp"

namespace trading_tools {
namespace {

using boost::asio::awaitable;
using nlohmann::json;
using Candles = std::vector<exchange::Candle>;

// The tool schemas below repeat this number and kDefaultLookback as plain text ("Default: 250",
// "Default: 120"), so a change here needs the same change in those descriptions.
constexpr int kDefaultLimit = 250;
constexpr int kDefaultLookback = 120;
// Below these counts the longest periods each tool relies on cannot all have values.
constexpr size_t kAnalysisMinimum = 50;
constexpr size_t kIndicatorMinimum = 30;
// This, kIndicatorMinimum and kAnalysisMinimum equal the smallest `limit` the schemas of the
// matching single-timeframe tools accept: 40, 30 and 50.
constexpr size_t kLevelsMinimum = 40;

// The arguments the four tools share, gathered so that they can be copied into a fetch as one
// value.
struct ChartRequest {
  std::string symbol, timeframe;
  int limit = kDefaultLimit;
  std::optional<std::string> contractType;
};

// Reads `timeframe` even for the multi-timeframe tool, which replaces it for each fetch. The
// bounds of `limit` are declared in the tool schemas, not here.
ChartRequest chartRequest(const json& args) {
  ChartRequest r;
  r.symbol = requiredText(args, "symbol");
  r.timeframe = textArg(args, "timeframe").value_or("1h");
  r.limit = static_cast<int>(integerArg(args, "limit").value_or(kDefaultLimit));
  r.contractType = textArg(args, "contractType");
  return r;
}

// Takes its parameters by value so that the coroutine frame owns them. multiTimeframe creates
// several of these in a loop and awaits them after the loop's locals are gone, so reference
// parameters would dangle.
awaitable<base::Result<Candles>> fetch(ExchangeManagerPtr em, ChartRequest r) {
  co_return co_await em->getChart(r.symbol, r.timeframe, r.limit, r.contractType);
}

// Keeps "no subset asked for" (nullopt, when the key is missing or not an array) apart from an
// empty list, which is passed on as a subset of nothing. Entries that are not strings are dropped:
// ["rsi", 5] gives {"rsi"}, and [5] gives an empty list, not nullopt.
std::optional<std::vector<std::string>> subsetArg(const json& args) {
  auto it = args.find("indicators");
  if (it == args.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> keys;
  for (const auto& k : *it)
    if (k.is_string()) keys.push_back(k.get<std::string>());
  return keys;
}

// A key present in both ends up with the value of `from`, which is taken by value so that its
// members can be moved out.
void appendAll(ToolData& into, ToolData from) {
  for (auto& item : from.items()) into[item.key()] = std::move(item.value());
}

awaitable<base::Result<ToolData>> technicalAnalysis(ExchangeManagerPtr em, json args) {
  ChartRequest req = chartRequest(args);
  auto candles = co_await fetch(em, req);
  if (!candles.ok()) co_return base::fail(std::move(candles).error());
  // Counts the candles that came back, not the limit asked for: 49 are refused and 50 pass. The
  // check must stay ahead of analyzeSnapshot, which relies on periods of that length.
  if (candles->size() < kAnalysisMinimum)
    co_return base::fail(fmt::format("Not enough candles for technical analysis. Got {}, need at least {}",
                                     candles->size(), kAnalysisMinimum));
  ToolData data = {{"symbol", req.symbol}, {"timeframe", req.timeframe}};
  appendAll(data, analyzeSnapshot(*candles, subsetArg(args)));
  co_return data;
}

// Used when `timeframes` is missing or not an array. The order is also the order of the results
// and of the failure texts.
const std::vector<std::string> kDefaultTimeframes = {"15m", "1h", "4h", "1d"};

// Fetches all timeframes together, then analyses them one by one in the requested order. A failed
// fetch ends the whole call, while too short a history only moves that timeframe to `failures`.
awaitable<base::Result<ToolData>> multiTimeframe(ExchangeManagerPtr em, json args) {
  const ChartRequest shared = chartRequest(args);
  std::vector<std::string> timeframes;
  auto given = args.find("timeframes");
  if (given != args.end() && given->is_array()) {
    // Repeats are dropped and the first position kept, so ["1h", "1h", "4h"] becomes 1h, 4h. A
    // repeat would otherwise be fetched twice and count twice in the consensus.
    for (const auto& t : *given)
      if (t.is_string() && std::find(timeframes.begin(), timeframes.end(), t.get<std::string>()) == timeframes.end())
        timeframes.push_back(t.get<std::string>());
  } else {
    timeframes = kDefaultTimeframes;
  }

  // Filled in the order of `timeframes`, because the analysis loop pairs charts[i] with
  // timeframes[i].
  std::vector<awaitable<base::Result<Candles>>> fetches;
  for (const auto& tf : timeframes) {
    ChartRequest r = shared;
    r.timeframe = tf;
    fetches.push_back(fetch(em, std::move(r)));
  }
  auto charts = co_await base::when_all(std::move(fetches));
  // Returns the first error in timeframe order. Once this loop is through, every chart holds
  // candles, which is what lets the analysis loop dereference charts[i] unchecked.
  for (auto& c : charts)
    if (!c.ok()) co_return base::fail(std::move(c).error());

  const auto subset = subsetArg(args);
  ToolData analyzed = ToolData::array(), failures = ToolData::array();
  std::vector<std::string> signals, failureTexts;
  for (size_t i = 0; i < timeframes.size(); ++i) {
    const Candles& candles = *charts[i];
    if (candles.size() < kAnalysisMinimum) {
      std::string error =
          fmt::format("Not enough candles for analysis. Got {}, need at least {}", candles.size(), kAnalysisMinimum);
      // The text is copied here before the next statement moves `error` away, so these two lines
      // cannot trade places.
      failureTexts.push_back(timeframes[i] + ": " + error);
      failures.push_back({{"timeframe", timeframes[i]}, {"success", false}, {"error", std::move(error)}});
      continue;
    }
    ToolData item = {{"timeframe", timeframes[i]}, {"success", true}};
    appendAll(item, analyzeSnapshot(candles, subset));
    // Read before `item` is moved into `analyzed`. `signals` therefore has one entry for each
    // analysed timeframe, and failed ones have no say in the consensus.
    signals.push_back(item["analysis"]["signal"].get<std::string>());
    analyzed.push_back(std::move(item));
  }
  // One analysed timeframe is enough for success: 120 hourly candles and 40 four-hour ones give
  // analyzedCount 1 and failedCount 1.
  if (signals.empty())
    co_return base::fail(fmt::format("All timeframe analyses failed. {}", fmt::join(failureTexts, "; ")));

  // Braced initializers are evaluated left to right, so both sizes are read before the arrays are
  // moved. Keep the counts ahead of the moves.
  co_return ToolData{{"symbol", shared.symbol},           {"requestedTimeframes", timeframes},
                     {"analyzedCount", analyzed.size()},  {"failedCount", failures.size()},
                     {"consensus", consensusOf(signals)}, {"timeframes", std::move(analyzed)},
                     {"failures", std::move(failures)}};
}

awaitable<base::Result<ToolData>> getIndicator(ExchangeManagerPtr em, json args) {
  ChartRequest req = chartRequest(args);
  // The key is checked before the fetch, so an unknown one costs no request to the exchange.
  const std::string key = requiredText(args, "indicator");
  if (std::find(indicatorEnumValues.begin(), indicatorEnumValues.end(), key) == indicatorEnumValues.end())
    co_return base::fail(fmt::format("Unknown indicator: {}", key));
  // Left empty when not given, for indicatorResult to deal with. The minimum candle count below
  // does not grow with it: `sma` with period 300 over 250 candles answers a null value, not an
  // error.
  std::optional<int> period;
  if (auto p = integerArg(args, "period")) period = static_cast<int>(*p);
  auto candles = co_await fetch(em, req);
  if (!candles.ok()) co_return base::fail(std::move(candles).error());
  if (candles->size() < kIndicatorMinimum)
    co_return base::fail(
        fmt::format("Not enough candles. Got {}, need at least {}", candles->size(), kIndicatorMinimum));
  co_return ToolData{{"symbol", req.symbol},
                     {"timeframe", req.timeframe},
                     {"indicator", key},
                     {"candles", candles->size()},
                     {"result", indicatorResult(key, *candles, period)}};
}

awaitable<base::Result<ToolData>> findLevels(ExchangeManagerPtr em, json args) {
  ChartRequest req = chartRequest(args);
  // Independent of `limit`, so it may exceed the candles fetched: with 100 candles and a lookback
  // of 400, the result reports a lookback of 100.
  const auto lookback = static_cast<size_t>(integerArg(args, "lookback").value_or(kDefaultLookback));
  auto candles = co_await fetch(em, req);
  if (!candles.ok()) co_return base::fail(std::move(candles).error());
  if (candles->size() < kLevelsMinimum)
    co_return base::fail(
        fmt::format("Not enough candles to detect levels. Got {}, need at least {}", candles->size(), kLevelsMinimum));
  ToolData data = {{"symbol", req.symbol}, {"timeframe", req.timeframe}};
  appendAll(data, levelsAroundPrice(*candles, lookback));
  co_return data;
}

using Body = awaitable<base::Result<ToolData>> (*)(ExchangeManagerPtr, json);

// The lambda is not a coroutine itself: it passes a copy of `em` into the body's frame and returns
// the awaitable. A running call thus holds the manager on its own and does not refer to the
// lambda's captures.
AgentTool analysisTool(const char* name, const char* description, json parameters, ExchangeManagerPtr em, Body body) {
  return makeTool(name, description, std::move(parameters),
                  [em, body](json args) { return body(em, std::move(args)); });
}

// Builds the enum from the same list getIndicator checks against, so the schema and the check
// cannot drift apart.
json indicatorKey(std::string description) {
  return schema::oneOf(std::vector<std::string>(indicatorEnumValues.begin(), indicatorEnumValues.end()),
                       std::move(description));
}

// oneOf takes a description, but here the list carries its own, so the one on the items is removed
// again.
json indicatorSubset(std::string description) {
  json key = indicatorKey("Indicator key");
  key.erase("description");
  return schema::listOf(std::move(key), std::move(description));
}

}  // namespace

// The shared parameters are lambdas so that each tool's schema gets a freshly built piece.
ToolList getTechnicalAnalysisTools(ExchangeManagerPtr em) {
  using namespace schema;
  const auto symbol = [] { return required("symbol", text("Trading pair (e.g., 'BTC/USDT', 'ETH/USDT')")); };
  const auto timeframe = [] {
    return optional("timeframe", text("Chart interval (e.g., '15m', '1h', '4h', '1d'). Default: 1h"));
  };
  const auto contractType = [] {
    return optional("contractType", oneOf({"usdm", "coinm"}, "Futures contract type. Omit for spot data."));
  };
  json timeframes = listOf(text("Chart interval"), "List of timeframes (2-6). Default: ['15m','1h','4h','1d']");
  timeframes["items"].erase("description");
  // The bounds count entries as given, before multiTimeframe drops repeats: ["1h", "1h"] meets the
  // minimum of 2 and leads to one fetch.
  timeframes["minItems"] = 2;
  timeframes["maxItems"] = 6;

  // The tests address these tools by position as well as by name, so a new or moved entry changes
  // their case table too.
  return {
      analysisTool("technical_analysis",
                   "Run complete technical analysis for a symbol using OHLCV candles. Returns trend, momentum, "
                   "volatility, volume indicators, support/resistance levels, and an overall signal.",
                   object({symbol(), timeframe(),
                           optional("limit", integer("Number of candles to analyze (50-500). Default: 250", 50, 500)),
                           optional("indicators", indicatorSubset("Optional indicator subset to include in output")),
                           contractType()}),
                   em, technicalAnalysis),
      analysisTool(
          "technical_analysis_multi_timeframe",
          "Run technical analysis across multiple timeframes for one symbol and return per-timeframe "
          "signals plus an aggregated consensus.",
          object({symbol(), optional("timeframes", std::move(timeframes)),
                  optional("limit", integer("Candles to fetch per timeframe. Default: 250", 80, 500)),
                  optional("indicators", indicatorSubset("Optional indicator subset to include for each timeframe")),
                  contractType()}),
          em, multiTimeframe),
      analysisTool(
          "get_indicator",
          "Calculate a specific technical indicator for a symbol (SMA, EMA, WMA, DEMA, RSI, MACD, "
          "Bollinger, ATR, ADX, CCI, PSAR, Stochastic, StochRSI, ROC, OBV, VWAP, Williams %R).",
          object({symbol(), required("indicator", indicatorKey("Indicator to calculate")), timeframe(),
                  optional("period", integer("Optional lookback period for applicable indicators", 2, 400)),
                  optional("limit", integer("Number of candles to fetch. Default: 250", 30, 500)), contractType()}),
          em, getIndicator),
      analysisTool(
          "find_support_resistance",
          "Find support and resistance levels using pivot highs/lows and clustered retests from OHLCV "
          "candle data.",
          object({symbol(), timeframe(),
                  optional("lookback", integer("Recent candles used for pivot detection. Default: 120", 20, 400)),
                  optional("limit", integer("Number of candles to fetch. Default: 250", 40, 500)), contractType()}),
          em, findLevels),
  };
}

}  // namespace trading_tools
