/*
 * Checks how an order tool's arguments become an approval request, and that a gated call reaches
 * the real tool after its own approval and not otherwise. The request tests compare built requests
 * with expected fields, risk lines or JSON text. Most gate tests start a wrapped call on an
 * io_context and run it until it sleeps, with the event caught by the approval callback. They then
 * decide by the event's id, end the turn or change the order's facts, and run the context again. A
 * shared recorder notes each real execution, so an order placed by mistake shows up there.
 */
#include "deep_agent/service/trade_approval.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "deep_agent/logger.hpp"
#include "support/wait.hpp"

namespace deep_agent {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using nlohmann::ordered_json;

// An order tool that records the arguments of each real execution.
struct Recorder {
  // Reached through a shared_ptr held by the tool handlers and the coroutine frames, so a test can
  // still read it after the wrapped tools or the io_context are gone.
  std::vector<json> runs;
};

// Takes its parameters by value because the body starts when the awaitable is awaited, after the
// calling lambda has returned; the coroutine frame has to own them by then.
asio::awaitable<ToolResult> placeOrder(std::shared_ptr<Recorder> rec, std::string name, json args) {
  rec->runs.push_back(args);
  co_return toolSuccess(name, {{"orderId", "42"}});
}

// Sets the plain handler and leaves contextHandler and describeOrder empty. The gate therefore
// runs the tool through handler, and a filled contextHandler on a wrapped tool shows that it is a
// twin.
Tool orderTool(std::string name, std::shared_ptr<Recorder> rec) {
  Tool t;
  t.name = name;
  t.description = "Place " + name;
  t.parameters = {{"type", "object"}, {"properties", {{"symbol", {{"type", "string"}}}}}};
  t.handler = [rec, name](json args) { return placeOrder(rec, name, std::move(args)); };
  return t;
}

// The stream of one running turn as the gate sees it, and the calls it runs.
struct Rig {
  // Declared first, so destroyed last: a call still paused when a test ends has its frame
  // destroyed here, after the gate itself. The frame's guard holds its own share of the gate's
  // state, so it can still remove its entry.
  asio::io_context io;
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::map<std::string, std::vector<StreamEventJson>> streams;  // by turn id
  // The turn ids the approval callback accepts. Any other id, such as "turn-gone", makes it return
  // false, and the gate then rejects the request.
  std::set<std::string> running = {"turn-1", "turn-2"};
  TradeApprovalGate gate;
  ToolList wrapped;

  // The setting stands in for the environment variable, with nullopt for an unset one, so the
  // outcome does not depend on the environment the tests run in.
  explicit Rig(std::optional<std::string> setting = std::nullopt)
      : gate([setting](const std::string& name) -> std::optional<std::string> {
          if (name == "TRADE_APPROVAL_ENABLED") return setting;
          return std::nullopt;
        }) {
    // Tests pick a tool by its position here: 0 and 2 are gated, 1 is not. A new tool belongs at
    // the end, or the indexes in the tests shift.
    ToolList tools = {orderTool("place_market_order", rec), orderTool("get_ticker", rec),
                      orderTool("close_perp_position", rec)};
    wrapped = gate.wrapTools(std::move(tools), [this](const std::string& turnId, StreamEventJson event) {
      if (!running.count(turnId)) return false;
      streams[turnId].push_back(std::move(event));
      return true;
    });
  }

  // Starts a call in the turn; the result lands in the returned slot when the call ends.
  std::shared_ptr<std::optional<ToolResult>> start(size_t tool, json args, std::string turnId,
                                                   base::AbortSignalPtr signal = nullptr) {
    // The slot stays empty while the call is paused, so has_value() on it tells whether the call
    // has ended. It is shared with the completion handler, which may run long after start has
    // returned.
    auto out = std::make_shared<std::optional<ToolResult>>();
    ToolCallContext ctx{"thread", std::move(turnId), "call", signal};
    const Tool& t = wrapped.at(tool);
    // A tool that is not gated has no contextHandler here, so it is called through its plain
    // handler, without the turn.
    auto task = t.contextHandler ? t.contextHandler(std::move(args), std::move(ctx)) : t.handler(std::move(args));
    asio::co_spawn(io, std::move(task), [out](std::exception_ptr, ToolResult r) { *out = std::move(r); });
    settle();
    return out;
  }
  void settle() {
    // An io_context that ran out of work stays stopped, and run_for would then return at once
    // without running anything; restart clears that state.
    io.restart();
    // Returns early once no work is left. A paused call keeps its timer wait outstanding, so with
    // one pending this takes the full 50 ms.
    io.run_for(std::chrono::milliseconds(50));
  }
  std::string idOf(const std::string& turnId, size_t n = 0) {
    // Uses at() so that a missing event throws instead of adding an empty entry. Events stay in
    // the stream after a decision, so an id can be read again later.
    return streams.at(turnId).at(n)["request"]["approvalId"].get<std::string>();
  }
};

const json kBuy = {{"symbol", "BTC/USDT"}, {"side", "buy"}, {"amount", 0.001}};

// Most fields are derived from the tool's name, with some surprising results. "cancel_order"
// contains neither "limit" nor "market" and so has order type "market", while its "cancel" makes
// the side "sell". "add_stop_loss_to_position" does not contain "perp", so its exchange is
// "binance" and it has no contract type, even for a perpetual symbol.
TEST(TradeApprovalRequest, EachGatedToolIsDescribedByTheTable) {
  struct Case {
    const char* tool;
    json args;
    const char* exchange;
    const char* symbol;
    const char* side;
    double amount;
    const char* orderType;
    std::optional<double> price;
    std::optional<std::string> contractType;
    std::vector<std::string> risks;
  };
  const std::string market = "Market order — executed at current market price with possible slippage";
  const std::string cancelAll = "This will cancel ALL open orders for the symbol";
  const std::string closeAll = "This will close the entire position at market price";
  // The request builder does not read contract_type: "perpetual" in the rows below comes from
  // "perp" in the tool's name.
  const json perp = {{"symbol", "BTC/USDT:USDT"}, {"contract_type", "usdm"}};
  // Works on a copy of base, so kBuy and perp stay as they are for the next row. Equal keys are
  // overwritten: the limit order row turns the side "buy" of kBuy into "sell".
  auto with = [](json base, json more) {
    base.update(more);
    return base;
  };
  // Several rows pin which rule wins. A perpetual market order with limit_price 60000 stays
  // "market" without a price, because the name is looked at before the arguments. The stop-loss
  // tool's name names no order type, so limit_price decides: 59900 gives a limit order at that
  // price, while 0 counts as no limit and gives "market".
  const Case cases[] = {
      {"place_market_order", kBuy, "binance", "BTC/USDT", "buy", 0.001, "market", {}, "spot", {market}},
      // A price the model adds to a market order is not the order's: none is shown.
      {"place_market_order",
       with(kBuy, {{"price", 60000}}),
       "binance",
       "BTC/USDT",
       "buy",
       0.001,
       "market",
       {},
       "spot",
       {market}},
      {"place_limit_order",
       with(kBuy, {{"side", "sell"}, {"price", 70000}}),
       "binance",
       "BTC/USDT",
       "sell",
       0.001,
       "limit",
       70000,
       "spot",
       {}},
      {"cancel_order",
       {{"order_id", "9"}, {"symbol", "BTC/USDT"}},
       "binance",
       "BTC/USDT",
       "sell",
       0,
       "market",
       {},
       {},
       {}},
      {"cancel_all_orders", {{"symbol", "ETH/USDT"}}, "binance", "ETH/USDT", "sell", 0, "market", {}, {}, {cancelAll}},
      {"swap_by_mint",
       {{"inputMintOrSymbol", "SOL"}, {"outputMintOrSymbol", "USDC"}, {"amount", 1.5}},
       "jupiter",
       "SOL/USDC",
       "sell",
       1.5,
       "market",
       {},
       {},
       {"Sells 1.5 SOL for USDC"}},
      {"place_perp_market_order",
       with(perp, {{"side", "sell"}, {"amount", 2}}),
       "binance-futures",
       "BTC/USDT:USDT",
       "sell",
       2,
       "market",
       {},
       "perpetual",
       {market}},
      {"place_perp_market_order",
       with(perp, {{"side", "buy"}, {"amount", 2}, {"limit_price", 60000}}),
       "binance-futures",
       "BTC/USDT:USDT",
       "buy",
       2,
       "market",
       {},
       "perpetual",
       {market}},
      {"place_perp_limit_order",
       with(perp, {{"side", "buy"}, {"amount", 2}, {"price", 60000}}),
       "binance-futures",
       "BTC/USDT:USDT",
       "buy",
       2,
       "limit",
       60000,
       "perpetual",
       {}},
      {"cancel_perp_order",
       with(perp, {{"order_id", "7"}}),
       "binance-futures",
       "BTC/USDT:USDT",
       "sell",
       0,
       "market",
       {},
       "perpetual",
       {}},
      {"cancel_all_perp_orders",
       perp,
       "binance-futures",
       "BTC/USDT:USDT",
       "sell",
       0,
       "market",
       {},
       "perpetual",
       {cancelAll}},
      {"close_perp_position",
       perp,
       "binance-futures",
       "BTC/USDT:USDT",
       "sell",
       0,
       "market",
       {},
       "perpetual",
       {closeAll}},
      {"reduce_perp_position",
       with(perp, {{"amount", 0.2}}),
       "binance-futures",
       "BTC/USDT:USDT",
       "sell",
       0.2,
       "market",
       {},
       "perpetual",
       {}},
      {"add_stop_loss_to_position",
       with(perp, {{"trigger_price", 60000}, {"limit_price", 59900}}),
       "binance",
       "BTC/USDT:USDT",
       "sell",
       0,
       "limit",
       59900,
       {},
       {"Triggers at 60000"}},
      {"add_stop_loss_to_position",
       with(perp, {{"trigger_price", 60000}, {"limit_price", 0}}),
       "binance",
       "BTC/USDT:USDT",
       "sell",
       0,
       "market",
       {},
       {},
       {"Triggers at 60000"}},
      {"add_stop_loss_to_position",
       with(perp, {{"trigger_price", 60000}}),
       "binance",
       "BTC/USDT:USDT",
       "sell",
       0,
       "market",
       {},
       {},
       {"Triggers at 60000"}},
      {"add_take_profit_to_position",
       with(perp, {{"trigger_price", 80000}, {"amount", 0.1}}),
       "binance",
       "BTC/USDT:USDT",
       "sell",
       0.1,
       "market",
       {},
       {},
       {"Triggers at 80000"}},
  };
  for (const auto& c : cases) {
    // Some tools have more than one row, so a failure has to name the arguments as well as the
    // tool.
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
    auto r = buildApprovalRequest(c.tool, c.args);
    EXPECT_EQ(r.exchange, c.exchange);
    EXPECT_EQ(r.symbol, c.symbol);
    EXPECT_EQ(r.side, c.side);
    EXPECT_EQ(r.amount, c.amount);
    EXPECT_EQ(r.orderType, c.orderType);
    EXPECT_EQ(r.price, c.price);
    EXPECT_EQ(r.contractType, c.contractType);
    // Compares the whole list, so an extra line or another order of lines fails too.
    EXPECT_EQ(r.risks, c.risks);
    EXPECT_EQ(r.toolName, c.tool);
    // No row passes leverage or estimatedUsd, so both must stay absent rather than become 0.
    EXPECT_EQ(r.leverage, std::nullopt);
    EXPECT_EQ(r.estimatedUsd, std::nullopt);
  }
  // The name "x" matches none of the name rules, which leaves the leverage line alone in the list.
  // It appears above 10, so 20 is reported and 10 would not be.
  EXPECT_EQ(buildApprovalRequest("x", {{"leverage", 20}}).risks, std::vector<std::string>{"High leverage: 20x"});
  // Empty braces give a null json, not an empty object. The builder has to treat it as having no
  // fields instead of failing on the lookup.
  EXPECT_EQ(buildApprovalRequest("x", {}).symbol, "unknown");
}

// A perpetual order can carry a reduce-only flag, a hedge-mode position side and stop-loss and
// take-profit orders of its own; none has a field in the request, so each is spelled out as a risk
// the user reads before approving. The advanced configuration wins over the plain trigger, as
// when the order is placed.
TEST(TradeApprovalRequest, APerpetualOrdersFurtherPartsAreSpelledOut) {
  struct Case {
    const char* label;
    json args;
    // The lines expected beyond those that the tool's name alone produces.
    std::vector<std::string> extra;
  };
  // The first row needs json::object(), since update() below takes an object and plain braces
  // would be null. "both" is neither "long" nor "short", so it adds no line. In the last row the
  // plain stop_loss of 61000 must not appear: the configuration's 60000 replaces it.
  const Case cases[] = {
      {"none", json::object(), {}},
      {"reduce-only", {{"reduce_only", true}}, {"Reduce-only: only reduces the open position"}},
      {"reduce-only false", {{"reduce_only", false}}, {}},
      {"hedge side", {{"position_side", "short"}}, {"Acts on the short position (hedge mode)"}},
      {"one-way side", {{"position_side", "both"}}, {}},
      {"plain protection",
       {{"stop_loss", 60000}, {"take_profit", 72000.5}},
       {"Also places a stop-loss triggered at 60000 (market)",
        "Also places a take-profit triggered at 72000.5 (market)"}},
      {"configured protection wins",
       {{"stop_loss", 61000},
        {"stop_loss_config", {{"trigger_price", 60000}, {"limit_price", 59900}}},
        {"take_profit_config", {{"trigger_price", 70000}}}},
       {"Also places a stop-loss triggered at 60000 (limit 59900)",
        "Also places a take-profit triggered at 70000 (market)"}},
  };
  const std::string market = "Market order — executed at current market price with possible slippage";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    json args = {{"symbol", "BTC/USDT:USDT"}, {"side", "buy"}, {"amount", 1}, {"contract_type", "usdm"}};
    args.update(c.args);
    // The market line comes first because the lines drawn from the name are added before those
    // drawn from the arguments.
    std::vector<std::string> expected = {market};
    expected.insert(expected.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(buildApprovalRequest("place_perp_market_order", args).risks, expected);
    // The limit tool's name adds no line of its own, and its price has a field in the request, so
    // exactly the extra lines remain.
    args["price"] = 65000;
    EXPECT_EQ(buildApprovalRequest("place_perp_limit_order", args).risks, c.extra);
  }
}

// Selling 1 SOL for USDC once read "buy SOL/USDC 1": the request must say what leaves the wallet.
TEST(TradeApprovalRequest, ASwapIsDescribedAsSellingItsInputForItsOutput) {
  auto r = buildApprovalRequest("swap_by_mint",
                                {{"inputMintOrSymbol", "SOL"}, {"outputMintOrSymbol", "USDC"}, {"amount", 1}});
  // The id is random; a fixed one lets the whole text be compared.
  r.approvalId = "id";
  // The amount is a double and is dumped as 1.0, while the risk line writes the same number as 1.
  // The absent price, contract type, leverage and estimate leave no key behind.
  EXPECT_EQ(toJson(r).dump(),
            R"({"approvalId":"id","exchange":"jupiter","symbol":"SOL/USDC","side":"sell","amount":1.0,)"
            R"("orderType":"market","toolName":"swap_by_mint","risks":["Sells 1 SOL for USDC"]})");
}

// The risk lines carry prices and amounts as text: a meme token's trigger of 0.00001234 must read
// as that, not as 1.234e-05, which a trader can misread by orders of magnitude.
TEST(TradeApprovalRequest, NumbersInRiskLinesAreWrittenWithoutAnExponent) {
  struct Case {
    const char* tool;
    json args;
    std::string risk;
  };
  // The rows reach each place that puts a number into a line: the trigger, the plain and the
  // configured protection with its limit, and the swap's amount. The last row covers the large
  // end, where all 17 digits must be written out.
  const Case cases[] = {
      {"add_stop_loss_to_position",
       {{"symbol", "PEPE/USDT:USDT"}, {"trigger_price", 0.00001234}, {"contract_type", "usdm"}},
       "Triggers at 0.00001234"},
      {"place_perp_limit_order",
       {{"symbol", "PEPE/USDT:USDT"}, {"side", "buy"}, {"amount", 1}, {"price", 0.00002}, {"stop_loss", 0.00001}},
       "Also places a stop-loss triggered at 0.00001 (market)"},
      {"place_perp_limit_order",
       {{"symbol", "PEPE/USDT:USDT"},
        {"side", "buy"},
        {"amount", 1},
        {"price", 0.00002},
        {"take_profit_config", {{"trigger_price", 0.00003}, {"limit_price", 0.000029}}}},
       "Also places a take-profit triggered at 0.00003 (limit 0.000029)"},
      {"swap_by_mint",
       {{"inputMintOrSymbol", "SOL"}, {"outputMintOrSymbol", "BONK"}, {"amount", 0.00005}},
       "Sells 0.00005 SOL for BONK"},
      {"swap_by_mint",
       {{"inputMintOrSymbol", "BONK"}, {"outputMintOrSymbol", "SOL"}, {"amount", 25000000000000000.0}},
       "Sells 25000000000000000 BONK for SOL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.risk);
    auto risks = buildApprovalRequest(c.tool, c.args).risks;
    // Looks for the one line and ignores others, since the spelling of the number is what matters
    // here.
    EXPECT_TRUE(std::find(risks.begin(), risks.end(), c.risk) != risks.end()) << ::testing::PrintToString(risks);
  }
}

// Two requests built from the same arguments must still differ in their id, because a decision
// finds its request by the id alone.
TEST(TradeApprovalRequest, IsWrittenWithCamelCaseKeysInOrderAndARandomVersion4Id) {
  auto a = buildApprovalRequest("place_market_order", kBuy);
  auto b = buildApprovalRequest("place_market_order", kBuy);
  EXPECT_NE(a.approvalId, b.approvalId);
  // A version 4 UUID has 4 as the first digit of its third group, and 8, 9, a or b as the first of
  // its fourth.
  EXPECT_TRUE(std::regex_match(a.approvalId,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  a.approvalId = "id";
  // The ordered JSON keeps the order in which keys were added, so comparing the text checks the
  // key order as well as the values.
  EXPECT_EQ(toJson(a).dump(),
            R"({"approvalId":"id","exchange":"binance","symbol":"BTC/USDT","side":"buy","amount":0.001,)"
            R"("orderType":"market","contractType":"spot","toolName":"place_market_order",)"
            R"("risks":["Market order — executed at current market price with possible slippage"]})");
  // A cancellation has no amount and no risk line, yet both keys are written, as 0.0 and an empty
  // list, unlike the optional fields.
  auto cancel = buildApprovalRequest("cancel_order", {{"order_id", "1"}, {"symbol", "BTC/USDT"}});
  cancel.approvalId = "id";
  EXPECT_EQ(toJson(cancel).dump(),
            R"({"approvalId":"id","exchange":"binance","symbol":"BTC/USDT","side":"sell","amount":0.0,)"
            R"("orderType":"market","toolName":"cancel_order","risks":[]})");
}

// A near miss such as "False" or "0" leaves the gate on, so a mistyped setting cannot let orders
// through unasked.
TEST(TradeApprovalGate, OnlyTheExactTextFalseSwitchesTheGateOff) {
  struct Case {
    std::optional<std::string> setting;
    bool gated;
  };
  for (const auto& c :
       {Case{"false", false}, Case{"False", true}, Case{"0", true}, Case{std::nullopt, true}, Case{"true", true}}) {
    SCOPED_TRACE(c.setting.value_or("(unset)"));
    Rig rig(c.setting);
    // With the gate off, start runs the real tool to its end. With it on, start returns while the
    // call waits, so the event, the empty slot and the empty recorder must agree.
    auto out = rig.start(0, kBuy, "turn-1");
    EXPECT_EQ(rig.streams["turn-1"].size(), c.gated ? 1u : 0u);
    EXPECT_EQ(out->has_value(), !c.gated);
    EXPECT_EQ(rig.rec->runs.size(), c.gated ? 0u : 1u);
  }
}

TEST(TradeApprovalGate, TwinsKeepNameDescriptionAndSchemaAndOtherToolsRunUntouched) {
  Rig rig;
  ASSERT_EQ(rig.wrapped.size(), 3u);
  EXPECT_EQ(rig.wrapped[0].name, "place_market_order");
  EXPECT_EQ(rig.wrapped[0].description, "Place place_market_order");
  // The schema made by orderTool does not depend on the name, so a tool called "x" serves for the
  // comparison.
  EXPECT_EQ(rig.wrapped[0].parameters, orderTool("x", rig.rec).parameters);
  EXPECT_TRUE(rig.wrapped[0].contextHandler);
  EXPECT_FALSE(rig.wrapped[1].contextHandler);  // get_ticker passes through
  auto out = rig.start(1, {{"symbol", "BTC/USDT"}}, "turn-1");
  ASSERT_TRUE(out->has_value());
  // The first star follows the shared pointer, the second opens the optional.
  EXPECT_EQ((**out)["success"], true);
  EXPECT_TRUE(rig.streams["turn-1"].empty());
}

TEST(TradeApprovalGate, ApprovalRunsTheToolOnceWithTheSameArguments) {
  Rig rig;
  auto out = rig.start(0, kBuy, "turn-1");
  ASSERT_EQ(rig.streams["turn-1"].size(), 1u);
  const auto& event = rig.streams["turn-1"][0];
  EXPECT_EQ(event["type"], "trade_approval_request");
  EXPECT_EQ(event["request"]["toolName"], "place_market_order");
  // The event is out but the call has not ended: it sleeps with one pending entry, and the real
  // tool has not been touched.
  EXPECT_FALSE(out->has_value());
  EXPECT_EQ(rig.gate.pendingCount(), 1u);
  EXPECT_TRUE(rig.rec->runs.empty());

  std::string id = rig.idOf("turn-1");
  // Resolving removes the entry, stores the decision and wakes the timer, but the call itself goes
  // on when the loop next runs, hence the settle() after it.
  EXPECT_TRUE(rig.gate.resolveApproval(id, true));
  rig.settle();
  ASSERT_TRUE(out->has_value());
  // The real tool's answer comes through the twin unaltered, without a trace of the approval.
  EXPECT_EQ((**out).dump(), R"({"success":true,"tool":"place_market_order","data":{"orderId":"42"}})");
  ASSERT_EQ(rig.rec->runs.size(), 1u);
  EXPECT_EQ(rig.rec->runs[0], kBuy);
  // The same decision again finds nothing and places nothing.
  EXPECT_FALSE(rig.gate.resolveApproval(id, true));
  rig.settle();
  EXPECT_EQ(rig.rec->runs.size(), 1u);
  EXPECT_EQ(rig.gate.pendingCount(), 0u);
}

TEST(TradeApprovalGate, RejectionAnswersTheCancelledEnvelopeAndPlacesNothing) {
  Rig rig;
  auto out = rig.start(0, kBuy, "turn-1");
  // An unknown id must not disturb the request that is waiting, even when it comes with an
  // approval.
  EXPECT_FALSE(rig.gate.resolveApproval("not-an-id", true));
  rig.settle();
  EXPECT_FALSE(out->has_value());
  EXPECT_TRUE(rig.gate.resolveApproval(rig.idOf("turn-1"), false));
  rig.settle();
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ((**out).dump(), R"({"success":false,"tool":"place_market_order","error":"Trade cancelled by user"})");
  EXPECT_TRUE(rig.rec->runs.empty());
  // The rejection removed the entry, so a later approval of the same id finds nothing and cannot
  // reverse it.
  EXPECT_FALSE(rig.gate.resolveApproval(rig.idOf("turn-1"), true));
  rig.settle();
  EXPECT_TRUE(rig.rec->runs.empty());
}

TEST(TradeApprovalGate, SeveralRequestsOfOneStepAreDecidedEachByItsOwnId) {
  Rig rig;
  auto first = rig.start(0, kBuy, "turn-1");
  // Started while the first call is still paused, so both wait in the pending map at the same
  // time.
  auto second = rig.start(2, {{"symbol", "BTC/USDT:USDT"}, {"contract_type", "usdm"}}, "turn-1");
  ASSERT_EQ(rig.streams["turn-1"].size(), 2u);
  std::string a = rig.idOf("turn-1", 0), b = rig.idOf("turn-1", 1);
  EXPECT_NE(a, b);
  // Decides the later request first, and the other way round from the first, to show that neither
  // the order of arrival nor the other decision matters.
  EXPECT_TRUE(rig.gate.resolveApproval(b, false));
  rig.settle();
  EXPECT_FALSE(first->has_value());
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ((**second)["error"], "Trade cancelled by user");
  EXPECT_TRUE(rig.gate.resolveApproval(a, true));
  rig.settle();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((**first)["success"], true);
  ASSERT_EQ(rig.rec->runs.size(), 1u);
  EXPECT_EQ(rig.rec->runs[0], kBuy);
}

TEST(TradeApprovalGate, RequestsGoToTheirOwnTurnAndOneNobodyCanTakeIsRejectedAtOnce) {
  Rig rig;
  // The result is not kept. This call stays paused for the rest of the test and is the one entry
  // counted at the end.
  rig.start(0, kBuy, "turn-2");
  EXPECT_TRUE(rig.streams["turn-1"].empty());
  EXPECT_EQ(rig.streams["turn-2"].size(), 1u);

  // The entry is pending before the callback is asked, so its false can be settled like any other
  // rejection. The call then finds its decision already made and ends within start, without
  // sleeping.
  auto orphan = rig.start(0, kBuy, "turn-gone");
  ASSERT_TRUE(orphan->has_value());
  EXPECT_EQ((**orphan)["error"], "Trade cancelled by user");
  EXPECT_EQ(rig.gate.pendingCount(), 1u);  // only turn-2's
  EXPECT_TRUE(rig.rec->runs.empty());
}

// There are two ways out for a waiting call: an abort signal reaches the call that carries it,
// while settleTurn reaches the entries stored under a turn id.
TEST(TradeApprovalGate, ATurnThatEndsOrIsAbortedSettlesItsRequestsAsRejected) {
  Rig rig;
  auto signal = base::AbortSignal::make();
  auto aborted = rig.start(0, kBuy, "turn-1", signal);
  auto ended = rig.start(0, kBuy, "turn-2");
  // Shares turn-1 with the first call but has no signal, so the abort must pass it by.
  auto other = rig.start(2, {{"symbol", "ETH/USDT:USDT"}}, "turn-1");
  ASSERT_EQ(rig.gate.pendingCount(), 3u);
  std::string abortedId = rig.idOf("turn-1", 0), endedId = rig.idOf("turn-2");

  signal->abort();
  rig.settle();
  ASSERT_TRUE(aborted->has_value());
  EXPECT_EQ((**aborted)["error"], "Trade cancelled by user");
  EXPECT_FALSE(other->has_value());  // same turn id, but not of the aborted call

  rig.gate.settleTurn("turn-2");
  rig.settle();
  ASSERT_TRUE(ended->has_value());
  EXPECT_EQ((**ended)["error"], "Trade cancelled by user");

  // A late approval of a settled request must find nothing, whichever way it was settled.
  EXPECT_FALSE(rig.gate.resolveApproval(abortedId, true));
  EXPECT_FALSE(rig.gate.resolveApproval(endedId, true));
  rig.settle();
  EXPECT_TRUE(rig.rec->runs.empty());
  EXPECT_EQ(rig.gate.pendingCount(), 1u);
}

TEST(TradeApprovalGate, AnApprovalFollowedAtOnceByTheTurnsAbortPlacesNothing) {
  // The decision and the stream's close reach the core in one go: the call resumes only after both.
  Rig rig;
  auto signal = base::AbortSignal::make();
  auto out = rig.start(0, kBuy, "turn-1", signal);
  // Stores the approval and removes the entry, but the loop has not run, so the call is still
  // asleep.
  ASSERT_TRUE(rig.gate.resolveApproval(rig.idOf("turn-1"), true));
  // With the entry gone, the abort handler has nothing left to reject and the stored decision
  // stays "approved". What stops the order is the gate's last look at the signal, just before it
  // runs the tool.
  signal->abort();
  rig.settle();
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ((**out)["error"], "Trade cancelled by user");
  EXPECT_TRUE(rig.rec->runs.empty());
}

TEST(TradeApprovalGate, ACallWhoseCoroutineIsDestroyedLeavesNoPendingEntry) {
  auto rec = std::make_shared<Recorder>();
  // Lives outside the block below, so that it can still be asked about its entries once the
  // io_context is gone.
  TradeApprovalGate gate([](const std::string&) { return std::nullopt; });
  std::string id;
  {
    asio::io_context io;
    auto wrapped = gate.wrapTools({orderTool("place_market_order", rec)}, [&](const std::string&, StreamEventJson e) {
      id = e["request"]["approvalId"].get<std::string>();
      return true;
    });
    asio::co_spawn(io, wrapped[0].contextHandler(kBuy, ToolCallContext{"t", "turn", "c", nullptr}),
                   [](std::exception_ptr, ToolResult) {});
    // The call cannot finish without a decision, so the run ends by its time limit and leaves the
    // call paused.
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(gate.pendingCount(), 1u);
  }  // the io_context goes, and with it the paused call's frame
  // Destroying the frame ran the guard's destructor, which removed the entry. Without it, the
  // approval below would return true for a call that no longer exists.
  EXPECT_EQ(gate.pendingCount(), 0u);
  EXPECT_FALSE(gate.resolveApproval(id, true));
  EXPECT_TRUE(rec->runs.empty());
}

// Stands for a tool that has read an open short of 0.5, which is closed by a buy of the same size.
// The arguments play no part.
asio::awaitable<OrderFacts> closingFacts(json) {
  OrderFacts f;
  f.side = "buy";
  f.amount = 0.5;
  f.risks.push_back("Closes a short position of 0.5");
  co_return f;
}

TEST(TradeApprovalGate, AToolsOrderFactsReplaceWhatTheArgumentsCannotTell) {
  auto rec = std::make_shared<Recorder>();
  TradeApprovalGate gate([](const std::string&) { return std::nullopt; });
  Tool close = orderTool("close_perp_position", rec);
  close.describeOrder = closingFacts;
  std::vector<StreamEventJson> events;
  asio::io_context io;
  auto wrapped = gate.wrapTools({close}, [&](const std::string&, StreamEventJson e) {
    events.push_back(std::move(e));
    return true;
  });
  asio::co_spawn(io,
                 wrapped[0].contextHandler({{"symbol", "BTC/USDT:USDT"}, {"contract_type", "usdm"}},
                                           ToolCallContext{"t", "turn", "c", nullptr}),
                 [](std::exception_ptr, ToolResult) {});
  io.run_for(std::chrono::milliseconds(50));
  ASSERT_EQ(events.size(), 1u);
  const auto& r = events[0]["request"];
  // From the name alone a close would read as "sell" with amount 0, so both values here come from
  // the tool's facts.
  EXPECT_EQ(r["side"], "buy");
  EXPECT_EQ(r["amount"], 0.5);
  // The facts' own lines are added after those derived from the name, and do not replace them.
  EXPECT_EQ(r["risks"],
            json({"This will close the entire position at market price", "Closes a short position of 0.5"}));
  // Rejects the paused call, and the run after it lets the call end while the test's locals still
  // exist.
  gate.settleTurn("turn");
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
}

// Copies the facts when it is awaited, not when the tool is built. The gate describes an order
// before asking and again after an approval, so the second reading sees what the test changed in
// between.
asio::awaitable<OrderFacts> factsOf(std::shared_ptr<OrderFacts> current, json) { co_return *current; }

// A gated tool whose order facts the test changes between the request and the user's approval.
struct ApprovedAfterChange {
  json request;       // as the user was shown it
  ToolResult result;  // the tool's answer once approved
  size_t runs = 0;    // how often the real tool ran
};

// Runs one gated call up to its event, applies the change, approves and waits for the answer. When
// a wait fails it returns early with a result that was never filled, which is why callers check
// that it is an object before reading it.
ApprovedAfterChange approveAfterChange(const std::string& toolName, const json& args, std::shared_ptr<OrderFacts> facts,
                                       const std::function<void()>& change) {
  auto rec = std::make_shared<Recorder>();
  TradeApprovalGate gate([](const std::string&) { return std::nullopt; });
  Tool tool = orderTool(toolName, rec);
  tool.describeOrder = [facts](json a) { return factsOf(facts, std::move(a)); };
  std::vector<StreamEventJson> events;
  auto wrapped = gate.wrapTools({tool}, [&](const std::string&, StreamEventJson e) {
    events.push_back(std::move(e));
    return true;
  });
  asio::io_context io;
  std::optional<ToolResult> result;
  asio::co_spawn(io, wrapped[0].contextHandler(args, ToolCallContext{"t", "turn", "c", nullptr}),
                 [&](std::exception_ptr, ToolResult r) { result = std::move(r); });
  ApprovedAfterChange out;
  if (!support::run_until(io, [&] { return !events.empty(); })) return out;
  // The tool is described twice, but the user is to be asked once.
  EXPECT_EQ(events.size(), 1u);
  out.request = events[0]["request"];
  // The change must come before the loop runs on, because the call reads the facts again as soon
  // as it wakes with the approval.
  change();
  EXPECT_TRUE(gate.resolveApproval(out.request["approvalId"], true));
  // The first run may have left the context stopped; without this the approved call might not go
  // on.
  io.restart();
  if (!support::run_until(io, [&] { return result.has_value(); })) return out;
  out.result = std::move(*result);
  out.runs = rec->runs.size();
  return out;
}

// The user approved closing a short of 0.5 with a buy of 0.5; by the time the decision comes the
// position is another, and the close would place another order: nothing is placed.
TEST(TradeApprovalGate, AnApprovedOrderWhosePositionChangedMeanwhileIsNotPlaced) {
  struct Case {
    const char* label;
    std::optional<std::string> side;
    std::optional<double> amount;
    bool runs;
  };
  // "unchanged" is the control that shows an approval does get through. "grown" and "flipped to a
  // long" change one value each, so comparing the side alone or the amount alone would miss one of
  // them. For "gone" the arguments hold no amount to fall back on, so 0 is compared with the
  // approved 0.5.
  const Case cases[] = {
      {"unchanged", "buy", 0.5, true},           {"grown", "buy", 0.8, false},
      {"flipped to a long", "sell", 0.5, false}, {"gone", "unknown", std::nullopt, false},
      {"shrunk to dust", "buy", 0.00001, false},  // written in full, never 1e-05
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto facts = std::make_shared<OrderFacts>();
    facts->side = "buy";
    facts->amount = 0.5;
    auto out =
        approveAfterChange("close_perp_position", {{"symbol", "BTC/USDT:USDT"}, {"contract_type", "usdm"}}, facts, [&] {
          // Writes to the object the tool's describeOrder reads from, so the next description
          // returns these values.
          facts->side = c.side;
          facts->amount = c.amount;
        });
    ASSERT_TRUE(out.result.is_object());
    EXPECT_EQ(out.runs, c.runs ? 1u : 0u);
    EXPECT_EQ(out.result["success"], c.runs) << out.result.dump();
    if (!c.runs) {
      // rfind with position 0 matches at the start of the text alone, which makes it a prefix
      // test; the numbers after it differ from row to row.
      EXPECT_EQ(
          out.result["error"].get<std::string>().rfind("The position changed while the order waited for approval", 0),
          0u);
    }
    // One row checks the full message, with a size small enough to show that the numbers are
    // written without an exponent.
    if (std::string(c.label) == "shrunk to dust") {
      EXPECT_EQ(out.result["error"],
                "The position changed while the order waited for approval (buy 0.5 approved, now buy 0.00001); "
                "nothing was placed");
    }
  }
}

// A swap acts on no position: when the amount it would spend reads otherwise after the decision
// (its token's decimals read once and not again), the refusal says so instead of naming a position.
TEST(TradeApprovalGate, AnApprovedSwapWhoseAmountReadsOtherwiseSaysSoAndIsNotPlaced) {
  auto facts = std::make_shared<OrderFacts>();
  facts->amount = 0.123457;  // rounded to the input token's 6 decimals
  // The argument has seven decimals, one more than the facts give. Once the facts lose their
  // amount, the description falls back to this 0.1234567, which differs from the approved
  // 0.123457.
  const json args = {{"inputMintOrSymbol", "BONK"}, {"outputMintOrSymbol", "SOL"}, {"amount", 0.1234567}};
  // The decimals could not be read again.
  auto out = approveAfterChange("swap_by_mint", args, facts, [&] { facts->amount.reset(); });
  // The user was shown the rounded amount from the facts, not the one in the arguments.
  EXPECT_EQ(out.request["amount"], 0.123457);
  ASSERT_TRUE(out.result.is_object());
  EXPECT_EQ(out.runs, 0u);
  // The gate checks a swap's amount before the general comparison of side and amount, which would
  // otherwise answer with the message about a position.
  EXPECT_EQ(out.result["error"],
            "The amount the swap would spend changed while it waited for approval (0.123457 approved, now "
            "0.1234567); nothing was placed");
}

TEST(TradeApprovalGate, UnknownApprovalIsLoggedAndNotResolved) {
  // The process id keeps test runs going on at the same time from sharing a log file.
  auto path = (std::filesystem::temp_directory_path() / ("tavik-gate-" + std::to_string(::getpid()) + ".log")).string();
  ASSERT_TRUE(initLogger({path, LogLevel::Debug, false, false}).ok());
  TradeApprovalGate gate;
  EXPECT_FALSE(gate.resolveApproval("a-1", true));
  // Log lines may still be waiting to be written, so they are flushed before the file is read.
  flushLogger();
  std::ifstream in(path);
  std::string line;
  // Reads the first line alone, so the warning must be the first thing logged.
  std::getline(in, line);
  auto rec = nlohmann::json::parse(line);
  EXPECT_EQ(rec["level"], "warn");
  EXPECT_EQ(rec["module"], "trade-approval");
  EXPECT_EQ(rec["approvalId"], "a-1");
  EXPECT_EQ(rec["msg"], "Trade approval not found (may have expired or already resolved)");
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace deep_agent
