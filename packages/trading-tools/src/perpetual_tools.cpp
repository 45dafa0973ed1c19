// Perpetual futures tools (USD-M "usdm" and COIN-M "coinm"): orders with attached stop-loss and
// take-profit, protective orders for open positions, closing and reducing positions, leverage,
// margin type, position mode, tickers, funding, market search, open orders and history. No guard:
// each acts on the active exchange and fails with the manager's message when it lacks the
// operation. The eight order tools are gated; the four that act on an open position describe to
// the gate the side and size the position gives the order.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>

#include "exchange/manager.hpp"
#include "trading_tools/order_data.hpp"
#include "trading_tools/order_preview.hpp"
#include "trading_tools/perpetual_positions.hpp"
#include "trading_tools/tool_params.hpp"
#include "trading_tools/tool_response.hpp"
#include "trading_tools/tool_sets.hpp"

namespace trading_tools {
namespace {

using boost::asio::awaitable;
using nlohmann::json;
using Out = base::Result<ToolData>;

// A missing protective order becomes an explicit JSON null, so stopLossOrder and takeProfitOrder
// are there in each reply of a placed order, and a null shows that no such order was returned.
ToolData orNullOrder(const std::optional<exchange::ProtectiveOrder>& p) {
  return p ? protectiveOrderData(*p) : ToolData(nullptr);
}

// Reads a number that must be given, such as amount, trigger_price or a limit order's price.
// Whatever positiveFiniteArg turns down ends as one InvalidParams error that names the key, so
// callers can pass it on unchanged: for key "price" the text is "price must be a finite number
// greater than 0".
base::Result<double> quantity(const json& args, const char* key) {
  auto v = positiveFiniteArg(args, key);
  if (!v) return base::fail(std::string(key) + " must be a finite number greater than 0", base::Errc::InvalidParams);
  return *v;
}

// A trigger or limit price that is given must be finite and above 0: an order at price 0 or at
// infinity is never what was meant.
base::Status optionalPrice(const json& args, const char* key) {
  // Only a missing key skips the check; a key that is present with a JSON null still goes to
  // positiveFiniteArg.
  if (!args.contains(key)) return {};
  if (!positiveFiniteArg(args, key))
    return base::fail(std::string(key) + " must be a finite number greater than 0", base::Errc::InvalidParams);
  return {};
}

// Has three outcomes that callers must keep apart: an error for a config with a bad price, a
// success holding the config, and a success holding an empty optional when the key is absent or
// its value is not an object, which counts as none given.
base::Result<std::optional<exchange::TriggerConfig>> triggerConfig(const json& args, const char* key) {
  if (!args.contains(key) || !args[key].is_object()) return std::optional<exchange::TriggerConfig>();
  const json& c = args[key];
  auto trigger = positiveFiniteArg(c, "trigger_price");
  if (!trigger)
    return base::fail(std::string(key) + ".trigger_price must be a finite number greater than 0",
                      base::Errc::InvalidParams);
  if (auto st = optionalPrice(c, "limit_price"); !st.ok()) {
    // optionalPrice knows only the inner key, so the outer one is put in front: a limit_price of 0
    // inside stop_loss_config gives "stop_loss_config.limit_price must be a finite number greater
    // than 0".
    return base::fail(std::string(key) + "." + st.error().message(), base::Errc::InvalidParams);
  }
  return std::optional<exchange::TriggerConfig>(exchange::TriggerConfig{*trigger, numberArg(c, "limit_price")});
}

// The options of an order with its attached protection; absent parameters stay absent.
base::Result<exchange::PerpOrderOptions> orderOptions(const json& args) {
  exchange::PerpOrderOptions o;
  o.reduceOnly = boolArg(args, "reduce_only");
  // Both plain prices are checked before numberArg reads them below, so a bad stop_loss fails the
  // whole order instead of being sent or quietly dropped.
  for (const char* key : {"stop_loss", "take_profit"})
    if (auto st = optionalPrice(args, key); !st.ok()) return base::fail(std::move(st).error());
  o.stopLoss = numberArg(args, "stop_loss");
  o.takeProfit = numberArg(args, "take_profit");
  auto sl = triggerConfig(args, "stop_loss_config");
  if (!sl.ok()) return base::fail(std::move(sl).error());
  // The plain price and the config are copied side by side: a call that gives both stop_loss and
  // stop_loss_config sets both fields, and nothing here picks one over the other.
  o.stopLossConfig = *sl;
  auto tp = triggerConfig(args, "take_profit_config");
  if (!tp.ok()) return base::fail(std::move(tp).error());
  o.takeProfitConfig = *tp;
  o.positionSide = textArg(args, "position_side");
  return o;
}

// Shared body of the market and limit order tools; type is "market" or "limit". The amount, price
// and protection are checked before the one exchange call, so a bad one returns an error with
// nothing placed. Parameters are taken by value, since a coroutine's frame keeps its own copies
// while a reference could dangle after the first suspension.
awaitable<Out> placePerpOrder(ExchangeManagerPtr em, std::string type, json args) {
  std::string symbol = requiredText(args, "symbol"), side = requiredText(args, "side");
  std::string contractType = requiredText(args, "contract_type");
  auto amount = quantity(args, "amount");
  if (!amount.ok()) co_return base::fail(std::move(amount).error());
  auto options = orderOptions(args);
  if (!options.ok()) co_return base::fail(std::move(options).error());
  std::optional<double> price;
  // A price is required for a limit order and not looked at for a market order, so a stray price
  // in a market call changes nothing. The optional also decides below whether the reply has a
  // price.
  if (type == "limit") {
    auto p = quantity(args, "price");
    if (!p.ok()) co_return base::fail(std::move(p).error());
    price = *p;
    options->price = price;
  }
  auto order = co_await em->createPerpOrder(symbol, type, side, *amount, contractType, *options);
  if (!order.ok()) co_return base::fail(std::move(order).error());
  // symbol and amount come from the order the client returned, so the amount can differ from the
  // one asked for; side, contract type and price repeat the request.
  ToolData data = {
      {"symbol", order->symbol}, {"contractType", contractType}, {"side", side}, {"amount", order->amount}};
  if (price) data["price"] = *price;
  data["orderId"] = order->id;
  data["status"] = order->status;
  data["stopLossOrder"] = orNullOrder(order->stopLossOrder);
  data["takeProfitOrder"] = orNullOrder(order->takeProfitOrder);
  // The order is live without the protection asked for: say why, so nobody takes it as protected.
  data["stopLossError"] = orAbsent(order->stopLossError);
  data["takeProfitError"] = orAbsent(order->takeProfitError);
  co_return data;
}

awaitable<Out> cancelPerpOrder(ExchangeManagerPtr em, json args) {
  std::string orderId = requiredText(args, "order_id"), symbol = requiredText(args, "symbol");
  std::string contractType = requiredText(args, "contract_type");
  auto cancelled = co_await em->cancelPerpOrder(orderId, symbol, contractType);
  if (!cancelled.ok()) co_return base::fail(std::move(cancelled).error());
  co_return ToolData{
      {"contractType", contractType}, {"orderId", orderId}, {"cancelled", *cancelled}, {"symbol", symbol}};
}

// The approval request named the position it found under the exact symbol (or found none and said
// the order will be refused); the venue client would also take other spellings of the market. So
// the order runs only on the position the request described. A client without the operation is
// left to answer its own "does not support" message.
awaitable<base::Status> ensureDescribedPosition(ExchangeManagerPtr em, exchange::Operation op, json args) {
  auto client = em->getActiveExchange();
  // An OK status does not always mean that a position was found: with no active exchange, or one
  // that does not offer op, the check steps aside and the caller's own order call gives the
  // answer. Going on instead would put a read error or "No open position found" in place of that
  // message.
  if (!client || !client->offers(op)) co_return base::Status();
  std::string symbol = requiredText(args, "symbol"), contractType = requiredText(args, "contract_type");
  // The positions are read afresh when the order runs, so a position closed since the approval
  // request was described is refused here.
  auto positions = co_await em->getPositions();
  if (!positions.ok()) co_return base::fail(std::move(positions).error());
  if (!findPosition(*positions, symbol, contractType, textArg(args, "position_side")))
    co_return base::fail(noPositionMessage(symbol, contractType));
  co_return base::Status();
}

// Places a stop-loss or take-profit for an open position. The flag picks both the operation tested
// by ensureDescribedPosition and the manager call further down, and the two must agree. The
// numbers are checked first, so a bad one costs no exchange call; then comes the position, and
// last the order.
awaitable<Out> protectPosition(ExchangeManagerPtr em, bool stopLoss, json args) {
  std::string symbol = requiredText(args, "symbol"), contractType = requiredText(args, "contract_type");
  auto trigger = quantity(args, "trigger_price");
  if (!trigger.ok()) co_return base::fail(std::move(trigger).error());
  // amount goes through the price check because the rule is the same: it may be left out, but when
  // given it must be finite and above 0.
  for (const char* key : {"limit_price", "amount"})
    if (auto st = optionalPrice(args, key); !st.ok()) co_return base::fail(std::move(st).error());
  auto op = stopLoss ? exchange::Operation::SetStopLoss : exchange::Operation::SetTakeProfit;
  if (auto st = co_await ensureDescribedPosition(em, op, args); !st.ok()) co_return base::fail(std::move(st).error());
  exchange::ProtectiveOrderOptions o;
  o.limitPrice = numberArg(args, "limit_price");
  o.positionSide = textArg(args, "position_side");
  // When no amount is given the field stays empty and goes to the client that way, while
  // describePositionOrder starts from the whole position size: with a position of 4, the
  // description is based on 4 and o.amount holds nothing.
  o.amount = numberArg(args, "amount");
  // A starting value only: both branches overwrite it, so callers do not see the text "not
  // placed".
  base::Result<exchange::ProtectiveOrder> placed = base::fail("not placed");
  if (stopLoss) {
    placed = co_await em->setStopLoss(symbol, *trigger, contractType, o);
  } else {
    placed = co_await em->setTakeProfit(symbol, *trigger, contractType, o);
  }
  if (!placed.ok()) co_return base::fail(std::move(placed).error());
  co_return ToolData{{"symbol", symbol},
                     {"contractType", contractType},
                     {"orderId", placed->id},
                     {"type", placed->type},
                     {"orderType", placed->orderType},
                     {"triggerPrice", placed->triggerPrice},
                     {"limitPrice", orNull(placed->limitPrice)},
                     {"amount", placed->amount},
                     {"side", placed->side},
                     {"positionSide", orNull(placed->positionSide)}};
}

// No size is passed on: the manager call gets only the symbol, contract type and position side,
// and closedAmount and side in the reply are read from the order that came back.
awaitable<Out> closePosition(ExchangeManagerPtr em, json args) {
  std::string symbol = requiredText(args, "symbol"), contractType = requiredText(args, "contract_type");
  // The position side is part of the check, so asking to close "short" while only a long is open
  // stops here.
  if (auto st = co_await ensureDescribedPosition(em, exchange::Operation::ClosePosition, args); !st.ok())
    co_return base::fail(std::move(st).error());
  auto order = co_await em->closePosition(symbol, contractType, textArg(args, "position_side"));
  if (!order.ok()) co_return base::fail(std::move(order).error());
  co_return ToolData{{"symbol", symbol},    {"contractType", contractType}, {"closedAmount", order->amount},
                     {"side", order->side}, {"orderId", order->id},         {"status", order->status}};
}

awaitable<Out> getPerpPositions(ExchangeManagerPtr em, json) {
  auto positions = co_await em->getPositions();
  if (!positions.ok()) co_return base::fail(std::move(positions).error());
  // Both start as arrays, since a default ToolData is null: with no open positions the reply has
  // two empty lists rather than nulls.
  ToolData usdm = ToolData::array(), coinm = ToolData::array();
  double totalPnl = 0;
  for (const auto& p : *positions) {
    if (p.contractType == "usdm") usdm.push_back(positionData(p));
    if (p.contractType == "coinm") coinm.push_back(positionData(p));
    totalPnl += p.pnl;
  }
  co_return ToolData{{"usdm", std::move(usdm)}, {"coinm", std::move(coinm)}, {"totalPnl", totalPnl}};
}

// Reduces a position with an opposite market order. It looks the position up itself instead of
// calling ensureDescribedPosition, because it needs the size for the limit check and the side for
// the order. For a long of 5 and an amount of 2 it sells 2 and reports 3 remaining; for a short of
// 5 it buys 2.
awaitable<Out> reducePosition(ExchangeManagerPtr em, json args) {
  std::string symbol = requiredText(args, "symbol"), contractType = requiredText(args, "contract_type");
  auto amount = quantity(args, "amount");
  if (!amount.ok()) co_return base::fail(std::move(amount).error());
  auto positionSide = textArg(args, "position_side");
  auto positions = co_await em->getPositions();
  if (!positions.ok()) co_return base::fail(std::move(positions).error());
  const auto* position = findPosition(*positions, symbol, contractType, positionSide);
  if (!position) co_return base::fail(noPositionMessage(symbol, contractType));
  // An amount equal to the size passes and leaves 0; only more than the size is refused, so 5 of 5
  // goes through and 6 of 5 does not.
  if (*amount > position->size)
    co_return base::fail(fmt::format(
        "Cannot reduce {} contracts. Current position size is {}. Use close_perp_position to close entirely.", *amount,
        position->size));
  exchange::PerpOrderOptions o;
  // Reduce-only keeps the order from opening a position the other way if the position shrinks or
  // closes between the read above and the order.
  o.reduceOnly = true;
  o.positionSide = positionSide;
  std::string side = closingSide(*position);
  // Read before the order: the position record is not read again afterwards.
  double size = position->size;
  // This is the side of the position, reported as closingSide, while side in the reply is the
  // order's: reducing a long sends a "sell" and reports closingSide "long".
  std::string positionSideName = position->side;
  auto order = co_await em->createPerpOrder(symbol, "market", side, *amount, contractType, o);
  if (!order.ok()) co_return base::fail(std::move(order).error());
  // remainingPosition is worked out from the size read before the order and the amount asked for,
  // not read back from the exchange; reducedAmount is the returned order's own amount.
  co_return ToolData{{"symbol", symbol},        {"contractType", contractType},       {"reducedAmount", order->amount},
                     {"side", order->side},     {"closingSide", positionSideName},    {"orderId", order->id},
                     {"status", order->status}, {"remainingPosition", size - *amount}};
}

// Setting and reading leverage answer in this one shape. The contract type comes from the request
// and the rest from the client's record, so after a change the reply shows the leverage the client
// reports, not a copy of the one asked for.
ToolData leverageData(const std::string& contractType, const exchange::LeverageInfo& l) {
  return {{"contractType", contractType},
          {"symbol", l.symbol},
          {"leverage", l.leverage},
          {"maxLeverage", l.maxLeverage},
          {"marginType", l.marginType}};
}

awaitable<Out> setLeverage(ExchangeManagerPtr em, json args) {
  std::string symbol = requiredText(args, "symbol"), contractType = requiredText(args, "contract_type");
  int leverage = static_cast<int>(integerArg(args, "leverage").value_or(0));
  auto r = co_await em->setLeverage(symbol, leverage, contractType);
  if (!r.ok()) co_return base::fail(std::move(r).error());
  co_return leverageData(contractType, *r);
}

awaitable<Out> getLeverage(ExchangeManagerPtr em, json args) {
  std::string symbol = requiredText(args, "symbol"), contractType = requiredText(args, "contract_type");
  auto r = co_await em->getLeverage(symbol, contractType);
  if (!r.ok()) co_return base::fail(std::move(r).error());
  co_return leverageData(contractType, *r);
}

// The manager call returns just a status, so the reply repeats the requested margin type once the
// call has succeeded.
awaitable<Out> setMarginType(ExchangeManagerPtr em, json args) {
  std::string symbol = requiredText(args, "symbol"), contractType = requiredText(args, "contract_type");
  std::string marginType = requiredText(args, "margin_type");
  auto st = co_await em->setMarginType(symbol, marginType, contractType);
  if (!st.ok()) co_return base::fail(std::move(st).error());
  co_return ToolData{{"symbol", symbol}, {"contractType", contractType}, {"marginType", marginType}};
}

awaitable<Out> getPerpTicker(ExchangeManagerPtr em, json args) {
  std::string symbol = requiredText(args, "symbol"), contractType = requiredText(args, "contract_type");
  auto t = co_await em->getPerpTicker(symbol, contractType);
  if (!t.ok()) co_return base::fail(std::move(t).error());
  // The client fills an absent price with 0; the futures 24-hour ticker has no bid or ask at all,
  // and a quote of 0 would read as a real one.
  auto price = [](double v) { return v > 0 ? ToolData(v) : ToolData(); };
  // Only last, bid and ask turn 0 into null. Volume and 24-hour change go out as they are, because
  // 0 is a real value for them and the change can be negative: a last of 67000 with no bid and a
  // change of -0.5 gives 67000, null and -0.5.
  co_return ToolData{{"symbol", symbol},         {"contractType", contractType}, {"last", price(t->last)},
                     {"bid", price(t->bid)},     {"ask", price(t->ask)},         {"volume", t->volume},
                     {"change24h", t->change24h}};
}

// The direction is read off the sign of the rate: 0.0001 gives longs_pay_shorts, -0.0001 gives
// shorts_pay_longs, and 0 falls in with the positive rates. The client's fundingTime goes out
// under the name nextFundingTime.
awaitable<Out> getFundingRate(ExchangeManagerPtr em, json args) {
  std::string symbol = requiredText(args, "symbol"), contractType = requiredText(args, "contract_type");
  auto f = co_await em->getFundingRate(symbol, contractType);
  if (!f.ok()) co_return base::fail(std::move(f).error());
  co_return ToolData{{"contractType", contractType},
                     {"symbol", f->symbol},
                     {"fundingRate", f->fundingRate},
                     {"markPrice", f->markPrice},
                     {"nextFundingTime", f->fundingTime},
                     {"direction", f->fundingRate >= 0 ? "longs_pay_shorts" : "shorts_pay_longs"}};
}

// Applied to both the filter and the market name, so a search ignores case. It works byte by byte
// and takes unsigned char because std::tolower is undefined for negative values.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

awaitable<Out> searchPerpMarkets(ExchangeManagerPtr em, json args) {
  std::string contractType = requiredText(args, "contract_type");
  auto filter = textArg(args, "filter");
  auto markets = co_await em->listPerpMarkets(contractType);
  if (!markets.ok()) co_return base::fail(std::move(markets).error());
  std::vector<std::string> kept;
  // No filter becomes an empty needle, which keeps every market. Otherwise the match is a plain
  // substring anywhere in the name: "usdt" finds "BTC/USDT:USDT".
  std::string needle = lower(filter.value_or(""));
  for (const auto& m : *markets)
    if (needle.empty() || lower(m).find(needle) != std::string::npos) kept.push_back(m);
  ToolData data = {{"contractType", contractType}};
  putMarketsPage(data, kept, filter);
  co_return data;
}

awaitable<Out> getPositionMode(ExchangeManagerPtr em, json args) {
  std::string symbol = requiredText(args, "symbol"), contractType = requiredText(args, "contract_type");
  auto mode = co_await em->getPositionMode(symbol, contractType);
  if (!mode.ok()) co_return base::fail(std::move(mode).error());
  co_return ToolData{{"symbol", symbol}, {"contractType", contractType}, {"mode", *mode}};
}

// The mode in the reply is what the client returned, not the requested text repeated.
awaitable<Out> setPositionMode(ExchangeManagerPtr em, json args) {
  std::string symbol = requiredText(args, "symbol"), contractType = requiredText(args, "contract_type");
  auto mode = co_await em->setPositionMode(symbol, requiredText(args, "mode"), contractType);
  if (!mode.ok()) co_return base::fail(std::move(mode).error());
  co_return ToolData{{"symbol", symbol}, {"contractType", contractType}, {"mode", *mode}};
}

// Used for open orders and for history. The reduceOnly option is set for both; status only for
// history, where orders may have ended in different ways, such as filled, cancelled or expired.
ToolData perpOrderList(const std::vector<exchange::ExchangeOrder>& orders, bool history) {
  ToolData out = ToolData::array();
  for (const auto& o : orders) out.push_back(orderListItem(o, {.reduceOnly = true, .status = history}));
  return out;
}

awaitable<Out> listPerpOpenOrders(ExchangeManagerPtr em, json args) {
  std::string contractType = requiredText(args, "contract_type");
  // Without a symbol the empty optional is passed on to ask for the orders of all pairs, and the
  // reply shows symbol as null.
  auto symbol = textArg(args, "symbol");
  auto orders = co_await em->getPerpOpenOrders(contractType, symbol);
  if (!orders.ok()) co_return base::fail(std::move(orders).error());
  co_return ToolData{{"contractType", contractType},
                     {"total", orders->size()},
                     {"symbol", orNull(symbol)},
                     {"orders", perpOrderList(*orders, false)}};
}

awaitable<Out> cancelAllPerpOrders(ExchangeManagerPtr em, json args) {
  std::string symbol = requiredText(args, "symbol"), contractType = requiredText(args, "contract_type");
  auto count = co_await em->cancelAllPerpOrders(symbol, contractType);
  if (!count.ok()) co_return base::fail(std::move(count).error());
  co_return ToolData{{"symbol", symbol}, {"contractType", contractType}, {"cancelledCount", *count}};
}

awaitable<Out> listPerpOrderHistory(ExchangeManagerPtr em, json args) {
  std::string contractType = requiredText(args, "contract_type"), symbol = requiredText(args, "symbol");
  // Left empty when the caller gives no limit, so the default is chosen behind the manager call
  // and not here. The bounds of 1 to 500 stand in the tool's schema.
  std::optional<int> limit;
  if (auto l = integerArg(args, "limit")) limit = static_cast<int>(*l);
  auto orders = co_await em->getPerpOrderHistory(contractType, symbol, limit);
  if (!orders.ok()) co_return base::fail(std::move(orders).error());
  co_return ToolData{{"contractType", contractType},
                     {"total", orders->size()},
                     {"symbol", symbol},
                     {"orders", perpOrderList(*orders, true)}};
}

using Body = std::function<awaitable<Out>(ExchangeManagerPtr, json)>;

// Binds a body to the manager. The lambda is no coroutine itself: it hands em and the moved args
// to body, and the bodies take both by value, so their frames own what they use after the call
// returns. A body with reference parameters could be left with dangling ones once it suspends.
AgentTool perpTool(const char* name, const char* description, json parameters, ExchangeManagerPtr em, Body body) {
  return makeTool(name, description, std::move(parameters),
                  [em, body = std::move(body)](json args) { return body(em, std::move(args)); });
}

// A tool that acts on an open position, with the describer the approval gate asks.
AgentTool positionTool(const char* name, const char* description, json parameters, ExchangeManagerPtr em, Body body,
                       PositionOrder kind) {
  // kind has to fit the body, as nothing else ties the two: a reducing body given
  // PositionOrder::Close would be described with the whole size while it orders only amount. em is
  // copied into the handler and captured again for the describer.
  AgentTool tool = perpTool(name, description, std::move(parameters), em, std::move(body));
  tool.describeOrder = [em, kind](json args) { return describePositionOrder(em, kind, std::move(args)); };
  return tool;
}

// The order as the client will send it, for the approval request: amount, limit price and the
// attached orders' prices at the market's step and tick.
awaitable<deep_agent::OrderFacts> describePerpOrder(ExchangeManagerPtr em, bool limit, json args) {
  // With no amount there is no order size to describe, so empty facts go back; the body refuses
  // such a call in quantity.
  auto amount = numberArg(args, "amount");
  if (!amount) co_return deep_agent::OrderFacts{};
  // The price is handed over only for a limit order, in step with placePerpOrder, which ignores a
  // price in a market call; otherwise the request could show a price that is not sent.
  co_return co_await describeAtMarket(em, requiredText(args, "symbol"), requiredText(args, "contract_type"), *amount,
                                      limit ? numberArg(args, "price") : std::nullopt, triggerPricesOf(args));
}

// limit must agree with the type the body passes to placePerpOrder: true with "limit", false with
// "market". The compiler cannot tie the two, so change them together.
AgentTool perpOrderTool(const char* name, const char* description, json parameters, ExchangeManagerPtr em, Body body,
                        bool limit) {
  AgentTool tool = perpTool(name, description, std::move(parameters), em, std::move(body));
  tool.describeOrder = [em, limit](json args) { return describePerpOrder(em, limit, std::move(args)); };
  return tool;
}

}  // namespace

// Builds the shared schemas first, then the tool list. The [&] helper lambdas run only while this
// function does, so their references to the local schemas do not outlive it; the tools themselves
// keep em through their captures.
ToolList getPerpetualTools(ExchangeManagerPtr em) {
  using namespace schema;
  const json ContractTypeSchema =
      oneOf({"usdm", "coinm"}, "Contract type: 'usdm' for USD-Margined, 'coinm' for Coin-Margined");
  // A function and not a constant, because the text differs by tool while the allowed values stay
  // the same.
  auto PositionSideSchema = [](std::string description) {
    return oneOf({"long", "short", "both"}, std::move(description));
  };
  const json MarginTypeSchema = oneOf({"cross", "isolated"}, "Margin type");
  const json PositionModeSchema =
      oneOf({"hedge", "oneway"}, "Position mode: hedge (long+short) or oneway (net position)");
  // trigger_price is required inside the config though the config itself is optional, which is the
  // rule triggerConfig enforces.
  const json StopLossConfigSchema =
      object({required("trigger_price", positive("Price to trigger stop loss")),
              optional("limit_price", positive("Limit price for SL order (if not set, uses market order)"))},
             "Stop loss configuration with optional limit price");
  const json TakeProfitConfigSchema =
      object({required("trigger_price", positive("Price to trigger take profit")),
              optional("limit_price", positive("Limit price for TP order (if not set, uses market order)"))},
             "Take profit configuration with optional limit price");

  const json pairBoth = text("Perpetual pair (e.g., 'BTC/USDT:USDT' for USD-M, 'BTC/USD:BTC' for COIN-M)");
  const json pairUsdm = text("Perpetual pair (e.g., 'BTC/USDT:USDT' for USD-M)");
  const json pair = text("Perpetual pair (e.g., 'BTC/USDT:USDT')");

  // Parameters of the two order tools. They differ in one entry: price is added as required for
  // the limit tool and left out for the market tool, as in placePerpOrder. The same names are read
  // there and in orderOptions, so a renamed key must change in both places.
  auto orderParams = [&](bool limit) {
    std::vector<Param> p = {required("symbol", pairBoth),
                            required("side", oneOf({"buy", "sell"}, "'buy' to go long, 'sell' to go short")),
                            required("amount", positive("Contract amount to trade"))};
    if (limit) p.push_back(required("price", positive("Limit price")));
    p.push_back(required("contract_type", ContractTypeSchema));
    p.push_back(optional("reduce_only", boolean("If true, only reduces existing position")));
    p.push_back(optional("stop_loss", positive("Stop-loss trigger price (market order)")));
    p.push_back(optional("take_profit", positive("Take-profit trigger price (market order)")));
    p.push_back(optional("stop_loss_config",
                         describedAs(StopLossConfigSchema, "Advanced stop-loss with optional limit price")));
    p.push_back(optional("take_profit_config",
                         describedAs(TakeProfitConfigSchema, "Advanced take-profit with optional limit price")));
    p.push_back(optional("position_side",
                         PositionSideSchema("Position side for hedge mode (default: 'both' for one-way mode)")));
    return object(std::move(p));
  };
  // The three arguments are description texts, so the stop-loss and take-profit tools share one
  // set of parameters; limit is a text here, unlike the flag in orderParams. amount is optional,
  // since leaving it out covers the whole position.
  auto protectParams = [&](const char* trigger, const char* limit, const char* side) {
    return object(
        {required("symbol", pairUsdm), required("contract_type", ContractTypeSchema),
         required("trigger_price", positive(trigger)), optional("limit_price", positive(limit)),
         optional("amount", positive("Optional quantity to protect. If omitted, protects full position size")),
         optional("position_side", PositionSideSchema(side))});
  };
  auto symbolAndType = [&] {
    return object({required("symbol", pair), required("contract_type", ContractTypeSchema)});
  };

  // The wrapper decides what the approval gate can ask: perpOrderTool describes from the call's
  // own arguments, positionTool from the open position, and perpTool sets no describer. A new tool
  // that places an order therefore belongs in one of the first two. The bodies look parameters up
  // by the names declared in these schemas, so both sides must use the same spelling.
  return {
      perpOrderTool(
          "place_perp_market_order",
          "Place a perpetual futures market order (USD-M or COIN-M). Use for immediate execution at current "
          "market price. Supports optional stop-loss and take-profit (market or limit).",
          orderParams(false), em,
          [](ExchangeManagerPtr m, json a) { return placePerpOrder(m, "market", std::move(a)); }, false),
      perpOrderTool(
          "place_perp_limit_order",
          "Place a perpetual futures limit order (USD-M or COIN-M). Executes when price reaches specified "
          "level. Supports optional stop-loss and take-profit (market or limit).",
          orderParams(true), em, [](ExchangeManagerPtr m, json a) { return placePerpOrder(m, "limit", std::move(a)); },
          true),
      perpTool("cancel_perp_order", "Cancel an open perpetual futures order (USD-M or COIN-M).",
               object({required("order_id", text("The order ID to cancel")),
                       required("symbol", text("Perpetual pair the order is on")),
                       required("contract_type", ContractTypeSchema)}),
               em, cancelPerpOrder),
      positionTool(
          "add_stop_loss_to_position",
          "Add a stop-loss order to an already open perpetual position. Automatically detects position size "
          "and direction. Supports market and limit order types for SL.",
          protectParams("Price level to trigger the stop-loss", "Optional limit price (if not set, uses STOP_MARKET)",
                        "Which position to set SL for in hedge mode"),
          em, [](ExchangeManagerPtr m, json a) { return protectPosition(m, true, std::move(a)); },
          PositionOrder::Protect),
      positionTool(
          "add_take_profit_to_position",
          "Add a take-profit order to an already open perpetual position. Automatically detects position size "
          "and direction. Supports market and limit order types for TP.",
          protectParams("Price level to trigger the take-profit",
                        "Optional limit price (if not set, uses TAKE_PROFIT_MARKET)",
                        "Which position to set TP for in hedge mode"),
          em, [](ExchangeManagerPtr m, json a) { return protectPosition(m, false, std::move(a)); },
          PositionOrder::Protect),
      positionTool("close_perp_position",
                   "Close an entire perpetual position at market price (USD-M or COIN-M). Automatically determines "
                   "position size and direction.",
                   object({required("symbol", pairUsdm), required("contract_type", ContractTypeSchema),
                           optional("position_side", PositionSideSchema("Which position to close in hedge mode"))}),
                   em, closePosition, PositionOrder::Close),
      perpTool("get_perp_positions",
               "Get all open perpetual positions with PnL details. Shows both USD-M and COIN-M positions.", object({}),
               em, getPerpPositions),
      positionTool(
          "reduce_perp_position",
          "Partially reduce an open perpetual position by a specific amount. Uses reduce-only market order.",
          object(
              {required("symbol", pairBoth), required("amount", positive("Amount to reduce (contract size)")),
               required("contract_type", ContractTypeSchema),
               optional("position_side", PositionSideSchema("Which position to reduce in hedge mode (long/short)"))}),
          em, reducePosition, PositionOrder::Reduce),
      perpTool("set_perp_leverage",
               "Set leverage for a perpetual trading pair (USD-M or COIN-M). Higher leverage increases both potential "
               "profit and risk.",
               object({required("symbol", pair), required("leverage", integer("Leverage multiplier (1-125)", 1, 125)),
                       required("contract_type", ContractTypeSchema)}),
               em, setLeverage),
      perpTool("get_perp_leverage", "Get current leverage settings for a perpetual trading pair (USD-M or COIN-M).",
               symbolAndType(), em, getLeverage),
      perpTool("set_perp_margin_type",
               "Set margin type for a perpetual trading pair: 'cross' (shared margin) or 'isolated' (separate margin "
               "per position).",
               object({required("symbol", pair), required("margin_type", MarginTypeSchema),
                       required("contract_type", ContractTypeSchema)}),
               em, setMarginType),
      perpTool("get_perp_ticker", "Get current price and market data for a perpetual trading pair (USD-M or COIN-M).",
               symbolAndType(), em, getPerpTicker),
      perpTool("get_funding_rate",
               "Get current funding rate for a perpetual trading pair. Positive rate means longs pay shorts, negative "
               "means shorts pay longs.",
               symbolAndType(), em, getFundingRate),
      perpTool("search_perp_markets",
               "Search for perpetual trading pairs/symbols (USD-M or COIN-M). Use to find available futures symbols.",
               object({required("contract_type", ContractTypeSchema),
                       optional("filter", text("Filter string to search markets (e.g., 'BTC', 'ETH', 'SOL')"))}),
               em, searchPerpMarkets),
      perpTool("get_position_mode", "Get current position mode for perpetual trading (hedge or oneway).",
               symbolAndType(), em, getPositionMode),
      perpTool("set_position_mode",
               "Set position mode for perpetual trading. Use 'hedge' to hold long and short simultaneously, 'oneway' "
               "for net position mode.",
               object({required("symbol", pair), required("mode", PositionModeSchema),
                       required("contract_type", ContractTypeSchema)}),
               em, setPositionMode),
      perpTool(
          "list_perp_open_orders",
          "List all open perpetual futures orders (USD-M or COIN-M). Optionally filter by symbol.",
          object({required("contract_type", ContractTypeSchema),
                  optional("symbol", text("Perpetual pair to filter (e.g., 'BTC/USDT:USDT'). Leave empty for all."))}),
          em, listPerpOpenOrders),
      perpTool("cancel_all_perp_orders",
               "Cancel all open perpetual futures orders for a specific symbol (USD-M or COIN-M).", symbolAndType(), em,
               cancelAllPerpOrders),
      perpTool(
          "list_perp_order_history",
          "List closed/filled perpetual futures order history (USD-M or COIN-M) for a specific symbol. Shows "
          "completed, cancelled, and expired orders.",
          object({required("contract_type", ContractTypeSchema),
                  required("symbol", text("Perpetual pair (e.g., 'BTC/USDT:USDT' for USD-M, 'BTC/USD:BTC' for "
                                          "COIN-M). Required.")),
                  optional("limit", integer("Maximum number of orders to return (default: 50, max: 500)", 1, 500))}),
          em, listPerpOrderHistory),
  };
}

}  // namespace trading_tools
