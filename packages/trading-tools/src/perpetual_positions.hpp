#pragma once
// Finding the open position a perpetual order acts on, one way for the tools that act on it and for
// what they tell the approval gate, so the request the user approves shows the order that will be
// placed: the side that closes the position (buy for a short) and its size.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "deep_agent/tools/tool.hpp"
#include "exchange/records.hpp"
#include "trading_tools/tool_sets.hpp"

namespace trading_tools {

// The first open position (size above 0) of that exact symbol and contract type and, when
// `positionSide` is "long" or "short", of that side; "both" or none puts no condition on the side.
const exchange::ExchangePosition* findPosition(const std::vector<exchange::ExchangePosition>& positions,
                                               const std::string& symbol, const std::string& contractType,
                                               const std::optional<std::string>& positionSide);

// "No open position found for <symbol> (<CONTRACT TYPE>)".
std::string noPositionMessage(const std::string& symbol, const std::string& contractType);

// "sell" for a long position, "buy" for a short one.
std::string closingSide(const exchange::ExchangePosition& position);

enum class PositionOrder {
  Close,    // the whole position
  Reduce,   // `amount` of it
  Protect,  // a stop-loss or take-profit for `amount`, or the whole position
};

// The side and size of the order the call would place, from the open positions; when they cannot
// be read or hold no such position, side "unknown" and a risk that says why.
boost::asio::awaitable<deep_agent::OrderFacts> describePositionOrder(ExchangeManagerPtr exchangeManager,
                                                                     PositionOrder kind, nlohmann::json args);

}  // namespace trading_tools
