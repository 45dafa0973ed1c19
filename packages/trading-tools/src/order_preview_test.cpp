// The approval request of an order tool shows the order as the exchange client sends it: the real
// client against the fake exchange, the tools wrapped by the real gate, approved, and the order the
// venue received compared with what the user was shown.
#include "trading_tools/order_preview.hpp"

#include <algorithm>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include "deep_agent/service/trade_approval.hpp"
#include "exchange/binance/binance_client.hpp"
#include "exchange/manager.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_exchange.hpp"
#include "support/http_async.hpp"
#include "trading_tools/tool_sets.hpp"

namespace trading_tools {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using support::FakeExchange;
using Api = FakeExchange::Api;

struct Rig {
  support::TestLoop loop;  // first: the client's kept connections belong to it
  FakeExchange fake;
  support::FakeClock clock;
  std::shared_ptr<exchange::ExchangeManager> manager;
  deep_agent::TradeApprovalGate gate{[](const std::string&) { return std::optional<std::string>(); }};
  deep_agent::ToolList tools;
  std::vector<json> requests;  // what the user was shown, in order

  explicit Rig(bool connect = true) {
    fake.setClock(clock.reader());
    fake.setSpotBalance("USDT", 1'000'000, 0);
    fake.setSpotBalance("BTC", 10, 0);
    fake.setSpotBalance("ETH", 10, 0);
    exchange::BinanceClientOptions o;
    o.config.apiKey = "test-key";
    o.config.secret = "test-secret";
    o.config.spotBaseUrl = o.config.usdmBaseUrl = o.config.coinmBaseUrl = fake.url();
    o.clock = clock.clock();
    o.requestTimeout = 5s;
    auto client = std::make_shared<exchange::BinanceClient>(o);
    if (connect) {
      auto st = loop.must_finish(client->connect());
      EXPECT_TRUE(st.ok()) << st.error().message();
    }
    manager = std::make_shared<exchange::ExchangeManager>(std::vector<exchange::ExchangeClientPtr>{client});
    deep_agent::ToolList all = getBinanceTools(manager);
    for (auto& t : getPerpetualTools(manager)) all.push_back(std::move(t));
    // Every request is approved as soon as it is shown.
    tools = gate.wrapTools(std::move(all), [this](const std::string&, deep_agent::StreamEventJson event) {
      json request = event["request"];
      requests.push_back(request);
      boost::asio::post(loop.io(),
                        [this, id = request["approvalId"].get<std::string>()] { gate.resolveApproval(id, true); });
      return true;
    });
  }

  json call(const std::string& name, json args) {
    for (const auto& t : tools)
      if (t.name == name)
        return json::parse(
            loop.must_finish(t.contextHandler(std::move(args), {"thread", "turn-1", "call", nullptr})).dump());
    throw std::runtime_error("no tool " + name);
  }

  std::vector<std::map<std::string, std::string>> sent(Api api) const {
    std::vector<std::map<std::string, std::string>> out;
    for (const auto& r : fake.requestsTo("POST", api == Api::Spot ? "/api/v3/order" : "/fapi/v1/order"))
      out.push_back(FakeExchange::paramsOf(r));
    return out;
  }
};

bool hasRisk(const json& request, const std::string& text) {
  for (const auto& r : request["risks"])
    if (r.get<std::string>() == text) return true;
  return false;
}

// Spot BTC/USDT: step 0.00001, tick 0.01. USD-M BTCUSDT: step and minimum 0.001, tick 0.1.
TEST(OrderPreview, TheApprovedRequestShowsTheAmountAndPriceTheVenueReceives) {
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
    Rig rig;
    if (c.longPosition) {
      FakeExchange::Position longPos;
      longPos.amount = 0.5;
      longPos.entryPrice = 66000;
      longPos.markPrice = 67000;
      rig.fake.setPosition(Api::UsdM, "BTCUSDT", longPos);
    }
    json result = rig.call(c.tool, c.args);
    EXPECT_EQ(result["success"], true) << result.dump();
    ASSERT_EQ(rig.requests.size(), 1u);
    const json& request = rig.requests[0];
    EXPECT_DOUBLE_EQ(request["amount"].get<double>(), std::stod(c.quantity));
    if (*c.price) {
      EXPECT_DOUBLE_EQ(request["price"].get<double>(), std::stod(c.price));
    } else {
      EXPECT_FALSE(request.contains("price"));
    }
    for (const auto& r : c.risks) EXPECT_TRUE(hasRisk(request, r)) << r << " in " << request["risks"].dump();
    if (c.risks.empty()) {
      for (const auto& r : request["risks"]) EXPECT_EQ(r.get<std::string>().find("rounded"), std::string::npos);
    }

    auto sent = rig.sent(c.api);
    ASSERT_EQ(sent.size(), std::max<size_t>(1, c.orders.size()));
    EXPECT_EQ(sent[0]["quantity"], c.quantity);
    if (*c.price) {
      EXPECT_EQ(sent[0]["price"], c.price);
    }
    for (size_t i = 0; i < c.orders.size(); ++i)
      for (const auto& [key, value] : c.orders[i]) EXPECT_EQ(sent[i][key], value) << "order " << i << " " << key;
  }
}

// Spot ETH/BTC: step and minimum 0.0001. USD-M BTCUSDT: 0.001.
TEST(OrderPreview, AnAmountBelowOneStepIsRefusedBeforeTheUserIsAsked) {
  struct Case {
    const char* tool;
    json args;
    const char* error;
  };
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
    EXPECT_TRUE(rig.requests.empty());
    EXPECT_TRUE(rig.sent(Api::Spot).empty());
    EXPECT_TRUE(rig.sent(Api::UsdM).empty());
  }
}

TEST(OrderPreview, ReducingAPositionShowsTheRoundedSizeThatIsSent) {
  Rig rig;
  FakeExchange::Position longPos;
  longPos.amount = 0.5;
  longPos.entryPrice = 66000;
  longPos.markPrice = 67000;
  rig.fake.setPosition(Api::UsdM, "BTCUSDT", longPos);
  json result =
      rig.call("reduce_perp_position", {{"symbol", "BTC/USDT:USDT"}, {"amount", 0.1234}, {"contract_type", "usdm"}});
  EXPECT_EQ(result["success"], true) << result.dump();
  ASSERT_EQ(rig.requests.size(), 1u);
  EXPECT_EQ(rig.requests[0]["side"], "sell");
  EXPECT_DOUBLE_EQ(rig.requests[0]["amount"].get<double>(), 0.123);
  EXPECT_TRUE(hasRisk(rig.requests[0], "Amount rounded to the market's step: 0.123 (asked 0.1234)"));
  auto sent = rig.sent(Api::UsdM);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["quantity"], "0.123");
}

TEST(OrderPreview, MarketsThatCannotBeReadAreNamedInARiskInsteadOfAGuess) {
  Rig rig(/*connect=*/false);
  auto facts = rig.loop.must_finish(
      describeAtMarket(rig.manager, "BTC/USDT", std::nullopt, 0.0019, std::optional<double>(67000.005)));
  EXPECT_FALSE(facts.amount);
  EXPECT_FALSE(facts.price);
  EXPECT_FALSE(facts.refusal);
  ASSERT_EQ(facts.risks.size(), 1u);
  EXPECT_EQ(facts.risks[0],
            "Could not read the market's step and tick sizes (Not connected): the amount and price may be rounded "
            "when the order is sent");
}

}  // namespace
}  // namespace trading_tools
