#pragma once
// The records of the order tools as the model reads them, written one way for every family:
// orders (with the filled percentage), protective orders and positions.

#include <string>
#include <vector>

#include "exchange/records.hpp"
#include "trading_tools/tool_response.hpp"

namespace trading_tools {

// filled / amount × 100; 0 for an order without an amount.
double filledPercent(const exchange::ExchangeOrder& order);

struct OrderFields {
  bool reduceOnly = false;  // perpetual orders
  bool status = false;      // order history
};
// {id, symbol, side, type, amount, filled, filledPercent, price[, reduceOnly][, status], timestamp}
ToolData orderListItem(const exchange::ExchangeOrder& order, OrderFields fields);

// {id, type, orderType, triggerPrice, limitPrice, amount, side, positionSide}; optional fields absent.
ToolData protectiveOrderData(const exchange::ProtectiveOrder& order);

ToolData positionData(const exchange::ExchangePosition& position);

// The markets list of the two search tools: {.., total, displayed, hasMore, markets (the first 50)}
// added to `data`, then filter or null.
void putMarketsPage(ToolData& data, const std::vector<std::string>& markets, const std::optional<std::string>& filter);

}  // namespace trading_tools
