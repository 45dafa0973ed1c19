/*
 * Checks the tool sets by the JSON text they answer with, running them against fake exchanges and
 * a fixed portfolio service instead of real venues. A test sets up the fakes, picks a tool by name
 * from a freshly built list, calls it with JSON arguments and compares the answer. The tools share
 * state with the fakes, so a price, failure or active exchange changed between two calls shows up
 * in the second. Comparing dumped text pins key order and number form as well as the values.
 */
#include <clocale>
#include <limits>

#include <gtest/gtest.h>

#include "exchange/portfolio/portfolio_service.hpp"
#include "trading_tools/format_price.hpp"
#include "trading_tools/testing_exchange.hpp"
#include "trading_tools/tool_sets.hpp"

namespace trading_tools {
namespace {

using nlohmann::json;
using testing::call;
using testing::toolNamed;

TEST(FormatPrice, FixedGroupingAndExponentFormWhateverTheLocale) {
  struct Case {
    double value;
    const char* text;
  };
  // The size of the value picks the form: 67123.456 gets grouping and two decimals, 1.5 gets four
  // decimals, 0.5 gets eight, and 1.234e-5 turns to exponent form while 0.0001 does not yet. The
  // form is chosen before rounding, so 999.99999 keeps four decimals and no comma although it
  // rounds up to 1000.
  const Case cases[] = {
      {67123.456, "67,123.46"},
      {1.5, "1.5000"},
      {0.5, "0.50000000"},
      {1.234e-5, "1.2340e-5"},
      {0, "0"},
      {1000, "1,000"},
      {1234567.891, "1,234,567.89"},
      {67000.1, "67,000.1"},
      {-2500.5, "-2,500.5"},
      {999.99999, "1000.0000"},
      {0.0001, "0.00010000"},
      {-0.5, "-0.50000000"},
      {1.5e-10, "1.5000e-10"},
      {std::numeric_limits<double>::infinity(), "N/A"},
      {std::numeric_limits<double>::quiet_NaN(), "N/A"},
  };
  // A locale with other separators must not change the text.
  const char* previous = std::setlocale(LC_ALL, nullptr);
  // The name is copied because a later setlocale call may overwrite the buffer that the returned
  // pointer refers to.
  std::string saved = previous ? previous : "C";
  std::setlocale(LC_ALL, "de_DE.UTF-8");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(formatPrice(c.value), c.text);
  }
  // The locale belongs to the whole process, so it is put back for the tests that follow. The loop
  // uses EXPECT rather than ASSERT, so a failed case still reaches this line.
  std::setlocale(LC_ALL, saved.c_str());
}

TEST(MarketTools, TickerCarriesTheNumbersAndTheirDisplayTexts) {
  testing::Venues venues;
  // The values are symbol, last, bid, ask, volume and 24h change; the trailing 0 has no
  // counterpart in the answer. The zero bid and the ask below 1 exercise two more display forms.
  venues.binance->ticker = {"BTC/USDT", 67123.456, 0, 0.5, 12.5, -1.25, 0};
  auto r = call(toolNamed(getMarketTools(venues.manager), "get_ticker"), {{"symbol", "BTC/USDT"}});
  EXPECT_EQ(r.dump(),
            R"({"success":true,"tool":"get_ticker","data":{"symbol":"BTC/USDT","last":67123.456,"bid":0.0,"ask":0.5,)"
            R"("volume":12.5,"change24h":-1.25,"display":{"last":"67,123.46","bid":"0","ask":"0.50000000"}}})");
  // An exchange error must come out as success false with its text unchanged and no data key.
  venues.binance->failure = base::Error("Not connected");
  EXPECT_EQ(call(toolNamed(getMarketTools(venues.manager), "get_ticker"), {{"symbol", "BTC/USDT"}}).dump(),
            R"({"success":false,"tool":"get_ticker","error":"Not connected"})");
}

TEST(MarketTools, ChartAppliesItsDefaultsAndSummarisesTheCandles) {
  testing::Venues venues;
  auto tools = getMarketTools(venues.manager);
  const auto& chart = toolNamed(tools, "get_chart");
  EXPECT_EQ(chart.parameters["properties"]["limit"]["minimum"], 1);
  EXPECT_EQ(chart.parameters["properties"]["limit"]["maximum"], 1000);
  EXPECT_EQ(chart.parameters["required"], json({"symbol"}));

  // With no candles the answer has an empty list and no summary key. The recorded call shows the
  // defaults that reached the exchange: 1h, 50 candles and a null contract type.
  auto empty = call(chart, {{"symbol", "ETH/USDT"}});
  EXPECT_EQ(empty.dump(),
            R"({"success":true,"tool":"get_chart","data":{"symbol":"ETH/USDT","timeframe":"1h","candles":[]}})");
  EXPECT_EQ(venues.binance->callsOf("fetchChart").at(0),
            json({{"symbol", "ETH/USDT"}, {"timeframe", "1h"}, {"limit", 50}, {"contractType", nullptr}}));

  venues.binance->candles = {{1000, 100, 110, 90, 105, 10}, {2000, 105, 120, 95, 115, 30}};
  auto r = call(chart, {{"symbol", "ETH/USDT:USDT"}, {"timeframe", "4h"}, {"limit", 2}, {"contractType", "usdm"}});
  EXPECT_EQ(venues.binance->callsOf("fetchChart").at(1),
            json({{"symbol", "ETH/USDT:USDT"}, {"timeframe", "4h"}, {"limit", 2}, {"contractType", "usdm"}}));
  EXPECT_EQ(r["data"]["candles"].size(), 2u);
  EXPECT_EQ(r["data"]["candles"][0].dump(),
            R"({"timestamp":1000,"open":100.0,"high":110.0,"low":90.0,"close":105.0,"volume":10.0})");
  // Open comes from the first candle and close from the last: 115 - 100 = 15, which is 15 percent
  // of 100. The extremes span both candles, and the average volume is (10 + 30) / 2 = 20.
  EXPECT_EQ(r["data"]["summary"].dump(),
            R"({"periodStart":1000,"periodEnd":2000,"open":100.0,"close":115.0,"change":15.0,"changePercent":15.0,)"
            R"("highest":120.0,"lowest":90.0,"avgVolume":20.0})");

  // An opening price of 0 leaves nothing to divide by, so the percentage is null instead of
  // infinity.
  venues.binance->candles = {{1000, 0, 1, 0, 1, 1}};
  EXPECT_EQ(call(chart, {{"symbol", "NEW/USDT"}})["data"]["summary"]["changePercent"], nullptr);
}

TEST(MarketTools, HealthReportsEachExchangesRealState) {
  struct Case {
    const char* label;
    bool binanceUp, jupiterUp;
    const char* status;
    json up, down;
  };
  // Empty lists are written json::array() because empty braces would make a null, which does not
  // equal an empty array.
  for (const auto& c : {Case{"all connect", true, true, "healthy", {"binance", "jupiter"}, json::array()},
                        Case{"aggregator down", true, false, "degraded", {"binance"}, {"jupiter"}},
                        Case{"none", false, false, "unhealthy", json::array(), {"binance", "jupiter"}}}) {
    SCOPED_TRACE(c.label);
    testing::Venues venues;
    // Both fakes start disconnected, so the tool has to try connecting; a connectError makes that
    // attempt fail.
    venues.binance->connected = false;
    venues.jupiter->connected = false;
    if (!c.binanceUp) venues.binance->connectError = base::Error("refused");
    if (!c.jupiterUp) venues.jupiter->connectError = base::Error("refused");
    auto r = call(toolNamed(getMarketTools(venues.manager), "health_check"), json::object());
    // The tool call itself succeeds even when no exchange can be reached; the trouble shows in
    // status and unavailable.
    EXPECT_EQ(r["success"], true);
    EXPECT_EQ(r["data"]["status"], c.status);
    EXPECT_EQ(r["data"]["exchanges"], c.up);
    EXPECT_EQ(r["data"]["unavailable"], c.down);
    EXPECT_TRUE(r["data"]["timestamp"].is_number_integer());
  }
  testing::Venues venues;
  EXPECT_EQ(call(toolNamed(getMarketTools(venues.manager), "list_exchanges"), json::object()).dump(),
            R"({"success":true,"tool":"list_exchanges","data":{"exchanges":["binance","jupiter"]}})");
}

TEST(TrendingTools, RankTheActiveExchangesTickersWithTheirTitles) {
  testing::Venues venues;
  // Ticker i has price 1 + i and change i, so T14 leads the gainers with 15 and 14. Fifteen
  // tickers exceed the default limit, which cuts the count to 10.
  for (int i = 0; i < 15; ++i)
    venues.binance->marketTickers.push_back({fmt::format("T{}/USDT", i), 1.0 + i, double(i), 10, 2e6});
  auto tools = getTrendingTools(venues.manager);
  EXPECT_EQ(tools[0].parameters["properties"]["limit"]["maximum"], 50);
  auto r = call(toolNamed(tools, "get_top_gainers"), json::object());
  EXPECT_EQ(r["data"]["title"], "Top Gainers");
  EXPECT_EQ(r["data"]["count"], 10);
  EXPECT_EQ(r["data"]["items"][0].dump(),
            R"({"symbol":"T14/USDT","price":15.0,"change24h":14.0,"volume24h":2000000.0,"source":"exchange"})");
  EXPECT_EQ(call(toolNamed(tools, "get_top_losers"), {{"limit", 3}})["data"]["count"], 3);
  EXPECT_EQ(call(toolNamed(tools, "get_highest_volume"), json::object())["data"]["title"], "Highest Volume");

  // The tools were built before the switch, so this also proves that the active exchange is looked
  // up during the call.
  ASSERT_TRUE(support::run_for(venues.manager->setActiveExchange("jupiter"))->ok());
  EXPECT_EQ(call(toolNamed(tools, "get_top_gainers"), json::object()).dump(),
            R"({"success":false,"tool":"get_top_gainers","error":"Active exchange does not support market tickers"})");
}

// A portfolio service with fixed answers: the tools read it, the pricing is not under test here.
class FixedPortfolio : public exchange::PortfolioService {
 public:
  // The base gets null dependencies, which holds as long as the tools use just the two methods
  // overridden here.
  FixedPortfolio() : PortfolioService(nullptr, nullptr) {}
  boost::asio::awaitable<base::Result<exchange::SpotPortfolio>> getSpotPortfolio() override {
    if (failure) co_return base::fail(*failure);
    co_return spot;
  }
  boost::asio::awaitable<base::Result<exchange::PerpsPortfolio>> getPerpsPositions() override {
    if (failure) co_return base::fail(*failure);
    co_return perps;
  }
  exchange::SpotPortfolio spot;
  exchange::PerpsPortfolio perps;
  std::optional<base::Error> failure;
};

TEST(PortfolioTools, PresentThePricedPortfolioAndItsTotal) {
  auto ps = std::make_shared<FixedPortfolio>();
  ps->spot = {1500.5, {{"BTC", 0.02, 1340.5, "BSC", "binance", 1.5}, {"SOL", 1, 160, "SOL", "jupiter", std::nullopt}}};
  // The perps total and its position are followed by two more amounts, 800 and 40, which
  // get_perps_positions leaves out but the total value counts.
  ps->perps = {-12.5, {{"BTC/USDT:USDT [USDM]", "short", 0.5, 67000, 67025, -12.5, -0.04, 10, "binance"}}, 800, 40};
  auto tools = getPortfolioTools(ps);
  EXPECT_EQ(call(toolNamed(tools, "get_spot_portfolio"), json::object()).dump(),
            R"({"success":true,"tool":"get_spot_portfolio","data":{"totalUsd":1500.5,"assets":[)"
            R"({"symbol":"BTC","amount":0.02,"valueUsd":1340.5,"network":"BSC","exchange":"binance"},)"
            R"({"symbol":"SOL","amount":1.0,"valueUsd":160.0,"network":"SOL","exchange":"jupiter"}]}})");
  EXPECT_EQ(call(toolNamed(tools, "get_perps_positions"), json::object())["data"].dump(),
            R"({"totalPnl":-12.5,"positions":[{"symbol":"BTC/USDT:USDT [USDM]","side":"short","size":0.5,)"
            R"("entryPrice":67000.0,"markPrice":67025.0,"pnl":-12.5,"pnlPercent":-0.04,"leverage":10.0,)"
            R"("exchange":"binance"}]})");
  // The sum is 1500.5 + 800 + 40 = 2340.5; the unrealised -12.5 is not added on top.
  EXPECT_EQ(call(toolNamed(tools, "get_total_value"), json::object())["data"]["totalUsd"], 1500.5 + 800 + 40);
  ps->failure = base::Error("balances failed for all exchanges: binance: Error: Not connected");
  EXPECT_EQ(call(toolNamed(tools, "get_total_value"), json::object())["error"],
            "balances failed for all exchanges: binance: Error: Not connected");
}

}  // namespace
}  // namespace trading_tools
