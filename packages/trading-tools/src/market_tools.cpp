// Market tools: a ticker with its display texts, candles with a summary, the exchange registry and
// the exchanges' health. Read-only; they act on the active exchange and have no guard.
#include <algorithm>
#include <chrono>
#include <limits>

#include <boost/asio/awaitable.hpp>

#include "exchange/manager.hpp"
#include "trading_tools/format_price.hpp"
#include "trading_tools/tool_params.hpp"
#include "trading_tools/tool_response.hpp"
#include "trading_tools/tool_sets.hpp"

namespace trading_tools {
namespace {

using boost::asio::awaitable;
using nlohmann::json;

// Used when the call leaves out "limit"; it has to stay within 1 to kMaxChartLimit, the range that
// the get_chart schema declares.
constexpr int kDefaultChartLimit = 50;
// The exchange serves at most 1000 candles per request; a larger limit would only be cut there.
constexpr int kMaxChartLimit = 1000;

// The parameters are taken by value because the body suspends at co_await: the coroutine's own
// copies outlive the calling lambda, whose args would be gone if a reference were held.
awaitable<base::Result<ToolData>> getTicker(ExchangeManagerPtr em, json args) {
  std::string symbol = requiredText(args, "symbol");
  auto t = co_await em->getTicker(symbol);
  // This check must come before any use of t->, since a failed result holds an error and no
  // ticker; the error is passed on unchanged.
  if (!t.ok()) co_return base::fail(std::move(t).error());
  co_return ToolData{
      {"symbol", symbol},
      {"last", t->last},
      {"bid", t->bid},
      {"ask", t->ask},
      {"volume", t->volume},
      {"change24h", t->change24h},
      {"display", {{"last", formatPrice(t->last)}, {"bid", formatPrice(t->bid)}, {"ask", formatPrice(t->ask)}}}};
}

// Requires at least one candle: front() and back() are undefined on an empty vector, and the
// average divides by the count. Candles must run oldest first, as the period and the change are
// read from the two ends.
ToolData chartSummary(const std::vector<exchange::Candle>& candles) {
  const auto& first = candles.front();
  const auto& last = candles.back();
  // Starting from the infinities lets the first candle set both extremes, so no price level is
  // assumed.
  double highest = -std::numeric_limits<double>::infinity();
  double lowest = std::numeric_limits<double>::infinity();
  double volume = 0;
  for (const auto& c : candles) {
    highest = std::max(highest, c.high);
    lowest = std::min(lowest, c.low);
    volume += c.volume;
  }
  // Measured from the first open, not the first close: an open of 100 and a last close of 110 give
  // a change of 10 and a changePercent of 10.
  double change = last.close - first.open;
  return {{"periodStart", first.timestamp},
          {"periodEnd", last.timestamp},
          {"open", first.open},
          {"close", last.close},
          {"change", change},
          // A first open of 0 gives a non-finite percentage, written as null.
          {"changePercent", change / first.open * 100},
          {"highest", highest},
          {"lowest", lowest},
          {"avgVolume", volume / static_cast<double>(candles.size())}};
}

awaitable<base::Result<ToolData>> getChart(ExchangeManagerPtr em, json args) {
  std::string symbol = requiredText(args, "symbol");
  std::string timeframe = textArg(args, "timeframe").value_or("1h");
  int limit = static_cast<int>(integerArg(args, "limit").value_or(kDefaultChartLimit));
  // An absent contractType is handed on as absent, not replaced by a default; the schema describes
  // that case as spot data.
  auto candles = co_await em->getChart(symbol, timeframe, limit, textArg(args, "contractType"));
  if (!candles.ok()) co_return base::fail(std::move(candles).error());
  // An explicit array keeps the "candles" field an empty list when no candle comes back; a
  // default-constructed value would be written as null.
  ToolData list = ToolData::array();
  for (const auto& c : *candles)
    list.push_back({{"timestamp", c.timestamp},
                    {"open", c.open},
                    {"high", c.high},
                    {"low", c.low},
                    {"close", c.close},
                    {"volume", c.volume}});
  ToolData data = {{"symbol", symbol}, {"timeframe", timeframe}, {"candles", std::move(list)}};
  // The summary key is left out for an empty series, which keeps chartSummary's precondition. It
  // reads *candles because list has already been moved into data.
  if (!candles->empty()) data["summary"] = chartSummary(*candles);
  co_return data;
}

// The unused json parameter is there to match Body, so that marketTool can take this function like
// the others.
awaitable<base::Result<ToolData>> listExchanges(ExchangeManagerPtr em, json) {
  co_return ToolData{{"exchanges", em->listExchanges()}};
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The status says what the exchanges' state is: "healthy" only when every registered exchange is
// connected, "degraded" when some are, "unhealthy" when none is.
awaitable<base::Result<ToolData>> healthCheck(ExchangeManagerPtr em, json) {
  auto report = co_await em->getHealth();
  std::vector<std::string> up, down;
  // Both branches are lvalues of one type, so the conditional yields the chosen vector itself and
  // push_back changes it, not a copy.
  for (const auto& [name, ok] : report) (ok ? up : down).push_back(name);
  // The order of the tests matters when the report is empty: down is checked first, so no
  // exchanges at all gives "healthy". One up and one down gives "degraded".
  const char* status = down.empty() ? "healthy" : up.empty() ? "unhealthy" : "degraded";
  co_return ToolData{{"status", status}, {"exchanges", up}, {"unavailable", down}, {"timestamp", nowMs()}};
}

using Body = awaitable<base::Result<ToolData>> (*)(ExchangeManagerPtr, json);

AgentTool marketTool(const char* name, const char* description, json parameters, ExchangeManagerPtr em, Body body) {
  // The lambda is no coroutine itself: it copies em and moves args into the body's parameters, so
  // the returned awaitable does not depend on the lambda's captures.
  return makeTool(name, description, std::move(parameters),
                  [em, body](json args) { return body(em, std::move(args)); });
}

}  // namespace

ToolList getMarketTools(ExchangeManagerPtr em) {
  using namespace schema;
  const json symbol = text("Trading pair (e.g., 'BTC/USDT', 'ETH/USDT')");
  return {
      marketTool("get_ticker", "Get the current price and 24h stats for a trading pair.",
                 object({required("symbol", symbol)}), em, getTicker),
      marketTool(
          "get_chart", "get OHLCV chart data for a crypto trading pair",
          object({required("symbol", symbol), optional("timeframe", text("Chart interval (e.g., '1h', '1d')")),
                  optional("limit", integer("Number of data points to return", 1, kMaxChartLimit)),
                  optional("contractType", oneOf({"usdm", "coinm"}, "Futures contract type. Omit for spot data."))}),
          em, getChart),
      marketTool("list_exchanges", "List all available exchanges that can be used for trading.", object({}), em,
                 listExchanges),
      marketTool("health_check", "Check the health status of the system and connected exchanges.", object({}), em,
                 healthCheck),
  };
}

}  // namespace trading_tools
