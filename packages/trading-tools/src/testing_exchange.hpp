/*
 * A typical operation of the scripted client takes two steps: record() appends its name and
 * arguments to one shared list, then answer() returns either the common failure or a copy of a
 * public field the test has filled in. Several operations draw on the same field and the setters
 * do not write to it, so a value sent by one call does not show up in a later read. Venues puts
 * two such clients behind a real manager, call() runs a tool against them to its end, and the test
 * then looks at the envelope and at callsOf(). A field must be set before the call that should see
 * it.
 */
#pragma once
// For the tools' tests: an exchange client whose answers the test scripts and which records every
// call it gets, so a test can assert what a tool sent as well as what it answered. The tools are
// the unit under test; the real clients are tested against fake servers in their own package and
// run under these tools in the end-to-end tests.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "exchange/exchange_client.hpp"
#include "exchange/manager.hpp"
#include "support/http_async.hpp"
#include "trading_tools/tool_response.hpp"

namespace trading_tools::testing {

// One recorded call: the method's name as text and its arguments as a JSON object keyed by
// parameter name, or null for a method that takes none.
struct Call {
  std::string op;
  nlohmann::json args;
};

// The members a test scripts are public and have no setters; assigning one takes effect from the
// next call on. Arguments are recorded but do not influence the answer.
class ScriptedExchange : public exchange::ExchangeClient {
 public:
  using Ex = exchange::Operation;
  template <class T>
  using Task = exchange::Task<T>;

  // With no operations given, offers() answers false for each of them. The set feeds offers()
  // alone: a method called directly still records and answers when its operation is not in the
  // set.
  explicit ScriptedExchange(std::string name, std::set<Ex> offered = {}) : name_(std::move(name)), offered_(offered) {}

  const std::string& name() const override { return name_; }
  bool offers(Ex op) const override { return offered_.count(op) > 0; }

  // The attempt is recorded before the error is looked at, so a refused connection still leaves a
  // "connect" entry. On refusal the connected flag keeps the value it had. Being an asio
  // awaitable, the body runs when it is awaited, so a call that is created and dropped records
  // nothing.
  boost::asio::awaitable<base::Status> connect() override {
    record("connect", {});
    if (connectError) co_return base::fail(*connectError);
    connected = true;
    co_return base::Status();
  }
  // Only clears the flag and leaves no entry in calls, so a test checks a disconnect through
  // isConnected().
  boost::asio::awaitable<void> disconnect() override {
    connected = false;
    co_return;
  }
  bool isConnected() const override { return connected; }

  Task<exchange::Ticker> fetchTicker(std::string symbol) override {
    record("fetchTicker", {{"symbol", symbol}});
    co_return answer(ticker);
  }
  // An absent contract type is recorded as an explicit null, so the key is there either way and a
  // test can tell "not sent" from any text. The limit is not applied: with 30 scripted candles and
  // a limit of 5, all 30 come back.
  Task<std::vector<exchange::Candle>> fetchChart(std::string symbol, std::string timeframe, int limit,
                                                 std::optional<std::string> contractType) override {
    record("fetchChart", {{"symbol", symbol},
                          {"timeframe", timeframe},
                          {"limit", limit},
                          {"contractType", contractType ? nlohmann::json(*contractType) : nlohmann::json()}});
    co_return answer(candles);
  }
  // The empty braces become a JSON null, not an empty object, so an expectation on the arguments
  // of a call without parameters has to compare with null.
  Task<std::vector<exchange::ExchangeBalance>> fetchBalance() override {
    record("fetchBalance", {});
    co_return answer(balances);
  }
  // Price follows the null rule of fetchChart: a market order sent without one records "price":
  // null. The answer is the scripted order as it stands, not one built from these arguments.
  Task<exchange::ExchangeOrder> createOrder(std::string symbol, std::string type, std::string side, double amount,
                                            std::optional<double> price) override {
    record("createOrder", {{"symbol", symbol},
                           {"type", type},
                           {"side", side},
                           {"amount", amount},
                           {"price", price ? nlohmann::json(*price) : nlohmann::json()}});
    co_return answer(order);
  }
  Task<bool> cancelOrder(std::string orderId, std::string symbol) override {
    record("cancelOrder", {{"orderId", orderId}, {"symbol", symbol}});
    co_return answer(cancelled);
  }
  Task<std::vector<exchange::MarketTicker>> fetchMarketTickers() override {
    record("fetchMarketTickers", {});
    co_return answer(marketTickers);
  }
  Task<std::vector<exchange::ExchangePosition>> fetchPositions() override {
    record("fetchPositions", {});
    co_return answer(positions);
  }
  Task<exchange::ExchangeOrder> createPerpOrder(std::string symbol, std::string type, std::string side, double amount,
                                                std::string contractType, exchange::PerpOrderOptions o) override {
    // Starts as an empty object because a default JSON value is null; an order without options is
    // recorded as {} and not as null. Unlike the top-level arguments, an unset option gets no key,
    // so comparing the whole object also proves that nothing extra was sent.
    nlohmann::json options = nlohmann::json::object();
    if (o.price) options["price"] = *o.price;
    if (o.reduceOnly) options["reduceOnly"] = *o.reduceOnly;
    if (o.positionSide) options["positionSide"] = *o.positionSide;
    if (o.stopLoss) options["stopLoss"] = *o.stopLoss;
    if (o.takeProfit) options["takeProfit"] = *o.takeProfit;
    // Turns a trigger into JSON by the same rule: a trigger price of 60000 without a limit gives
    // {"triggerPrice":60000}, and with a limit of 59900 a second key "limitPrice" appears.
    auto trig = [](const exchange::TriggerConfig& c) {
      nlohmann::json j = {{"triggerPrice", c.triggerPrice}};
      if (c.limitPrice) j["limitPrice"] = *c.limitPrice;
      return j;
    };
    // The plain stopLoss price and the stopLossConfig object have separate keys, so a test sees
    // which of the two forms the tool chose, or that it sent both.
    if (o.stopLossConfig) options["stopLossConfig"] = trig(*o.stopLossConfig);
    if (o.takeProfitConfig) options["takeProfitConfig"] = trig(*o.takeProfitConfig);
    record("createPerpOrder", {{"symbol", symbol},
                               {"type", type},
                               {"side", side},
                               {"amount", amount},
                               {"contractType", contractType},
                               {"options", options}});
    co_return answer(order);
  }
  Task<bool> cancelPerpOrder(std::string orderId, std::string symbol, std::string contractType) override {
    record("cancelPerpOrder", {{"orderId", orderId}, {"symbol", symbol}, {"contractType", contractType}});
    co_return answer(cancelled);
  }
  Task<exchange::LeverageInfo> setLeverage(std::string symbol, int leverage, std::string contractType) override {
    record("setLeverage", {{"symbol", symbol}, {"leverage", leverage}, {"contractType", contractType}});
    co_return answer(leverage_);
  }
  Task<exchange::LeverageInfo> getLeverage(std::string symbol, std::string contractType) override {
    record("getLeverage", {{"symbol", symbol}, {"contractType", contractType}});
    co_return answer(leverage_);
  }
  boost::asio::awaitable<base::Status> setMarginType(std::string symbol, std::string marginType,
                                                     std::string contractType) override {
    record("setMarginType", {{"symbol", symbol}, {"marginType", marginType}, {"contractType", contractType}});
    // A status carries no value, so answer() cannot be used and the common failure is checked by
    // hand. Leaving this out would make the one operation without a scripted value ignore it.
    if (failure) co_return base::fail(*failure);
    co_return base::Status();
  }
  Task<exchange::ExchangeOrder> closePosition(std::string symbol, std::string contractType,
                                              std::optional<std::string> positionSide) override {
    record("closePosition", {{"symbol", symbol},
                             {"contractType", contractType},
                             {"positionSide", positionSide ? nlohmann::json(*positionSide) : nlohmann::json()}});
    co_return answer(order);
  }
  Task<exchange::FundingInfo> fetchFundingRate(std::string symbol, std::string contractType) override {
    record("fetchFundingRate", {{"symbol", symbol}, {"contractType", contractType}});
    co_return answer(funding);
  }
  Task<exchange::Ticker> fetchPerpTicker(std::string symbol, std::string contractType) override {
    record("fetchPerpTicker", {{"symbol", symbol}, {"contractType", contractType}});
    co_return answer(ticker);
  }
  Task<std::vector<std::string>> listPerpMarkets(std::string contractType) override {
    record("listPerpMarkets", {{"contractType", contractType}});
    co_return answer(markets);
  }
  Task<std::string> fetchPositionMode(std::string symbol, std::string contractType) override {
    record("fetchPositionMode", {{"symbol", symbol}, {"contractType", contractType}});
    co_return answer(positionMode);
  }
  // Answers the scripted mode, not the one requested: with the default field, asking for another
  // mode still returns "oneway". The requested mode is found in the recorded arguments.
  Task<std::string> setPositionMode(std::string symbol, std::string mode, std::string contractType) override {
    record("setPositionMode", {{"symbol", symbol}, {"mode", mode}, {"contractType", contractType}});
    co_return answer(positionMode);
  }
  Task<exchange::ProtectiveOrder> setStopLoss(std::string symbol, double triggerPrice, std::string contractType,
                                              exchange::ProtectiveOrderOptions o) override {
    record("setStopLoss", protectiveArgs(symbol, triggerPrice, contractType, o));
    co_return answer(protective);
  }
  Task<exchange::ProtectiveOrder> setTakeProfit(std::string symbol, double triggerPrice, std::string contractType,
                                                exchange::ProtectiveOrderOptions o) override {
    record("setTakeProfit", protectiveArgs(symbol, triggerPrice, contractType, o));
    co_return answer(protective);
  }
  // The filter is recorded, not applied; the whole scripted list comes back whatever the text is.
  Task<std::vector<std::string>> listSpotMarkets(std::optional<std::string> filter) override {
    record("listSpotMarkets", {{"filter", filter ? nlohmann::json(*filter) : nlohmann::json()}});
    co_return answer(markets);
  }
  Task<std::vector<exchange::ExchangeOrder>> fetchOpenOrders(std::optional<std::string> symbol) override {
    record("fetchOpenOrders", {{"symbol", symbol ? nlohmann::json(*symbol) : nlohmann::json()}});
    co_return answer(orders);
  }
  Task<std::vector<exchange::ExchangeOrder>> fetchOrderHistory(std::string symbol, std::optional<int> limit) override {
    record("fetchOrderHistory", {{"symbol", symbol}, {"limit", limit ? nlohmann::json(*limit) : nlohmann::json()}});
    co_return answer(orders);
  }
  Task<std::vector<exchange::ExchangeOrder>> fetchPerpOpenOrders(std::string contractType,
                                                                 std::optional<std::string> symbol) override {
    record("fetchPerpOpenOrders",
           {{"contractType", contractType}, {"symbol", symbol ? nlohmann::json(*symbol) : nlohmann::json()}});
    co_return answer(orders);
  }
  Task<std::vector<exchange::ExchangeOrder>> fetchPerpOrderHistory(std::string contractType, std::string symbol,
                                                                   std::optional<int> limit) override {
    record("fetchPerpOrderHistory", {{"contractType", contractType},
                                     {"symbol", symbol},
                                     {"limit", limit ? nlohmann::json(*limit) : nlohmann::json()}});
    co_return answer(orders);
  }
  Task<int> cancelAllOrders(std::string symbol) override {
    record("cancelAllOrders", {{"symbol", symbol}});
    co_return answer(cancelledCount);
  }
  Task<int> cancelAllPerpOrders(std::string symbol, std::string contractType) override {
    record("cancelAllPerpOrders", {{"symbol", symbol}, {"contractType", contractType}});
    co_return answer(cancelledCount);
  }
  Task<exchange::SwapQuote> getSwapQuoteByMint(exchange::SwapRequest r) override {
    record("getSwapQuoteByMint", swapArgs(r));
    co_return answer(quote);
  }
  Task<exchange::ExchangeOrder> createSwapByMint(exchange::SwapRequest r) override {
    record("createSwapByMint", swapArgs(r));
    co_return answer(order);
  }

  // Calls of one operation, in order.
  std::vector<nlohmann::json> callsOf(const std::string& op) const {
    // Returns copies of the arguments, so the result stays valid while later calls grow the list.
    // An operation that was not called gives an empty vector, which is how a test shows that a
    // tool stopped before reaching the exchange.
    std::vector<nlohmann::json> out;
    for (const auto& c : calls)
      if (c.op == op) out.push_back(c.args);
    return out;
  }

  std::string name_;
  std::set<Ex> offered_;
  // Starts out true, so a test that is not about connecting needs no connect() first.
  bool connected = true;
  // Kept apart from the failure below: connecting can be refused while the operations answer, and
  // operations can fail on a client that connects.
  std::optional<base::Error> connectError;
  // When set, every scripted operation fails with it.
  std::optional<base::Error> failure;
  // Grows over the client's whole life and is not reset between tool calls, so a test with several
  // steps counts on top of the earlier entries or clears the list itself.
  std::vector<Call> calls;

  // Both the spot and the perpetual ticker answer this value, and its symbol is not adapted to the
  // request: asking for "ETH/USDT" still gives "BTC/USDT".
  exchange::Ticker ticker{"BTC/USDT", 67123.456, 67120, 67125, 1000, 2.5, 1'700'000'000'000};
  // The lists start empty, and an empty list is a successful answer, not an error.
  std::vector<exchange::Candle> candles;
  std::vector<exchange::ExchangeBalance> balances;
  // Shared by spot orders, perpetual orders, closing a position and swaps.
  exchange::ExchangeOrder order;
  // False here is still a successful answer that carries false; an error needs failure to be set.
  bool cancelled = true;
  std::vector<exchange::MarketTicker> marketTickers;
  std::vector<exchange::ExchangePosition> positions;
  // Answered by both the setter and the getter, so setting a leverage does not alter what is read
  // afterwards.
  exchange::LeverageInfo leverage_;
  exchange::FundingInfo funding;
  // Shared by the spot and the perpetual market listings, so a test of one cannot give the other
  // different markets at the same time.
  std::vector<std::string> markets;
  std::string positionMode = "oneway";
  exchange::ProtectiveOrder protective;
  // Shared by the open orders and the order history, spot and perpetual alike; neither a symbol
  // nor a limit narrows it.
  std::vector<exchange::ExchangeOrder> orders;
  int cancelledCount = 0;
  exchange::SwapQuote quote;

 private:
  // Must come before answer() in each operation: a call that is scripted to fail then still
  // appears in the list with what was sent.
  void record(std::string op, nlohmann::json args) { calls.push_back({std::move(op), std::move(args)}); }
  template <class T>
  base::Result<T> answer(const T& value) const {
    // The failure wins over any scripted value. The value is taken by const reference and copied
    // into the result, so the same script serves any number of calls.
    if (failure) return base::fail(*failure);
    return value;
  }
  // Shared by stop loss and take profit so that both are recorded in one shape. Unset options get
  // no key: with only an amount of 0.5 set, "options" is {"amount":0.5}, and with none set it is
  // {}.
  static nlohmann::json protectiveArgs(const std::string& symbol, double trigger, const std::string& contractType,
                                       const exchange::ProtectiveOrderOptions& o) {
    nlohmann::json options = nlohmann::json::object();
    if (o.positionSide) options["positionSide"] = *o.positionSide;
    if (o.amount) options["amount"] = *o.amount;
    if (o.limitPrice) options["limitPrice"] = *o.limitPrice;
    return {{"symbol", symbol}, {"triggerPrice", trigger}, {"contractType", contractType}, {"options", options}};
  }
  static nlohmann::json swapArgs(const exchange::SwapRequest& r) {
    nlohmann::json j = {
        {"inputMintOrSymbol", r.inputMintOrSymbol}, {"outputMintOrSymbol", r.outputMintOrSymbol}, {"amount", r.amount}};
    // The slippage sits beside the amount, not under "options", and has no key when the request
    // leaves it out, so a default added by a tool becomes visible.
    if (r.slippageBps) j["slippageBps"] = *r.slippageBps;
    return j;
  }
};

// Every optional operation of the exchange client; none of the aggregator's.
inline std::set<exchange::Operation> exchangeOperations() {
  using O = exchange::Operation;
  std::set<O> out;
  // Walks the enumerators by number from 0 through CancelAllPerpOrders, so it depends on their
  // order and on there being no gaps. An operation numbered after that last one stays out until
  // the bound is moved.
  for (int i = 0; i <= static_cast<int>(O::CancelAllPerpOrders); ++i) out.insert(static_cast<O>(i));
  return out;
}
inline std::set<exchange::Operation> swapOperations() {
  return {exchange::Operation::GetSwapQuoteByMint, exchange::Operation::CreateSwapByMint};
}

// A manager over "binance" and, when asked, "jupiter"; "binance" is active.
struct Venues {
  // Both clients exist even when jupiter is not registered. The manager shares ownership of the
  // same objects, so scripting them through these members after construction still reaches the
  // tools.
  std::shared_ptr<ScriptedExchange> binance = std::make_shared<ScriptedExchange>("binance", exchangeOperations());
  std::shared_ptr<ScriptedExchange> jupiter = std::make_shared<ScriptedExchange>("jupiter", swapOperations());
  std::shared_ptr<exchange::ExchangeManager> manager;

  explicit Venues(bool withJupiter = true) {
    std::vector<exchange::ExchangeClientPtr> clients{binance};
    if (withJupiter) clients.push_back(jupiter);
    manager = std::make_shared<exchange::ExchangeManager>(clients);
  }
};

// Runs one tool call to its end under a deadline; the envelope as the model reads it.
inline ToolResponse call(const AgentTool& tool, nlohmann::json args) {
  // The handler is called directly, so nothing checks the arguments against the tool's schema
  // first. If the run yields no result, an empty response is returned, and the test's expectations
  // on the envelope fail in place of an empty optional being read.
  auto r = support::run_for(tool.handler(std::move(args)));
  return r ? *r : ToolResponse();
}

// The reference points into the list that was passed, so that list has to outlive it; a temporary
// list would leave it dangling. The first tool of that name wins, and an unknown name throws, so a
// misspelt one ends the test at once.
inline const AgentTool& toolNamed(const deep_agent::ToolList& tools, const std::string& name) {
  for (const auto& t : tools)
    if (t.name == name) return t;
  throw std::runtime_error("no tool " + name);
}

}  // namespace trading_tools::testing
