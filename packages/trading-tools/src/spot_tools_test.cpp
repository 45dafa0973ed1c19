/*
 * Runs the tools with JSON arguments against fake venues, then checks both the JSON answer and the
 * calls that the venues recorded. A test first sets what a venue will return (order, failure,
 * markets, quote), then calls a tool by name, then reads calls or callsOf. Binance is the active
 * exchange until a test switches to the aggregator with setActiveExchange. Venues are built anew
 * in each test, so recorded calls and prepared results do not carry over. The last test covers the
 * swap tools in the same way.
 */
#include <gtest/gtest.h>

#include "trading_tools/testing_exchange.hpp"
#include "trading_tools/tool_sets.hpp"

namespace trading_tools {
namespace {

using nlohmann::json;
using testing::call;
using testing::toolNamed;

// A valid order without a price. The failure cases reuse it so that the guard or the ticker is
// what fails, not the arguments.
const json kBuy = {{"symbol", "BTC/USDT"}, {"side", "buy"}, {"amount", 0.001}};

// Comparing the dumped text also fixes the order of the keys, which a comparison of parsed objects
// might let pass.
TEST(SpotTools, MarketOrderTakesAFreshPriceAndPlacesOneOrder) {
  testing::Venues venues;
  venues.binance->order.id = "123";
  auto r = call(toolNamed(getBinanceTools(venues.manager), "place_market_order"), kBuy);
  EXPECT_EQ(r.dump(), R"({"success":true,"tool":"place_market_order","data":{"orderId":"123","symbol":"BTC/USDT",)"
                      R"("side":"buy","amount":0.001,"type":"market"}})");
  // Two calls in total: the price is read first, then a single order is sent, with no retry or
  // second read.
  ASSERT_EQ(venues.binance->calls.size(), 2u);
  EXPECT_EQ(venues.binance->calls[0].op, "fetchTicker");
  // The arguments carry no price, so 67123.456 can only have come from the ticker.
  EXPECT_EQ(
      venues.binance->callsOf("createOrder"),
      std::vector<json>{json(
          {{"symbol", "BTC/USDT"}, {"type", "market"}, {"side", "buy"}, {"amount", 0.001}, {"price", 67123.456}})});
  // A venue that returns no id still counts as a placed order; the id is then null and not an
  // empty string.
  venues.binance->order.id.clear();
  EXPECT_EQ(call(toolNamed(getBinanceTools(venues.manager), "place_market_order"), kBuy)["data"]["orderId"], nullptr);
}

TEST(SpotTools, NothingIsSentWhenTheGuardThePriceOrTheAmountFails) {
  struct Case {
    const char* label;
    bool jupiterActive;
    bool tickerFails;
    json args;
    const char* error;
  };
  // 1e308 * 10 exceeds the largest double and becomes infinity, which JSON still holds as a
  // number. It therefore passes a type check and has to be stopped by the finite check.
  const Case cases[] = {
      {"aggregator active", true, false, kBuy, "Error: Active exchange is 'jupiter'. Switch to binance first."},
      {"no ticker", false, true, kBuy, "Not connected"},
      {"infinite amount",
       false,
       false,
       {{"symbol", "BTC/USDT"}, {"side", "buy"}, {"amount", 1e308 * 10}},
       "amount must be a finite number greater than 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::Venues venues;
    if (c.jupiterActive) {
      ASSERT_TRUE(support::run_for(venues.manager->setActiveExchange("jupiter"))->ok());
    }
    // The failure makes the price read fail, and its message must reach the answer unchanged.
    if (c.tickerFails) venues.binance->failure = base::Error("Not connected");
    auto r = call(toolNamed(getBinanceTools(venues.manager), "place_market_order"), c.args);
    EXPECT_EQ(r["error"], c.error);
    // Both venues are checked, so an order sent to the wrong one would fail the test as well.
    EXPECT_TRUE(venues.binance->callsOf("createOrder").empty());
    EXPECT_TRUE(venues.jupiter->callsOf("createOrder").empty());
  }
}

TEST(SpotTools, EveryToolAnswersTheGuardMessageWhileTheAggregatorIsActive) {
  testing::Venues venues;
  ASSERT_TRUE(support::run_for(venues.manager->setActiveExchange("jupiter"))->ok());
  for (const auto& tool : getBinanceTools(venues.manager)) {
    SCOPED_TRACE(tool.name);
    // One argument object holds the required keys of every tool in the list, so a missing argument
    // cannot be the cause of the error.
    auto r = call(tool, {{"symbol", "BTC/USDT"}, {"side", "sell"}, {"amount", 1}, {"price", 2}, {"order_id", "1"}});
    EXPECT_EQ(r, ToolResponse({{"success", false},
                               {"tool", tool.name},
                               {"error", "Error: Active exchange is 'jupiter'. Switch to binance first."}}));
  }
  // The aggregator is where a call would go if the guard let it through, and even the reading
  // tools must not reach it.
  EXPECT_TRUE(venues.jupiter->calls.empty());
}

TEST(SpotTools, LimitOrderCancelAndCancelAll) {
  testing::Venues venues;
  auto tools = getBinanceTools(venues.manager);
  venues.binance->order.id = "9";
  auto limit = call(toolNamed(tools, "place_limit_order"),
                    {{"symbol", "ETH/USDT"}, {"side", "sell"}, {"amount", 2}, {"price", 4000.5}});
  // The amount goes in as the integer 2 and comes out as 2.0, because the tool handles quantities
  // as doubles.
  EXPECT_EQ(limit["data"].dump(),
            R"({"orderId":"9","symbol":"ETH/USDT","side":"sell","amount":2.0,"price":4000.5,"type":"limit"})");
  EXPECT_EQ(venues.binance->callsOf("createOrder").at(0)["price"], 4000.5);
  // A limit order brings its own price, so no ticker is read.
  EXPECT_TRUE(venues.binance->callsOf("fetchTicker").empty());

  // A cancellation that the venue turns down is still a successful answer, with false in its data.
  venues.binance->cancelled = false;
  EXPECT_EQ(call(toolNamed(tools, "cancel_order"), {{"order_id", "9"}, {"symbol", "ETH/USDT"}})["data"].dump(),
            R"({"orderId":"9","symbol":"ETH/USDT","cancelled":false})");
  venues.binance->cancelledCount = 3;
  EXPECT_EQ(call(toolNamed(tools, "cancel_all_orders"), {{"symbol", "ETH/USDT"}})["data"].dump(),
            R"({"symbol":"ETH/USDT","cancelledCount":3})");
}

// The total counts the 120 matches while the page stops at 50, so the last market shown is C49 at
// index 49 and hasMore is true.
TEST(SpotTools, MarketSearchShowsTheFirstFiftyOfAllMatches) {
  testing::Venues venues;
  for (int i = 0; i < 120; ++i) venues.binance->markets.push_back(fmt::format("C{}/USDT", i));
  auto search = toolNamed(getBinanceTools(venues.manager), "search_spot_markets");
  auto r = call(search, {{"filter", "usdt"}});
  EXPECT_EQ(r["data"]["total"], 120);
  EXPECT_EQ(r["data"]["displayed"], 50);
  EXPECT_EQ(r["data"]["hasMore"], true);
  EXPECT_EQ(r["data"]["markets"].size(), 50u);
  EXPECT_EQ(r["data"]["markets"][49], "C49/USDT");
  EXPECT_EQ(r["data"]["filter"], "usdt");
  EXPECT_EQ(venues.binance->callsOf("listSpotMarkets").at(0)["filter"], "usdt");
  // With three markets the page holds them all and hasMore turns false. Without an argument the
  // filter is reported as null.
  venues.binance->markets.resize(3);
  auto all = call(search, json::object());
  EXPECT_EQ(all["data"].dump(),
            R"({"total":3,"displayed":3,"hasMore":false,"markets":["C0/USDT","C1/USDT","C2/USDT"],"filter":null})");
}

TEST(SpotTools, OrderListsShowTheFilledPercentage) {
  testing::Venues venues;
  // Filled 0.25 of 0.5 gives 50 percent.
  exchange::ExchangeOrder half{"1", "BTC/USDT", "limit", "buy", 60000, 0.5, 0.25, "open", 1000, {}, {}, {}, {}, {}, {}};
  // An amount of 0 would make the percentage 0 / 0; the expected answer is 0.
  exchange::ExchangeOrder none{"2", "ETH/USDT", "limit", "sell", 4000, 0, 0, "canceled", 2000, {}, {}, {}, {}, {}, {}};
  venues.binance->orders = {half, none};
  auto tools = getBinanceTools(venues.manager);
  auto open = call(toolNamed(tools, "list_open_orders"), json::object());
  EXPECT_EQ(open["data"]["symbol"], nullptr);
  EXPECT_EQ(open["data"]["total"], 2);
  EXPECT_EQ(open["data"]["orders"][0].dump(),
            R"({"id":"1","symbol":"BTC/USDT","side":"buy","type":"limit","amount":0.5,"filled":0.25,)"
            R"("filledPercent":50.0,"price":60000.0,"timestamp":1000})");
  EXPECT_EQ(open["data"]["orders"][1]["filledPercent"], 0.0);

  auto history = call(toolNamed(tools, "list_spot_order_history"), {{"symbol", "BTC/USDT"}});
  EXPECT_EQ(history["data"]["orders"][1]["status"], "canceled");
  // Without a limit the venue receives null, not a default number.
  EXPECT_EQ(venues.binance->callsOf("fetchOrderHistory").at(0)["limit"], nullptr);
  call(toolNamed(tools, "list_spot_order_history"), {{"symbol", "BTC/USDT"}, {"limit", 5}});
  // Recorded calls accumulate, so the second history request is at index 1.
  EXPECT_EQ(venues.binance->callsOf("fetchOrderHistory").at(1)["limit"], 5);
}

TEST(SwapTools, PreviewShowsTheResolvedMintsAndSwapEchoesTheArguments) {
  testing::Venues venues;
  ASSERT_TRUE(support::run_for(venues.manager->setActiveExchange("jupiter"))->ok());
  auto tools = getJupiterTools(venues.manager);
  // Also fixes the order of the list: the preview tool comes first. 5000 basis points are 50
  // percent.
  EXPECT_EQ(tools[0].parameters["properties"]["slippageBps"]["maximum"], 5000);
  const std::string sol = "So11111111111111111111111111111111111111112";
  const std::string usdc = "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v";
  venues.jupiter->quote = {sol, usdc, 1.5, 240.25, 50, "req-1"};
  const json args = {{"inputMintOrSymbol", "SOL"}, {"outputMintOrSymbol", "USDC"}, {"amount", 1.5}};
  EXPECT_EQ(call(toolNamed(tools, "preview_swap_by_mint"), args)["data"].dump(), ToolData({{"inputMint", sol},
                                                                                           {"inputAmount", 1.5},
                                                                                           {"outputMint", usdc},
                                                                                           {"outputAmount", 240.25},
                                                                                           {"slippageBps", 50},
                                                                                           {"requestId", "req-1"}})
                                                                                     .dump());
  // Slippage that was not given is left out of the request, although the quote reports 50.
  EXPECT_FALSE(venues.jupiter->callsOf("getSwapQuoteByMint").at(0).contains("slippageBps"));

  venues.jupiter->order.id = "5sig";
  // The preview shows the resolved mints, while the swap repeats the symbols the caller used.
  EXPECT_EQ(call(toolNamed(tools, "swap_by_mint"), args)["data"].dump(),
            R"({"txId":"5sig","inputMint":"SOL","outputMint":"USDC","inputAmount":1.5})");
  EXPECT_EQ(venues.jupiter->callsOf("createSwapByMint").size(), 1u);

  // The tools were built while the aggregator was active. They still refuse after the switch,
  // because the guard runs on each call and not when the list is built.
  ASSERT_TRUE(support::run_for(venues.manager->setActiveExchange("binance"))->ok());
  EXPECT_EQ(call(toolNamed(tools, "swap_by_mint"), args)["error"],
            "Error: Active exchange is 'binance'. Switch to jupiter first.");
  // The count stays at 1, so the refused swap did not reach the venue.
  EXPECT_EQ(venues.jupiter->callsOf("createSwapByMint").size(), 1u);
}

}  // namespace
}  // namespace trading_tools
