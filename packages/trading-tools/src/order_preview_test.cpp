// The approval request of an order tool shows the order as the exchange client sends it: the real
// client against the fake exchange, the tools wrapped by the real gate, approved, and the order the
// venue received compared with what the user was shown.
#include "trading_tools/order_preview.hpp"

#include <algorithm>
#include <cctype>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include "deep_agent/service/trade_approval.hpp"
#include "exchange/manager.hpp"
#include "exchange/solana/jupiter_client.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_exchange.hpp"
#include "support/fake_jupiter.hpp"
#include "support/fake_solana_rpc.hpp"
#include "support/http_async.hpp"
#include "support/solana_tx.hpp"
#include "trading_tools/testing_binance.hpp"
#include "trading_tools/tool_sets.hpp"

namespace trading_tools {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using support::FakeExchange;
using Api = FakeExchange::Api;

// Builds one complete setup: fake exchange, real client behind a manager, and the spot and
// perpetual tools wrapped by the approval gate. A call runs a tool to its end, requests holds what
// the user would have seen, and sent reads back what the venue got. The wrapped tools keep a
// pointer to this object, so it must stay where it was built.
struct Rig {
  support::TestLoop loop;  // first: the client's kept connections belong to it
  FakeExchange fake;
  support::FakeClock clock;
  std::shared_ptr<exchange::ExchangeManager> manager;
  deep_agent::TradeApprovalGate gate{[](const std::string&) { return std::optional<std::string>(); }};
  deep_agent::ToolList tools;
  std::vector<json> requests;  // what the user was shown, in order

  // With connect false the client is there but not connected, which is how the last test gets
  // markets that cannot be read.
  explicit Rig(bool connect = true) {
    fake.setSpotBalance("USDT", 1'000'000, 0);
    fake.setSpotBalance("BTC", 10, 0);
    fake.setSpotBalance("ETH", 10, 0);
    manager = testing::fakeBinanceManager(loop, fake, clock, connect);
    // Both tool families go into one list behind one gate, so call can find a spot or a perpetual
    // tool by name alone.
    deep_agent::ToolList all = getBinanceTools(manager);
    for (auto& t : getPerpetualTools(manager)) all.push_back(std::move(t));
    // Every request is approved as soon as it is shown.
    tools = gate.wrapTools(std::move(all), [this](const std::string&, deep_agent::StreamEventJson event) {
      // The request is copied out of the event so that tests can inspect it after the call is
      // over.
      json request = event["request"];
      requests.push_back(request);
      // Posting defers the approval until this callback has returned, the way a real answer comes
      // after the request was shown. The id is captured by value because request is gone by then.
      boost::asio::post(loop.io(),
                        [this, id = request["approvalId"].get<std::string>()] { gate.resolveApproval(id, true); });
      return true;
    });
  }

  // Runs the named tool on the loop until its coroutine finishes. The answer is dumped and parsed
  // again into plain json, so comparisons with expected objects do not depend on key order.
  json call(const std::string& name, json args) {
    for (const auto& t : tools)
      if (t.name == name)
        return json::parse(
            loop.must_finish(t.contextHandler(std::move(args), {"thread", "turn-1", "call", nullptr})).dump());
    // A misspelt tool name in a table must not pass as a tool that did nothing, so it throws.
    throw std::runtime_error("no tool " + name);
  }

  // The parameters of each order the venue received, in order of arrival and as text, so that
  // "0.025" is checked as written. Only POSTs to the order path of the chosen API count; market
  // and position reads are left out.
  std::vector<std::map<std::string, std::string>> sent(Api api) const {
    std::vector<std::map<std::string, std::string>> out;
    const char* path = api == Api::Spot ? "/api/v3/order" : api == Api::UsdM ? "/fapi/v1/order" : "/dapi/v1/order";
    for (const auto& r : fake.requestsTo("POST", path)) out.push_back(FakeExchange::paramsOf(r));
    return out;
  }
};

// Matches a whole risk line, not a part of it, so the wording and both numbers in it are fixed by
// the test.
bool hasRisk(const json& request, const std::string& text) {
  for (const auto& r : request["risks"])
    if (r.get<std::string>() == text) return true;
  return false;
}

// Spot BTC/USDT: step 0.00001, tick 0.01. USD-M BTCUSDT: step and minimum 0.001, tick 0.1.
TEST(OrderPreview, TheApprovedRequestShowsTheAmountAndPriceTheVenueReceives) {
  // One order with the values expected on both sides: quantity and price serve for the request (as
  // numbers) and for the venue (as text), so the two cannot drift apart unnoticed.
  struct Case {
    const char* name;
    const char* tool;
    json args;
    Api api;
    const char* quantity;            // as sent, and as the request shows it
    const char* price;               // as sent; empty when the order has none
    std::vector<std::string> risks;  // rounding lines the request must carry
    // Params each order sent must carry, in the order sent; empty: one order, checked as above.
    std::vector<std::map<std::string, std::string>> orders = {};
    bool longPosition = false;  // a 0.5 BTCUSDT long the protective orders act on
  };
  // Amounts are cut down to the step: 0.000019 becomes 0.00001, not 0.00002, and 0.0257 becomes
  // 0.025. Prices go to the nearest tick instead: 67123.456 becomes 67123.46 and 59000.06 becomes
  // 59000.1, but 68000.04 becomes 68000. The protective rows give no amount, so their quantity of
  // 0.5 is the size of the open position. The row with an attached stop-loss expects three orders,
  // the entry first.
  const std::vector<Case> cases = {
      {"spot market, on the step",
       "place_market_order",
       {{"symbol", "BTC/USDT"}, {"side", "buy"}, {"amount", 0.00123}},
       Api::Spot,
       "0.00123",
       "",
       {}},
      {"spot market, between steps",
       "place_market_order",
       {{"symbol", "BTC/USDT"}, {"side", "buy"}, {"amount", 0.000019}},
       Api::Spot,
       "0.00001",
       "",
       {"Amount rounded to the market's step: 0.00001 (asked 0.000019)"}},
      {"spot limit, price between ticks",
       "place_limit_order",
       {{"symbol", "BTC/USDT"}, {"side", "sell"}, {"amount", 0.5}, {"price", 67123.456}},
       Api::Spot,
       "0.5",
       "67123.46",
       {"Price rounded to the market's tick: 67123.46 (asked 67123.456)"}},
      {"perpetual market, between steps",
       "place_perp_market_order",
       {{"symbol", "BTC/USDT:USDT"}, {"side", "buy"}, {"amount", 0.0019}, {"contract_type", "usdm"}},
       Api::UsdM,
       "0.001",
       "",
       {"Amount rounded to the market's step: 0.001 (asked 0.0019)"}},
      {"perpetual limit, both rounded",
       "place_perp_limit_order",
       {{"symbol", "BTC/USDT:USDT"},
        {"side", "sell"},
        {"amount", 0.0257},
        {"price", 68000.04},
        {"contract_type", "usdm"}},
       Api::UsdM,
       "0.025",
       "68000",
       {"Amount rounded to the market's step: 0.025 (asked 0.0257)",
        "Price rounded to the market's tick: 68000 (asked 68000.04)"}},
      {"perpetual market, attached stop-loss between ticks",
       "place_perp_market_order",
       {{"symbol", "BTC/USDT:USDT"},
        {"side", "buy"},
        {"amount", 0.01},
        {"contract_type", "usdm"},
        {"stop_loss_config", {{"trigger_price", 59000.06}, {"limit_price", 58999.94}}},
        {"take_profit", 70000}},
       Api::UsdM,
       "0.01",
       "",
       {"Also places a stop-loss triggered at 59000.1 (asked 59000.06) (limit 58999.9 (asked 58999.94))",
        "Also places a take-profit triggered at 70000 (market)"},
       {{{"type", "MARKET"}},
        {{"type", "STOP"}, {"stopPrice", "59000.1"}, {"price", "58999.9"}},
        {{"type", "TAKE_PROFIT_MARKET"}, {"stopPrice", "70000"}}}},
      {"stop-loss on a position, trigger between ticks",
       "add_stop_loss_to_position",
       {{"symbol", "BTC/USDT:USDT"}, {"trigger_price", 60000.04}, {"contract_type", "usdm"}},
       Api::UsdM,
       "0.5",
       "",
       {"Triggers at 60000 (asked 60000.04)"},
       {{{"type", "STOP_MARKET"}, {"stopPrice", "60000"}}},
       true},
      {"take-profit on a position, trigger and limit between ticks",
       "add_take_profit_to_position",
       {{"symbol", "BTC/USDT:USDT"}, {"trigger_price", 70000.06}, {"limit_price", 70000.14}, {"contract_type", "usdm"}},
       Api::UsdM,
       "0.5",
       "70000.1",
       {"Triggers at 70000.1 (asked 70000.06)", "Price rounded to the market's tick: 70000.1 (asked 70000.14)"},
       {{{"type", "TAKE_PROFIT"}, {"stopPrice", "70000.1"}}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each row keeps requests, orders and positions of one row out of the counts of
    // the next.
    Rig rig;
    // The tools that protect a position need one to act on, and it must exist before the call.
    if (c.longPosition) {
      FakeExchange::Position longPos;
      longPos.amount = 0.5;
      longPos.entryPrice = 66000;
      longPos.markPrice = 67000;
      rig.fake.setPosition(Api::UsdM, "BTCUSDT", longPos);
    }
    json result = rig.call(c.tool, c.args);
    EXPECT_EQ(result["success"], true) << result.dump();
    // Fatal, because the next line reads the first request. More than one would mean the user was
    // asked twice for one call.
    ASSERT_EQ(rig.requests.size(), 1u);
    const json& request = rig.requests[0];
    EXPECT_DOUBLE_EQ(request["amount"].get<double>(), std::stod(c.quantity));
    // Tests the first character: an empty string means the order has no price, and then the
    // request must not show one either.
    if (*c.price) {
      EXPECT_DOUBLE_EQ(request["price"].get<double>(), std::stod(c.price));
    } else {
      EXPECT_FALSE(request.contains("price"));
    }
    for (const auto& r : c.risks) EXPECT_TRUE(hasRisk(request, r)) << r << " in " << request["risks"].dump();
    // Other risk lines are allowed here; only a line that speaks of rounding would be wrong for an
    // order that was already on step and tick.
    if (c.risks.empty()) {
      for (const auto& r : request["risks"]) EXPECT_EQ(r.get<std::string>().find("rounded"), std::string::npos);
    }

    auto sent = rig.sent(c.api);
    // An empty orders list still means one order was sent, hence the minimum of 1. The check is
    // fatal because the lines below index into sent.
    ASSERT_EQ(sent.size(), std::max<size_t>(1, c.orders.size()));
    EXPECT_EQ(sent[0]["quantity"], c.quantity);
    if (*c.price) {
      EXPECT_EQ(sent[0]["price"], c.price);
    }
    // Only the listed parameters are compared, so others may be present. A listed one that was not
    // sent reads as an empty string and fails.
    for (size_t i = 0; i < c.orders.size(); ++i)
      for (const auto& [key, value] : c.orders[i]) EXPECT_EQ(sent[i][key], value) << "order " << i << " " << key;
  }
}

// Spot ETH/BTC: step and minimum 0.0001. USD-M BTCUSDT: 0.001.
TEST(OrderPreview, AnAmountBelowOneStepIsRefusedBeforeTheUserIsAsked) {
  // Each row is an order that rounds down to nothing, with the full error text the model must get.
  struct Case {
    const char* tool;
    json args;
    const char* error;
  };
  // 0.00005 is half of the ETH/BTC step and 0.0004 is less than half of the BTCUSDT one. The
  // messages print the asked amount in plain decimals, not as 5e-05.
  const std::vector<Case> cases = {
      {"place_market_order",
       {{"symbol", "ETH/BTC"}, {"side", "buy"}, {"amount", 0.00005}},
       "order amount 0.00005 for ETH/BTC is below the market's minimum of 0.0001 (step 0.00010000)"},
      {"place_perp_limit_order",
       {{"symbol", "BTC/USDT:USDT"}, {"side", "buy"}, {"amount", 0.0004}, {"price", 60000}, {"contract_type", "usdm"}},
       "order amount 0.0004 for BTC/USDT:USDT is below the market's minimum of 0.001 (step 0.001)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    Rig rig;
    json result = rig.call(c.tool, c.args);
    EXPECT_EQ(result, json({{"success", false}, {"tool", c.tool}, {"error", c.error}}));
    // The refusal comes out of the preview, so no approval request was made and neither API
    // received an order.
    EXPECT_TRUE(rig.requests.empty());
    EXPECT_TRUE(rig.sent(Api::Spot).empty());
    EXPECT_TRUE(rig.sent(Api::UsdM).empty());
  }
}

TEST(OrderPreview, ReducingAPositionShowsTheRoundedSizeThatIsSent) {
  Rig rig;
  FakeExchange::Position longPos;
  // A positive amount is a long position, so reducing it must sell.
  longPos.amount = 0.5;
  longPos.entryPrice = 66000;
  longPos.markPrice = 67000;
  rig.fake.setPosition(Api::UsdM, "BTCUSDT", longPos);
  json result =
      rig.call("reduce_perp_position", {{"symbol", "BTC/USDT:USDT"}, {"amount", 0.1234}, {"contract_type", "usdm"}});
  EXPECT_EQ(result["success"], true) << result.dump();
  ASSERT_EQ(rig.requests.size(), 1u);
  // The tool takes no side argument; the side shown is derived from the position that is held.
  EXPECT_EQ(rig.requests[0]["side"], "sell");
  // 0.1234 lies between two steps of 0.001 and is cut to 0.123, which the request shows as the
  // amount and the venue gets as text.
  EXPECT_DOUBLE_EQ(rig.requests[0]["amount"].get<double>(), 0.123);
  EXPECT_TRUE(hasRisk(rig.requests[0], "Amount rounded to the market's step: 0.123 (asked 0.1234)"));
  auto sent = rig.sent(Api::UsdM);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["quantity"], "0.123");
}

// Every order tool, approved: the order the venue receives is the one the request showed, in its
// units (spot in the base asset, USD-M in the base asset, COIN-M in contracts), with its side, and
// with the hedge-mode side and reduce-only flag the request's lines name.
// COIN-M BTCUSD_PERP: contracts of 100 USD, step and minimum 1, tick 0.1.
TEST(OrderPreview, EachApprovedOrderReachesTheVenueAsTheRequestShowedIt) {
  using Params = std::map<std::string, std::string>;
  // A position put into the fake before the call. The sign of the amount tells long (0.4) from
  // short (-0.3); positionSide is "BOTH" in the one-way rows, and "LONG" or "SHORT" in hedge mode.
  struct Held {
    Api api;
    const char* id;
    const char* positionSide;
    double amount;
  };
  // Describes one approved call from both ends: fields of the request the user saw, and parameters
  // of the orders that followed. Fields left out of a row are not checked.
  struct Case {
    const char* name;
    const char* tool;
    json args;
    json request;  // fields the request must hold; a "price" of null: none
    Api api;
    // Each order sent, in order: params it must carry, "-" for one it must not carry.
    std::vector<Params> orders;
    std::vector<std::string> risks = {};
    std::vector<Held> positions = {};
    bool hedge = false;
  };
  // The rows differ mainly in how an order is tied to a position. In one-way mode the closing
  // orders carry reduceOnly "true"; in hedge mode they carry positionSide and no reduceOnly at
  // all. Closing a long sells and closing a short buys, also for the attached stop-loss and
  // take-profit, which take the entry's quantity. COIN-M amounts count contracts, so 3.7 is cut to
  // 3, and closing without an amount uses the whole position of 4.
  const std::vector<Case> cases = {
      {"spot market buy, base amount",
       "place_market_order",
       {{"symbol", "BTC/USDT"}, {"side", "buy"}, {"amount", 0.25}},
       {{"side", "buy"}, {"amount", 0.25}, {"symbol", "BTC/USDT"}, {"orderType", "market"}, {"price", nullptr}},
       Api::Spot,
       {{{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"type", "MARKET"}, {"quantity", "0.25"}, {"quoteOrderQty", "-"}}}},
      {"spot market sell",
       "place_market_order",
       {{"symbol", "ETH/USDT"}, {"side", "sell"}, {"amount", 1.5}},
       {{"side", "sell"}, {"amount", 1.5}, {"symbol", "ETH/USDT"}, {"orderType", "market"}},
       Api::Spot,
       {{{"symbol", "ETHUSDT"}, {"side", "SELL"}, {"type", "MARKET"}, {"quantity", "1.5"}, {"quoteOrderQty", "-"}}}},
      {"spot limit buy",
       "place_limit_order",
       {{"symbol", "BTC/USDT"}, {"side", "buy"}, {"amount", 0.1}, {"price", 60000}},
       {{"side", "buy"}, {"amount", 0.1}, {"orderType", "limit"}, {"price", 60000}},
       Api::Spot,
       {{{"side", "BUY"}, {"type", "LIMIT"}, {"quantity", "0.1"}, {"price", "60000"}, {"timeInForce", "GTC"}}}},
      {"usdm market buy with attached stop-loss and take-profit",
       "place_perp_market_order",
       {{"symbol", "BTC/USDT:USDT"},
        {"side", "buy"},
        {"amount", 0.02},
        {"contract_type", "usdm"},
        {"stop_loss", 60000},
        {"take_profit", 75000}},
       {{"side", "buy"}, {"amount", 0.02}, {"orderType", "market"}, {"contractType", "perpetual"}},
       Api::UsdM,
       {{{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"type", "MARKET"}, {"quantity", "0.02"}, {"reduceOnly", "-"}},
        {{"side", "SELL"},
         {"type", "STOP_MARKET"},
         {"quantity", "0.02"},
         {"stopPrice", "60000"},
         {"reduceOnly", "true"}},
        {{"side", "SELL"},
         {"type", "TAKE_PROFIT_MARKET"},
         {"quantity", "0.02"},
         {"stopPrice", "75000"},
         {"reduceOnly", "true"}}},
       {"Also places a stop-loss triggered at 60000 (market)",
        "Also places a take-profit triggered at 75000 (market)"}},
      {"usdm reduce-only market sell, one-way",
       "place_perp_market_order",
       {{"symbol", "BTC/USDT:USDT"},
        {"side", "sell"},
        {"amount", 0.2},
        {"contract_type", "usdm"},
        {"reduce_only", true}},
       {{"side", "sell"}, {"amount", 0.2}},
       Api::UsdM,
       {{{"side", "SELL"}, {"quantity", "0.2"}, {"reduceOnly", "true"}, {"positionSide", "-"}}},
       {"Reduce-only: only reduces the open position"},
       {{Api::UsdM, "BTCUSDT", "BOTH", 0.5}}},
      {"usdm limit sell opening a short in hedge mode",
       "place_perp_limit_order",
       {{"symbol", "BTC/USDT:USDT"},
        {"side", "sell"},
        {"amount", 0.3},
        {"price", 70000},
        {"contract_type", "usdm"},
        {"position_side", "short"}},
       {{"side", "sell"}, {"amount", 0.3}, {"orderType", "limit"}, {"price", 70000}},
       Api::UsdM,
       {{{"side", "SELL"}, {"type", "LIMIT"}, {"quantity", "0.3"}, {"price", "70000"}, {"positionSide", "SHORT"}}},
       {"Acts on the short position (hedge mode)"},
       {},
       true},
      {"usdm reduce-only buy of the short in hedge mode",
       "place_perp_market_order",
       {{"symbol", "BTC/USDT:USDT"},
        {"side", "buy"},
        {"amount", 0.1},
        {"contract_type", "usdm"},
        {"reduce_only", true},
        {"position_side", "short"}},
       {{"side", "buy"}, {"amount", 0.1}},
       Api::UsdM,
       {{{"side", "BUY"}, {"quantity", "0.1"}, {"positionSide", "SHORT"}, {"reduceOnly", "-"}}},
       {"Reduce-only: only reduces the open position", "Acts on the short position (hedge mode)"},
       {{Api::UsdM, "BTCUSDT", "LONG", 0.4}, {Api::UsdM, "BTCUSDT", "SHORT", -0.3}},
       true},
      {"coinm market buy of 2 contracts",
       "place_perp_market_order",
       {{"symbol", "BTC/USD:BTC"}, {"side", "buy"}, {"amount", 2}, {"contract_type", "coinm"}},
       {{"side", "buy"}, {"amount", 2}, {"symbol", "BTC/USD:BTC"}},
       Api::CoinM,
       {{{"symbol", "BTCUSD_PERP"}, {"side", "BUY"}, {"type", "MARKET"}, {"quantity", "2"}}}},
      {"coinm limit sell between whole contracts",
       "place_perp_limit_order",
       {{"symbol", "BTC/USD:BTC"}, {"side", "sell"}, {"amount", 3.7}, {"price", 69000.04}, {"contract_type", "coinm"}},
       {{"side", "sell"}, {"amount", 3}, {"price", 69000}},
       Api::CoinM,
       {{{"side", "SELL"}, {"type", "LIMIT"}, {"quantity", "3"}, {"price", "69000"}}},
       {"Amount rounded to the market's step: 3 (asked 3.7)"}},
      {"coinm close of a long",
       "close_perp_position",
       {{"symbol", "BTC/USD:BTC"}, {"contract_type", "coinm"}},
       {{"side", "sell"}, {"amount", 4}, {"orderType", "market"}},
       Api::CoinM,
       {{{"symbol", "BTCUSD_PERP"}, {"side", "SELL"}, {"type", "MARKET"}, {"quantity", "4"}, {"reduceOnly", "true"}}},
       {"This will close the entire position at market price"},
       {{Api::CoinM, "BTCUSD_PERP", "BOTH", 4}}},
      {"coinm reduce of a short",
       "reduce_perp_position",
       {{"symbol", "BTC/USD:BTC"}, {"amount", 2}, {"contract_type", "coinm"}},
       {{"side", "buy"}, {"amount", 2}},
       Api::CoinM,
       {{{"side", "BUY"}, {"type", "MARKET"}, {"quantity", "2"}, {"reduceOnly", "true"}}},
       {},
       {{Api::CoinM, "BTCUSD_PERP", "BOTH", -5}}},
      {"coinm stop-loss for the whole long",
       "add_stop_loss_to_position",
       {{"symbol", "BTC/USD:BTC"}, {"contract_type", "coinm"}, {"trigger_price", 61000}},
       {{"side", "sell"}, {"amount", 4}, {"orderType", "market"}, {"price", nullptr}},
       Api::CoinM,
       {{{"side", "SELL"}, {"type", "STOP_MARKET"}, {"quantity", "4"}, {"stopPrice", "61000"}, {"price", "-"}}},
       {"Triggers at 61000"},
       {{Api::CoinM, "BTCUSD_PERP", "BOTH", 4}}},
      {"usdm take-profit with a limit for part of a hedge-mode short",
       "add_take_profit_to_position",
       {{"symbol", "BTC/USDT:USDT"},
        {"contract_type", "usdm"},
        {"trigger_price", 62000},
        {"limit_price", 61900},
        {"amount", 0.1},
        {"position_side", "short"}},
       {{"side", "buy"}, {"amount", 0.1}, {"orderType", "limit"}, {"price", 61900}},
       Api::UsdM,
       {{{"side", "BUY"},
         {"type", "TAKE_PROFIT"},
         {"quantity", "0.1"},
         {"price", "61900"},
         {"stopPrice", "62000"},
         {"positionSide", "SHORT"},
         {"reduceOnly", "-"}}},
       {"Triggers at 62000"},
       {{Api::UsdM, "BTCUSDT", "LONG", 0.4}, {Api::UsdM, "BTCUSDT", "SHORT", -0.3}},
       true},
      {"usdm close of the long in hedge mode",
       "close_perp_position",
       {{"symbol", "BTC/USDT:USDT"}, {"contract_type", "usdm"}, {"position_side", "long"}},
       {{"side", "sell"}, {"amount", 0.4}},
       Api::UsdM,
       {{{"side", "SELL"}, {"quantity", "0.4"}, {"positionSide", "LONG"}, {"reduceOnly", "-"}}},
       {},
       {{Api::UsdM, "BTCUSDT", "LONG", 0.4}, {Api::UsdM, "BTCUSDT", "SHORT", -0.3}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // Set on both perpetual APIs, so a row does not have to match the mode to its own API. It has
    // to happen before the call, since the orders depend on it.
    rig.fake.setHedgeMode(Api::UsdM, c.hedge);
    rig.fake.setHedgeMode(Api::CoinM, c.hedge);
    for (const auto& h : c.positions) {
      FakeExchange::Position p;
      p.positionSide = h.positionSide;
      p.amount = h.amount;
      // The entry and mark prices are equal, so the position carries no profit or loss; the rows
      // only care about its side and size.
      p.entryPrice = p.markPrice = 67000;
      rig.fake.setPosition(h.api, h.id, p);
    }
    json result = rig.call(c.tool, c.args);
    EXPECT_EQ(result["success"], true) << result.dump();
    ASSERT_EQ(rig.requests.size(), 1u);
    const json& request = rig.requests[0];
    // Compares by kind of value. Null means the key must be missing. Numbers are compared as
    // doubles, so 60000 in the table matches 60000.0 in the request, and a missing one reads as
    // -1, which no row expects. Everything else must be equal, and a missing key reads as null and
    // fails.
    for (const auto& [key, value] : c.request.items()) {
      if (value.is_null()) {
        EXPECT_FALSE(request.contains(key)) << key << " in " << request.dump();
      } else if (value.is_number()) {
        EXPECT_DOUBLE_EQ(request.value(key, json(-1)).get<double>(), value.get<double>()) << key;
      } else {
        EXPECT_EQ(request.value(key, json()), value) << key;
      }
    }
    for (const auto& r : c.risks) EXPECT_TRUE(hasRisk(request, r)) << r << " in " << request["risks"].dump();
    // Worked out from the row's own risk lines: a row that expects a rounding line is excused from
    // the check that none is shown.
    bool rounded = std::any_of(c.risks.begin(), c.risks.end(),
                               [](const std::string& r) { return r.find("rounded") != std::string::npos; });
    if (!rounded) {
      for (const auto& r : request["risks"]) EXPECT_EQ(r.get<std::string>().find("rounded"), std::string::npos) << r;
    }

    auto sent = rig.sent(c.api);
    // The number of orders must match exactly, so an unexpected extra order fails the row, and the
    // loop below can index safely by position.
    ASSERT_EQ(sent.size(), c.orders.size());
    for (size_t i = 0; i < c.orders.size(); ++i) {
      for (const auto& [key, value] : c.orders[i]) {
        // The dash is looked up with count, which does not add the key as the index operator
        // would. That matters for "price", whose absence is checked again further down.
        if (value == "-") {
          EXPECT_FALSE(sent[i].count(key)) << "order " << i << " sent " << key << "=" << sent[i][key];
        } else {
          EXPECT_EQ(sent[i][key], value) << "order " << i << " " << key;
        }
      }
    }
    // The order the request describes is the first one sent: its side, size and price.
    auto& first = sent[0];
    // The request says "sell" where the venue's parameter says "SELL", so the side is put in
    // capitals before comparing.
    std::string side = request["side"];
    // The unsigned char parameter is needed because toupper is undefined for negative values of
    // char.
    std::transform(side.begin(), side.end(), side.begin(), [](unsigned char ch) { return std::toupper(ch); });
    EXPECT_EQ(first["side"], side);
    // Compared as numbers, since the venue's parameter is text and the request holds a JSON
    // number.
    EXPECT_DOUBLE_EQ(std::stod(first["quantity"]), request["amount"].get<double>());
    // A market order must have no price on either side. A stop-loss at market has only its
    // stopPrice, so it belongs to the second branch.
    if (request.contains("price")) {
      EXPECT_DOUBLE_EQ(std::stod(first["price"]), request["price"].get<double>());
    } else {
      EXPECT_FALSE(first.count("price"));
    }
  }
}

// In hedge mode the venue takes no reduce-only flag: the position side alone says what an order
// does, and a buy on the long side adds to the long. A reduce-only order whose side would add to
// the position it names is not sent, whatever the user approved.
TEST(OrderPreview, AReduceOnlyOrderThatWouldAddToItsHedgeModePositionIsNotSent) {
  // Each row pairs an order side with the position side it would enlarge, which are the two
  // pairings that reduce-only must exclude.
  struct Case {
    const char* side;
    const char* positionSide;
    const char* error;
  };
  const Case cases[] = {
      {"buy", "long", "A reduce-only buy cannot reduce the long position: in hedge mode it would add to it"},
      {"sell", "short", "A reduce-only sell cannot reduce the short position: in hedge mode it would add to it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.side);
    Rig rig;
    rig.fake.setHedgeMode(Api::UsdM, true);
    // Both positions are open, so the position each row names does exist and is larger than the
    // 0.1 asked. The error can therefore come only from the order's side.
    for (auto [side, amount] : {std::pair{"LONG", 0.4}, std::pair{"SHORT", -0.3}}) {
      FakeExchange::Position p;
      p.positionSide = side;
      p.amount = amount;
      p.entryPrice = p.markPrice = 67000;
      rig.fake.setPosition(Api::UsdM, "BTCUSDT", p);
    }
    json result = rig.call("place_perp_market_order", {{"symbol", "BTC/USDT:USDT"},
                                                       {"side", c.side},
                                                       {"amount", 0.1},
                                                       {"contract_type", "usdm"},
                                                       {"reduce_only", true},
                                                       {"position_side", c.positionSide}});
    // Comparing the whole object also makes sure that the answer holds no order data next to the
    // error.
    EXPECT_EQ(result, json({{"success", false}, {"tool", "place_perp_market_order"}, {"error", c.error}}));
    // The request was shown and approved, unlike in the tests where the preview refuses. The order
    // is stopped after the approval, before it reaches the venue.
    EXPECT_EQ(rig.requests.size(), 1u);
    EXPECT_TRUE(rig.sent(Api::UsdM).empty());
  }
}

// The swap tools on the real aggregator client against the fake aggregator and Solana endpoint,
// wrapped by the real gate; every request is approved as soon as it is shown.
struct SwapRig {
  // Comes first, as in Rig, so it is destroyed after the members that use it.
  support::TestLoop loop;
  support::FakeJupiter jupiter;
  support::FakeSolanaRpc rpc;
  support::FakeClock clock;
  // Belongs to this rig, so token data cached in one case cannot answer for another, such as a
  // mint that has 9 decimals in one row and 6 in the next. The client is given a plain pointer to
  // it; being declared before the manager, it is destroyed later.
  exchange::solana::TokenCaches caches;
  std::shared_ptr<exchange::ExchangeManager> manager;
  deep_agent::TradeApprovalGate gate{[](const std::string&) { return std::optional<std::string>(); }};
  deep_agent::ToolList tools;
  std::vector<json> requests;

  SwapRig() {
    // RFC 8032 test 1: the wallet's seed and its public key.
    const std::string pub = support::fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    support::Key32 wallet;
    std::copy(pub.begin(), pub.end(), wallet.begin());
    // The fake is told the public key that belongs to the private key given to the client below.
    // The two must stay a pair, or the signatures would not fit the wallet.
    jupiter.setWallet(wallet);
    jupiter.setPrice(exchange::solana::kSolMint, {{"usdPrice", 150.0}});
    exchange::solana::JupiterClientOptions o;
    // Both aggregator addresses and the RPC address lead to the local fakes, so no swap in these
    // tests touches a real network.
    o.endpoints.baseUrl = jupiter.url();
    o.endpoints.tokensBaseUrl = jupiter.tokensUrl();
    o.endpoints.apiKey = "jup-key";
    o.endpoints.timeout = 5s;
    o.rpcUrl = rpc.url();
    o.privateKey = "9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f";
    o.clock = clock.clock();
    o.caches = &caches;
    auto client = std::make_shared<exchange::solana::JupiterClient>(o);
    manager = std::make_shared<exchange::ExchangeManager>(std::vector<exchange::ExchangeClientPtr>{client});
    // The manager holds a single client, but it still has to be made the active one. This runs on
    // the loop to its end, so the rig is ready once constructed.
    auto active = loop.must_finish(manager->setActiveExchange("jupiter"));
    // A constructor cannot use the fatal ASSERT macros, which need to return from a void function.
    EXPECT_TRUE(active.ok()) << active.error().message();
    tools = gate.wrapTools(getJupiterTools(manager), [this](const std::string&, deep_agent::StreamEventJson event) {
      json request = event["request"];
      requests.push_back(request);
      boost::asio::post(loop.io(),
                        [this, id = request["approvalId"].get<std::string>()] { gate.resolveApproval(id, true); });
      return true;
    });
  }

  // Always runs swap_by_mint, with the same round trip through text as in Rig, and throws if the
  // wrapped list does not hold it.
  json call(json args) {
    for (const auto& t : tools)
      if (t.name == "swap_by_mint")
        return json::parse(
            loop.must_finish(t.contextHandler(std::move(args), {"thread", "turn-1", "call", nullptr})).dump());
    throw std::runtime_error("no swap tool");
  }

  // Picks the aggregator's requests for one path, in order of arrival. Requests to the Solana
  // endpoint go to the other fake and do not show up here.
  std::vector<support::HttpRequestRecord> to(const std::string& path) {
    std::vector<support::HttpRequestRecord> out;
    for (auto& r : jupiter.api().requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
};

// A swap spends an exact amount of its input: the request sells that amount of the input token,
// and the order asks the aggregator for it in the input's atomic units, by the input's decimals
// (known tokens from the table, any other mint from its account on the chain).
TEST(OrderPreview, AnApprovedSwapSpendsTheShownAmountInAtomicUnitsOfItsInput) {
  const std::string sol = exchange::solana::kSolMint;
  const std::string usdc = "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v";
  const std::string bonk = "DezXAZ8z7PnrnRJjz3wXBoRgixCa6xjnB7YaB1pPB263";
  const std::string jup = "JUPyiwrYJFskUPiHa7hkeR8VUtAeFoSYbKedZNsDvCN";
  const std::string other = "9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin";  // no known token
  // The amount appears three times on purpose: as asked, as shown to the user, and as the whole
  // number of atomic units in the order. The last is text, so it is compared without
  // floating-point error.
  struct Case {
    const char* name;
    std::string input, output;
    double amount;
    int chainDecimals;  // the mint account's, for a mint outside the known tokens
    double shown;       // the request's amount
    std::string atomic;
    std::vector<std::string> risks;
  };
  // Atomic units are the amount times ten to the power of the decimals: 1.5 SOL with 9 decimals is
  // 1500000000. The result is rounded to the nearest unit, not cut down like an exchange step:
  // 1.2345678 USDC is 1234567.8 units, so 1234568 are sent and 1.234568 is shown, and 2.5 of a
  // token without decimals becomes 3. The names in the risk lines are repeated as the caller wrote
  // them, so "bonk" stays in small letters.
  const std::vector<Case> cases = {
      {"SOL, 9 decimals", "SOL", "USDC", 1.5, 0, 1.5, "1500000000", {"Sells 1.5 SOL for USDC"}},
      {"USDC, 6 decimals", "USDC", "SOL", 10, 0, 10, "10000000", {"Sells 10 USDC for SOL"}},
      {"BONK, 5 decimals", "bonk", "SOL", 12345.6789, 0, 12345.6789, "1234567890", {"Sells 12345.6789 bonk for SOL"}},
      {"a known token by its mint", jup, "USDC", 2.5, 0, 2.5, "2500000", {"Sells 2.5 " + jup + " for USDC"}},
      {"a mint of 9 decimals read from the chain",
       other,
       "SOL",
       0.75,
       9,
       0.75,
       "750000000",
       {"Sells 0.75 " + other + " for SOL"}},
      {"a mint of 6 decimals read from the chain",
       other,
       "SOL",
       0.75,
       6,
       0.75,
       "750000",
       {"Sells 0.75 " + other + " for SOL"}},
      {"finer than the input's decimals",
       "USDC",
       "SOL",
       1.2345678,
       0,
       1.234568,
       "1234568",
       {"Sells 1.234568 USDC for SOL", "Amount rounded to the token's decimals: 1.234568 (asked 1.2345678)"}},
      {"a mint of no decimals read from the chain",
       other,
       "USDC",
       2.5,
       0,
       3,
       "3",
       {"Sells 3 " + other + " for USDC", "Amount rounded to the token's decimals: 3 (asked 2.5)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SwapRig rig;
    // Set in each row for simplicity; it has an effect only where the unknown mint is the input.
    rig.rpc.setMint(other, c.chainDecimals);
    json result = rig.call({{"inputMintOrSymbol", c.input}, {"outputMintOrSymbol", c.output}, {"amount", c.amount}});
    EXPECT_EQ(result["success"], true) << result.dump();
    ASSERT_EQ(rig.requests.size(), 1u);
    const json& request = rig.requests[0];
    EXPECT_EQ(request["exchange"], "jupiter");
    EXPECT_EQ(request["symbol"], c.input + "/" + c.output);
    EXPECT_EQ(request["side"], "sell");
    EXPECT_DOUBLE_EQ(request["amount"].get<double>(), c.shown);
    EXPECT_FALSE(request.contains("price"));
    // Compares the complete list, so an extra line, such as a rounding note for an amount that was
    // not changed, fails too, and so does another order.
    EXPECT_EQ(request["risks"], json(c.risks));

    auto orders = rig.to("/ultra/v1/order");
    ASSERT_EQ(orders.size(), 1u);
    // Turns the symbols used in the rows into mint addresses. Anything else in the table is a mint
    // already and passes through unchanged.
    auto mintOf = [&](const std::string& t) { return t == "SOL" ? sol : t == "USDC" ? usdc : t == "bonk" ? bonk : t; };
    EXPECT_EQ(orders[0].query("inputMint"), mintOf(c.input));
    EXPECT_EQ(orders[0].query("outputMint"), mintOf(c.output));
    EXPECT_EQ(orders[0].query("amount"), c.atomic);
    // The call gives no slippage, so this is the default the tool or client fills in.
    EXPECT_EQ(orders[0].query("slippageBps"), "50");
    EXPECT_EQ(rig.to("/ultra/v1/execute").size(), 1u);
    // Counts the swaps the fake accepted as valid, which says more than the number of execute
    // calls above. If it is not 1, the fake's own reason is printed.
    EXPECT_EQ(rig.jupiter.verifiedExecutes(), 1u) << rig.jupiter.lastExecuteFault();
  }
}

// An amount below one atomic unit of the input is refused before the user is asked, as the swap
// would refuse it after the approval.
TEST(OrderPreview, ASwapOfLessThanOneAtomicUnitIsRefusedBeforeTheUserIsAsked) {
  SwapRig rig;
  // 0.0000004 USDC is 0.4 atomic units at 6 decimals, which rounds to 0, so there would be nothing
  // to swap.
  json result = rig.call({{"inputMintOrSymbol", "USDC"}, {"outputMintOrSymbol", "SOL"}, {"amount", 0.0000004}});
  EXPECT_EQ(
      result,
      json({{"success", false}, {"tool", "swap_by_mint"}, {"error", "Invalid amount conversion for decimals=6"}}));
  // Neither the user nor the aggregator heard of this swap: the refusal comes before the approval
  // request and before any order.
  EXPECT_TRUE(rig.requests.empty());
  EXPECT_TRUE(rig.to("/ultra/v1/order").empty());
}

// Decimals the chain cannot tell now are no reason to refuse: the request says the amount may be
// rounded, and the swap, which needs them too, fails on its own if they stay unreadable.
TEST(OrderPreview, ASwapWhoseInputDecimalsCannotBeReadSaysSoInARisk) {
  SwapRig rig;
  // The decimals of a mint outside the known tokens come from its account on the chain, so failing
  // this one RPC method makes them unreadable while the aggregator keeps working.
  rig.rpc.setFault("getAccountInfo", support::FakeSolanaRpc::Fault::RpcError);
  const std::string mint = "9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin";
  json result = rig.call({{"inputMintOrSymbol", mint}, {"outputMintOrSymbol", "USDC"}, {"amount", 2.5}});
  EXPECT_EQ(result["success"], false);
  ASSERT_EQ(rig.requests.size(), 1u);
  // Without decimals there is nothing to round by, so the request shows the amount exactly as
  // asked.
  EXPECT_EQ(rig.requests[0]["amount"], 2.5);
  const json& risks = rig.requests[0]["risks"];
  // Fatal, since both lines are read by index below.
  ASSERT_EQ(risks.size(), 2u) << risks.dump();
  EXPECT_EQ(risks[0], "Sells 2.5 " + mint + " for USDC");
  // Only the start is compared, because the text in the brackets is the error of the failed read
  // and not part of what is tested here.
  EXPECT_EQ(risks[1].get<std::string>().rfind("Could not read the input token's decimals (", 0), 0u) << risks[1];
  // The approved swap failed on the same unreadable decimals before it asked the aggregator for an
  // order.
  EXPECT_TRUE(rig.to("/ultra/v1/order").empty());
}

// Calls describeAtMarket directly, so the facts can be checked field by field without a tool or an
// approval in between.
TEST(OrderPreview, MarketsThatCannotBeReadAreNamedInARiskInsteadOfAGuess) {
  Rig rig(/*connect=*/false);
  // The price of 67000.005 lies between two ticks of 0.01 and would be rounded if the market could
  // be read. Leaving out the trigger prices uses the empty default.
  auto facts = rig.loop.must_finish(
      describeAtMarket(rig.manager, "BTC/USDT", std::nullopt, 0.0019, std::optional<double>(67000.005)));
  // All three stay unset: an amount or price here would present a guess as the value to be sent,
  // and a refusal would block an order that may be fine.
  EXPECT_FALSE(facts.amount);
  EXPECT_FALSE(facts.price);
  EXPECT_FALSE(facts.refusal);
  // Exactly one line also shows that the client was asked. With no active exchange at all, the
  // facts would come back without any risk.
  ASSERT_EQ(facts.risks.size(), 1u);
  EXPECT_EQ(facts.risks[0],
            "Could not read the market's step and tick sizes (Not connected): the amount and price may be rounded "
            "when the order is sent");
}

}  // namespace
}  // namespace trading_tools
