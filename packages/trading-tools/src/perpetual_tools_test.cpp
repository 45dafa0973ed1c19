#include <gtest/gtest.h>

#include "trading_tools/perpetual_positions.hpp"
#include "trading_tools/testing_exchange.hpp"
#include "trading_tools/tool_sets.hpp"

namespace trading_tools {
namespace {

using nlohmann::json;
using testing::call;
using testing::toolNamed;

exchange::ExchangePosition position(std::string symbol, std::string side, double size, std::string contractType) {
  exchange::ExchangePosition p;
  p.symbol = std::move(symbol);
  // The pnl depends on the side: 5 for a long and -2 for anything else. It has to be worked out
  // before the next line moves side away, or the comparison would read a moved-from string.
  p.pnl = side == "long" ? 5 : -2;
  p.side = std::move(side);
  p.size = size;
  p.contractType = std::move(contractType);
  return p;
}

// Members are initialised in declaration order, so venues must stay above tools, whose initialiser
// reads venues.manager. The constructor body then opens a BTC long of 0.5 and an ETH short of 2,
// both usdm; the sizes and sides expected in the tests come from these two.
struct PerpRig {
  testing::Venues venues;
  ToolList tools = getPerpetualTools(venues.manager);
  PerpRig() {
    venues.binance->positions = {position("BTC/USDT:USDT", "long", 0.5, "usdm"),
                                 position("ETH/USDT:USDT", "short", 2, "usdm")};
  }
  ToolResponse run(const std::string& name, json args) { return call(toolNamed(tools, name), std::move(args)); }
};

// Identifies the BTC long of the rig. Tests add further arguments to it through with().
const json kBtc = {{"symbol", "BTC/USDT:USDT"}, {"contract_type", "usdm"}};
// Merges more over a copy of base. On a shared key the value from more wins, which is how
// with(kBtc, {{"contract_type", "coinm"}}) asks for the same symbol under the other contract type.
json with(json base, json more) {
  base.update(more);
  return base;
}

// The position is a long of 0.5, so taking off 0.2 must sell and leave 0.5 - 0.2 = 0.3. The order
// sent carries reduceOnly, so it can shrink the position but not open one the other way.
TEST(ReducePerpPosition, SellsReduceOnlyAndReportsTheRemainder) {
  PerpRig rig;
  rig.venues.binance->order = {"77", "BTC/USDT:USDT", "market", "sell", 0, 0.2, 0.2, "closed", 1, {}, {}, {}, {}, {},
                               {}};
  auto r = rig.run("reduce_perp_position", with(kBtc, {{"amount", 0.2}}));
  EXPECT_EQ(r["data"].dump(),
            R"({"symbol":"BTC/USDT:USDT","contractType":"usdm","reducedAmount":0.2,"side":"sell","closingSide":"long",)"
            R"("orderId":"77","status":"closed","remainingPosition":0.3})");
  EXPECT_EQ(rig.venues.binance->callsOf("createPerpOrder"),
            std::vector<json>{json({{"symbol", "BTC/USDT:USDT"},
                                    {"type", "market"},
                                    {"side", "sell"},
                                    {"amount", 0.2},
                                    {"contractType", "usdm"},
                                    {"options", {{"reduceOnly", true}}}})});
  // A short is reduced by buying; "both" puts no condition on the side.
  rig.run("reduce_perp_position",
          {{"symbol", "ETH/USDT:USDT"}, {"contract_type", "usdm"}, {"amount", 2}, {"position_side", "both"}});
  // The rig still holds the call from the first reduction at index 0, so the ETH order is at index
  // 1.
  auto second = rig.venues.binance->callsOf("createPerpOrder").at(1);
  EXPECT_EQ(second["side"], "buy");
  // A position_side given by the caller is passed on as positionSide, even when it is "both". The
  // first order had no such argument and its options hold no such key.
  EXPECT_EQ(second["options"], json({{"reduceOnly", true}, {"positionSide", "both"}}));
}

TEST(ReducePerpPosition, RefusesWithItsOwnTextsAndPlacesNothing) {
  struct Case {
    const char* label;
    json args;
    const char* error;
  };
  const Case cases[] = {
      {"more than the position", with(kBtc, {{"amount", 0.6}}),
       "Cannot reduce 0.6 contracts. Current position size is 0.5. Use close_perp_position to close entirely."},
      {"no COIN-M position",
       {{"symbol", "BTC/USD:BTC"}, {"contract_type", "coinm"}, {"amount", 1}},
       "No open position found for BTC/USD:BTC (COINM)"},
      {"other contract type", with(kBtc, {{"contract_type", "coinm"}, {"amount", 0.1}}),
       "No open position found for BTC/USDT:USDT (COINM)"},
      {"other side", with(kBtc, {{"amount", 0.1}, {"position_side", "short"}}),
       "No open position found for BTC/USDT:USDT (USDM)"},
  };
  // A new rig for each case keeps the recorded calls separate, so an empty createPerpOrder list
  // speaks for this case alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PerpRig rig;
    EXPECT_EQ(rig.run("reduce_perp_position", c.args)["error"], c.error);
    EXPECT_TRUE(rig.venues.binance->callsOf("createPerpOrder").empty());
  }
  // The limit is inclusive: 0.5 of 0.5 is accepted, while 0.6 above was refused.
  PerpRig rig;
  EXPECT_EQ(rig.run("reduce_perp_position", with(kBtc, {{"amount", 0.5}}))["success"], true);  // the whole size
}

TEST(PerpetualTools, OrdersPassTheirOptionsAndReportTheProtection) {
  PerpRig rig;
  // The venue answers with a stop-loss that was placed and a take-profit that failed. The reply
  // must show both outcomes: the stop-loss as an object without keys for its two empty optionals,
  // and the take-profit as null next to its error text.
  exchange::ProtectiveOrder sl{"sl1", "stop_loss", "market", 60000, std::nullopt, 1, "sell", std::nullopt};
  rig.venues.binance->order = {"5", "BTC/USDT:USDT", "limit", "buy", 65000, 1, 0, "open", 1, {}, {}, {}, {}, {}, {}};
  rig.venues.binance->order.stopLossOrder = sl;
  rig.venues.binance->order.takeProfitError = "InvalidOrder: would trigger immediately";
  auto r = rig.run("place_perp_limit_order",
                   with(kBtc, {{"side", "buy"},
                               {"amount", 1},
                               {"price", 65000},
                               {"stop_loss", 60000},
                               {"take_profit_config", {{"trigger_price", 70000}, {"limit_price", 69900}}}}));
  EXPECT_EQ(r["data"].dump(),
            R"({"symbol":"BTC/USDT:USDT","contractType":"usdm","side":"buy","amount":1.0,"price":65000.0,)"
            R"("orderId":"5","status":"open","stopLossOrder":{"id":"sl1","type":"stop_loss","orderType":"market",)"
            R"("triggerPrice":60000.0,"amount":1.0,"side":"sell"},"takeProfitOrder":null,)"
            R"("takeProfitError":"InvalidOrder: would trigger immediately"})");
  // A plain stop_loss becomes a number under stopLoss, while take_profit_config stays an object
  // with its inner keys renamed to triggerPrice and limitPrice. Side and amount are not among the
  // options.
  EXPECT_EQ(rig.venues.binance->callsOf("createPerpOrder").at(0)["options"],
            json({{"price", 65000.0},
                  {"stopLoss", 60000.0},
                  {"takeProfitConfig", {{"triggerPrice", 70000.0}, {"limitPrice", 69900.0}}}}));

  auto market =
      rig.run("place_perp_market_order", with(kBtc, {{"side", "sell"}, {"amount", 0.1}, {"reduce_only", true}}));
  // The venue's order still has the price 65000 from the limit order, yet a market reply has no
  // price key.
  EXPECT_FALSE(market["data"].contains("price"));
  EXPECT_EQ(rig.venues.binance->callsOf("createPerpOrder").at(1)["options"], json({{"reduceOnly", true}}));
}

TEST(PerpetualTools, ProtectivePricesMustBeFinite) {
  PerpRig rig;
  // The product is beyond the range of a double and overflows to infinity, which is greater than 0
  // and so passes a check of the lower bound alone.
  const double inf = 1e308 * 10;
  EXPECT_EQ(
      rig.run("place_perp_market_order", with(kBtc, {{"side", "buy"}, {"amount", 1}, {"stop_loss", inf}}))["error"],
      "stop_loss must be a finite number greater than 0");
  EXPECT_EQ(rig.run("add_stop_loss_to_position", with(kBtc, {{"trigger_price", inf}}))["error"],
            "trigger_price must be a finite number greater than 0");
  EXPECT_TRUE(rig.venues.binance->callsOf("createPerpOrder").empty());
  EXPECT_TRUE(rig.venues.binance->callsOf("setStopLoss").empty());
  // The schema states just the lower bound, which shuts out 0 and negatives but not infinity. The
  // finite check therefore has to happen when the tool runs, as tested above.
  const auto& schema = toolNamed(rig.tools, "place_perp_market_order").parameters["properties"];
  EXPECT_EQ(schema["stop_loss"]["exclusiveMinimum"], 0);
  EXPECT_EQ(schema["take_profit"]["exclusiveMinimum"], 0);
}

TEST(PerpetualTools, PositionsFundingMarketsAndLeverage) {
  PerpRig rig;
  rig.venues.binance->positions.push_back(position("BTC/USD:BTC", "long", 3, "coinm"));
  auto positions = rig.run("get_perp_positions", json::object());
  EXPECT_EQ(positions["data"]["usdm"].size(), 2u);
  EXPECT_EQ(positions["data"]["coinm"].size(), 1u);
  // Sums both contract types: 5 for the BTC long, -2 for the ETH short and 5 for the coinm long
  // give 8.
  EXPECT_EQ(positions["data"]["totalPnl"], 8.0);

  rig.venues.binance->funding = {"BTC/USDT:USDT", 0, 1700000000000, 67000};
  EXPECT_EQ(rig.run("get_funding_rate", kBtc)["data"]["direction"], "longs_pay_shorts");
  // Only the rate changes between the two requests, and the negative one turns the direction
  // round.
  rig.venues.binance->funding.fundingRate = -0.0001;
  EXPECT_EQ(rig.run("get_funding_rate", kBtc)["data"]["direction"], "shorts_pay_longs");

  rig.venues.binance->markets = {"BTC/USDT:USDT", "ETH/USDT:USDT", "ETHFI/USDT:USDT"};
  // The lower-case filter finds upper-case symbols, and it matches ETHFI as well as ETH, so it is
  // not an exact match on the base currency.
  auto eth = rig.run("search_perp_markets", {{"contract_type", "usdm"}, {"filter", "eth"}});
  EXPECT_EQ(eth["data"]["markets"], json({"ETH/USDT:USDT", "ETHFI/USDT:USDT"}));
  auto all = rig.run("search_perp_markets", {{"contract_type", "usdm"}, {"filter", ""}});
  EXPECT_EQ(all["data"]["total"], 3);
  EXPECT_EQ(all["data"]["filter"], "");

  // maxLeverage and marginType are not arguments of the tool; the reply takes them from what the
  // venue returns.
  rig.venues.binance->leverage_ = {"BTC/USDT:USDT", 20, 125, "isolated"};
  EXPECT_EQ(
      rig.run("set_perp_leverage", with(kBtc, {{"leverage", 20}}))["data"].dump(),
      R"({"contractType":"usdm","symbol":"BTC/USDT:USDT","leverage":20.0,"maxLeverage":125.0,"marginType":"isolated"})");
  EXPECT_EQ(rig.venues.binance->callsOf("setLeverage").at(0)["leverage"], 20);
}

TEST(PerpetualTools, WithoutPerpetualOperationsTheManagersMessagesReachTheModel) {
  PerpRig rig;
  // An ASSERT, because if the switch failed the calls below would run against binance and its open
  // positions.
  ASSERT_TRUE(support::run_for(rig.venues.manager->setActiveExchange("jupiter"))->ok());
  // Listing positions on a venue without perpetuals gives empty lists and a zero total, not an
  // error.
  EXPECT_EQ(rig.run("get_perp_positions", json::object())["data"].dump(), R"({"usdm":[],"coinm":[],"totalPnl":0.0})");
  // Reducing looks up the position first, finds none in that empty list and stops there. Placing
  // an order and closing a position instead report the manager's own message about the missing
  // support.
  EXPECT_EQ(rig.run("reduce_perp_position", with(kBtc, {{"amount", 0.1}}))["error"],
            "No open position found for BTC/USDT:USDT (USDM)");
  EXPECT_EQ(rig.run("place_perp_market_order", with(kBtc, {{"side", "buy"}, {"amount", 1}}))["error"],
            "Active exchange does not support perpetual trading");
  EXPECT_EQ(rig.run("close_perp_position", kBtc)["error"], "Active exchange does not support position closing");
}

// Runs the describer to its result and unwraps it. A position that is absent or cannot be read
// shows up in the risks of the returned facts, so callers check those.
deep_agent::OrderFacts describe(PerpRig& rig, PositionOrder kind, json args) {
  return *support::run_for(describePositionOrder(rig.venues.manager, kind, std::move(args)));
}

TEST(DescribePositionOrder, TheApprovalShowsTheSideAndSizeThatCloseThePosition) {
  PerpRig rig;
  struct Case {
    const char* label;
    PositionOrder kind;
    json args;
    std::string side;
    std::optional<double> amount;
  };
  const json eth = {{"symbol", "ETH/USDT:USDT"}, {"contract_type", "usdm"}};
  // The side is the opposite of the position's side, since the order closes it. The amount is the
  // one asked for, or the whole position size when none is given: closing the ETH short gives buy
  // 2, reducing it by 1 gives buy 1.
  const Case cases[] = {
      {"close a short: buy its size", PositionOrder::Close, eth, "buy", 2},
      {"close a long: sell its size", PositionOrder::Close, kBtc, "sell", 0.5},
      {"reduce keeps the amount asked", PositionOrder::Reduce, with(eth, {{"amount", 1}}), "buy", 1},
      {"stop-loss of the whole short", PositionOrder::Protect, with(eth, {{"trigger_price", 4000}}), "buy", 2},
      {"take-profit of part of the long", PositionOrder::Protect,
       with(kBtc, {{"trigger_price", 80000}, {"amount", 0.1}}), "sell", 0.1},
  };
  // One rig serves all the cases, as the checks look at the returned facts and not at recorded
  // calls.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto f = describe(rig, c.kind, c.args);
    EXPECT_EQ(f.side, c.side);
    EXPECT_EQ(f.amount, c.amount);
    EXPECT_TRUE(f.risks.empty());
  }
}

TEST(DescribePositionOrder, SaysSoWhenThePositionCannotBeReadOrIsNotThere) {
  PerpRig rig;
  // The read succeeds here but holds no SOL position, so the risk can say firmly that the order
  // will be refused.
  auto none = describe(rig, PositionOrder::Close, {{"symbol", "SOL/USDT:USDT"}, {"contract_type", "usdm"}});
  EXPECT_EQ(none.side, "unknown");
  EXPECT_EQ(none.amount, std::nullopt);
  EXPECT_EQ(none.risks,
            std::vector<std::string>{"No open position found for SOL/USDT:USDT (USDM): the order will be refused"});

  // Now the read itself fails. Whether a position exists is unknown, so the risk passes on the
  // error and leaves side and size to the exchange instead of predicting a refusal.
  rig.venues.binance->failure = base::Error("RequestTimeout: no answer");
  auto unread = describe(rig, PositionOrder::Close, kBtc);
  EXPECT_EQ(unread.side, "unknown");
  // Stops the test when the list is empty, since the next check indexes its first element.
  ASSERT_EQ(unread.risks.size(), 1u);
  EXPECT_EQ(unread.risks[0],
            "Could not read the open position (RequestTimeout: no answer): the exchange decides the side and size when "
            "the order runs");
}

// The approval found no position under these symbols and said the order will be refused; the
// venue would still resolve them, so the tools refuse before anything is sent.
TEST(PerpetualTools, PositionOrdersRunOnlyOnThePositionTheApprovalDescribed) {
  struct Case {
    const char* tool;
    json args;
    const char* op;
  };
  // Each case misses the BTC long in one respect: a symbol without the :USDT part, the wrong side,
  // a symbol without separators, the wrong contract type. op names the venue method that must stay
  // uncalled.
  const Case cases[] = {
      {"close_perp_position", {{"symbol", "BTC/USDT"}, {"contract_type", "usdm"}}, "closePosition"},
      {"close_perp_position", with(kBtc, {{"position_side", "short"}}), "closePosition"},
      {"add_stop_loss_to_position",
       {{"symbol", "BTCUSDT"}, {"contract_type", "usdm"}, {"trigger_price", 60000}},
       "setStopLoss"},
      {"add_take_profit_to_position", with(kBtc, {{"contract_type", "coinm"}, {"trigger_price", 80000}}),
       "setTakeProfit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    PerpRig rig;
    auto r = rig.run(c.tool, c.args);
    EXPECT_EQ(r["success"], false);
    // rfind with position 0 tests whether the text starts with this prefix; the rest varies with
    // the symbol and contract type.
    EXPECT_EQ(r["error"].get<std::string>().rfind("No open position found for ", 0), 0u) << r.dump();
    EXPECT_TRUE(rig.venues.binance->callsOf(c.op).empty());
  }
  // The exact symbol, type and side go through, which shows that the refusals above come from the
  // mismatch and not from the tools failing in general.
  PerpRig rig;
  EXPECT_EQ(rig.run("close_perp_position", kBtc)["success"], true);
  EXPECT_EQ(rig.run("add_stop_loss_to_position", with(kBtc, {{"trigger_price", 60000}}))["success"], true);
}

// Checks both directions: a listed tool without a describer fails, and so does an unlisted tool
// that has one. A new tool with a describer must be added to this list.
TEST(PerpetualTools, TheOrderPlacingToolsCarryADescriberAndTheOthersNone) {
  PerpRig rig;
  for (const auto& t : rig.tools) {
    bool places = t.name == "close_perp_position" || t.name == "reduce_perp_position" ||
                  t.name == "add_stop_loss_to_position" || t.name == "add_take_profit_to_position" ||
                  t.name == "place_perp_market_order" || t.name == "place_perp_limit_order";
    EXPECT_EQ(static_cast<bool>(t.describeOrder), places) << t.name;
  }
}

}  // namespace
}  // namespace trading_tools
