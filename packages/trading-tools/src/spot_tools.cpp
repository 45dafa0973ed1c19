// Spot tools of the exchange: market and limit orders, cancellations, market search, open orders
// and order history. Each runs only while the exchange is the active one (`ensureBinance`, the
// first step of every call); the order tools are gated, so a rejected order never gets here.
#include <boost/asio/awaitable.hpp>

#include "exchange/manager.hpp"
#include "trading_tools/exchange_guard.hpp"
#include "trading_tools/order_data.hpp"
#include "trading_tools/order_preview.hpp"
#include "trading_tools/tool_params.hpp"
#include "trading_tools/tool_response.hpp"
#include "trading_tools/tool_sets.hpp"

namespace trading_tools {
namespace {

using boost::asio::awaitable;
using nlohmann::json;
using Out = base::Result<ToolData>;

// The order's id, or null when the venue gave none.
ToolData orderIdOf(const exchange::ExchangeOrder& o) { return o.id.empty() ? ToolData(nullptr) : ToolData(o.id); }

// Turns a null active client into an error, so a caller that has checked ok() can dereference the
// pointer. placeMarketOrder takes the client before it waits for the price, so the order goes to
// the client that was active at that moment, even if the active exchange changes during the wait.
base::Result<exchange::ExchangeClientPtr> activeClient(const exchange::ExchangeManager& em) {
  auto c = em.getActiveExchange();
  if (!c) return base::fail("No active exchange");
  return c;
}

// Serves both amount and price: the key goes into the message, so a bad price reads "price must be
// a finite number greater than 0". The InvalidParams code marks it as an argument error.
base::Result<double> orderQuantity(const json& args, const char* key) {
  auto v = positiveFiniteArg(args, key);
  if (!v) return base::fail(std::string(key) + " must be a finite number greater than 0", base::Errc::InvalidParams);
  return *v;
}

// The manager and the arguments are taken by value because a coroutine keeps its parameters in its
// own frame; a reference could dangle once it suspends. The guard, the amount and the client are
// checked before the first co_await, so a call that fails on them asks the venue for nothing.
awaitable<Out> placeMarketOrder(ExchangeManagerPtr em, json args) {
  if (auto g = ensureBinance(*em); !g.ok()) co_return base::fail(std::move(g).error());
  std::string symbol = requiredText(args, "symbol"), side = requiredText(args, "side");
  auto amount = orderQuantity(args, "amount");
  if (!amount.ok()) co_return base::fail(std::move(amount).error());
  auto client = activeClient(*em);
  if (!client.ok()) co_return base::fail(std::move(client).error());
  // A fresh price for the order; without one nothing is sent.
  auto ticker = co_await em->getTicker(symbol);
  if (!ticker.ok()) co_return base::fail(std::move(ticker).error());
  // The last traded price goes along even though the type is "market". It is left out of the
  // answer, which reports what was asked and not a fill price.
  auto order = co_await (*client)->createOrder(symbol, "market", side, *amount, ticker->last);
  if (!order.ok()) co_return base::fail(std::move(order).error());
  co_return ToolData{
      {"orderId", orderIdOf(*order)}, {"symbol", symbol}, {"side", side}, {"amount", *amount}, {"type", "market"}};
}

// Needs no ticker, because the caller's price is the order's price. The amount is checked before
// the price, so when both are bad the error names the amount.
awaitable<Out> placeLimitOrder(ExchangeManagerPtr em, json args) {
  if (auto g = ensureBinance(*em); !g.ok()) co_return base::fail(std::move(g).error());
  std::string symbol = requiredText(args, "symbol"), side = requiredText(args, "side");
  auto amount = orderQuantity(args, "amount");
  if (!amount.ok()) co_return base::fail(std::move(amount).error());
  auto price = orderQuantity(args, "price");
  if (!price.ok()) co_return base::fail(std::move(price).error());
  auto client = activeClient(*em);
  if (!client.ok()) co_return base::fail(std::move(client).error());
  auto order = co_await (*client)->createOrder(symbol, "limit", side, *amount, *price);
  if (!order.ok()) co_return base::fail(std::move(order).error());
  co_return ToolData{{"orderId", orderIdOf(*order)},
                     {"symbol", symbol},
                     {"side", side},
                     {"amount", *amount},
                     {"price", *price},
                     {"type", "limit"}};
}

// Failure and refusal are different answers: an error from the client fails the tool, while a
// false result is still a success whose data says "cancelled": false.
awaitable<Out> cancelOrder(ExchangeManagerPtr em, json args) {
  if (auto g = ensureBinance(*em); !g.ok()) co_return base::fail(std::move(g).error());
  std::string orderId = requiredText(args, "order_id"), symbol = requiredText(args, "symbol");
  auto client = activeClient(*em);
  if (!client.ok()) co_return base::fail(std::move(client).error());
  auto cancelled = co_await (*client)->cancelOrder(orderId, symbol);
  if (!cancelled.ok()) co_return base::fail(std::move(cancelled).error());
  co_return ToolData{{"orderId", orderId}, {"symbol", symbol}, {"cancelled", *cancelled}};
}

// The same optional filter goes to the manager, which searches with it, and to putMarketsPage,
// which writes it into the answer beside the page of markets.
awaitable<Out> searchSpotMarkets(ExchangeManagerPtr em, json args) {
  if (auto g = ensureBinance(*em); !g.ok()) co_return base::fail(std::move(g).error());
  auto filter = textArg(args, "filter");
  auto markets = co_await em->listSpotMarkets(filter);
  if (!markets.ok()) co_return base::fail(std::move(markets).error());
  ToolData data = ToolData::object();
  putMarketsPage(data, *markets, filter);
  co_return data;
}

// Starts from an explicit array, so an empty vector becomes [] and not null. The fields setting
// applies to the whole list.
ToolData orderList(const std::vector<exchange::ExchangeOrder>& orders, OrderFields fields) {
  ToolData out = ToolData::array();
  for (const auto& o : orders) out.push_back(orderListItem(o, fields));
  return out;
}

// An absent symbol lists the open orders of every pair and comes back as null in the answer.
awaitable<Out> listOpenOrders(ExchangeManagerPtr em, json args) {
  if (auto g = ensureBinance(*em); !g.ok()) co_return base::fail(std::move(g).error());
  auto symbol = textArg(args, "symbol");
  auto orders = co_await em->getOpenOrders(symbol);
  if (!orders.ok()) co_return base::fail(std::move(orders).error());
  co_return ToolData{{"total", orders->size()}, {"symbol", orNull(symbol)}, {"orders", orderList(*orders, {})}};
}

// The symbol is required here, unlike in listOpenOrders, so one call cannot cancel orders across
// several pairs. The manager does the work and returns how many orders it cancelled.
awaitable<Out> cancelAllOrders(ExchangeManagerPtr em, json args) {
  if (auto g = ensureBinance(*em); !g.ok()) co_return base::fail(std::move(g).error());
  std::string symbol = requiredText(args, "symbol");
  auto count = co_await em->cancelAllOrders(symbol);
  if (!count.ok()) co_return base::fail(std::move(count).error());
  co_return ToolData{{"symbol", symbol}, {"cancelledCount", *count}};
}

awaitable<Out> listSpotOrderHistory(ExchangeManagerPtr em, json args) {
  if (auto g = ensureBinance(*em); !g.ok()) co_return base::fail(std::move(g).error());
  std::string symbol = requiredText(args, "symbol");
  std::optional<int> limit;
  // An absent limit stays empty and is passed on that way instead of being filled in here. The
  // schema in getBinanceTools declares 1 to 500, well within an int.
  if (auto l = integerArg(args, "limit")) limit = static_cast<int>(*l);
  auto orders = co_await em->getOrderHistory(symbol, limit);
  if (!orders.ok()) co_return base::fail(std::move(orders).error());
  // The history mixes orders that ended in different ways, so its items carry the status that
  // listOpenOrders leaves out.
  co_return ToolData{{"total", orders->size()}, {"symbol", symbol}, {"orders", orderList(*orders, {.status = true})}};
}

using Body = awaitable<Out> (*)(ExchangeManagerPtr, json);

// The handler is a plain lambda, not a coroutine: it copies its captures into the parameters of
// body, so the running coroutine does not depend on the lambda staying alive. That is also why a
// body takes its arguments by value.
AgentTool spotTool(const char* name, const char* description, json parameters, ExchangeManagerPtr em, Body body) {
  return makeTool(name, description, std::move(parameters),
                  [em, body](json args) { return body(em, std::move(args)); });
}

// The order as the client will send it, for the approval request: amount and price at the market's
// step and tick.
awaitable<deep_agent::OrderFacts> describeSpotOrder(ExchangeManagerPtr em, bool limit, json args) {
  // Without a numeric amount there is nothing to describe, so the facts stay empty and the order
  // tool reports the bad argument itself.
  auto amount = numberArg(args, "amount");
  if (!amount) co_return deep_agent::OrderFacts{};
  // A price given with a market order is ignored here, just as placeMarketOrder ignores it.
  co_return co_await describeAtMarket(em, requiredText(args, "symbol"), std::nullopt, *amount,
                                      limit ? numberArg(args, "price") : std::nullopt);
}

// Adds the describeOrder hook that supplies the facts for the approval request. The flag has to
// match the body, as nothing else ties them together: placeMarketOrder with true would describe a
// price that the order does not use.
AgentTool spotOrderTool(const char* name, const char* description, json parameters, ExchangeManagerPtr em, Body body,
                        bool limit) {
  AgentTool tool = spotTool(name, description, std::move(parameters), em, body);
  tool.describeOrder = [em, limit](json args) { return describeSpotOrder(em, limit, std::move(args)); };
  return tool;
}

}  // namespace

// The property names in these schemas are the keys the bodies read, so renaming one means changing
// both places. The two tools that place orders go through spotOrderTool; the cancelling and
// listing tools have no order to describe and use spotTool.
ToolList getBinanceTools(ExchangeManagerPtr em) {
  using namespace schema;
  const json side = oneOf({"buy", "sell"}, "'buy' or 'sell'");
  const json pair = text("Trading pair (e.g., 'BTC/USDT')");
  return {
      spotOrderTool(
          "place_market_order", "Place a Binance spot market order.",
          object({required("symbol", pair), required("side", side), required("amount", positive("Amount to trade"))}),
          em, placeMarketOrder, false),
      spotOrderTool(
          "place_limit_order", "Place a Binance spot limit order.",
          object({required("symbol", pair), required("side", side), required("amount", positive("Amount to trade")),
                  required("price", positive("Limit price"))}),
          em, placeLimitOrder, true),
      spotTool("cancel_order", "Cancel an open Binance spot order.",
               object({required("order_id", text("The order ID to cancel")),
                       required("symbol", text("Trading pair the order is on"))}),
               em, cancelOrder),
      spotTool("search_spot_markets",
               "Search for Binance spot trading pairs/symbols. Use to find available symbols like BTC/USDT, ETH/USDT "
               "etc.",
               object({optional("filter", text("Filter string to search markets (e.g., 'BTC', 'ETH', 'SOL')"))}), em,
               searchSpotMarkets),
      spotTool("list_open_orders", "List all open spot orders on Binance. Optionally filter by symbol.",
               object({optional("symbol", text("Trading pair to filter (e.g., 'BTC/USDT'). Leave empty for all."))}),
               em, listOpenOrders),
      spotTool("cancel_all_orders", "Cancel all open spot orders for a specific symbol on Binance.",
               object({required("symbol", pair)}), em, cancelAllOrders),
      spotTool(
          "list_spot_order_history",
          "List closed/filled spot order history on Binance for a specific symbol. Shows completed, cancelled, "
          "and expired orders.",
          object({required("symbol", text("Trading pair (e.g., 'BTC/USDT'). Required.")),
                  optional("limit", integer("Maximum number of orders to return (default: 50, max: 500)", 1, 500))}),
          em, listSpotOrderHistory),
  };
}

}  // namespace trading_tools
