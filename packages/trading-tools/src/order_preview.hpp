#pragma once
// The amount and price of an order as the exchange client will send them, for the approval
// request: the client rounds the amount down to the market's step and the price to its tick, so
// the user must approve the rounded values, and an order the client would refuse (an amount below
// one step or the market's minimum) is refused before anyone is asked.

#include <map>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "deep_agent/tools/tool.hpp"
#include "trading_tools/tool_sets.hpp"

namespace trading_tools {

// The trigger and attached limit prices an order's arguments ask for, by argument ("trigger_price",
// "stop_loss", "stop_loss_config.limit_price"): those the order would carry, finite and above 0.
std::map<std::string, double> triggerPricesOf(const nlohmann::json& args);

// The facts of an order of `amount` (and limit `price`, and `triggerPrices` as triggerPricesOf
// reads them) on the active exchange's market: spot without a contract type, else that perpetual
// market. Amount and prices as sent, a risk line for the amount and price if rounding changed
// them, the client's refusal text when it would refuse the order, and a risk line instead of a
// guess when the markets cannot be read.
boost::asio::awaitable<deep_agent::OrderFacts> describeAtMarket(ExchangeManagerPtr exchangeManager, std::string symbol,
                                                                std::optional<std::string> contractType, double amount,
                                                                std::optional<double> price,
                                                                std::map<std::string, double> triggerPrices = {});

// `extra`'s amount, prices, risks and refusal laid over `facts`.
void mergeFacts(deep_agent::OrderFacts& facts, deep_agent::OrderFacts extra);

}  // namespace trading_tools
