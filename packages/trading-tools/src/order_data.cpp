/*
 * Turns exchange records into the JSON the order tools answer with, and adds the market page to a
 * search answer. Keys are written in reading order, and optional values go through orAbsent or
 * orNull, which separates a field that is left out from one that is null.
 */
#include "trading_tools/order_data.hpp"

#include <algorithm>

namespace trading_tools {

namespace {
// The most market symbols one search answers with; the rest is counted in total.
constexpr size_t kMarketsShown = 50;
}  // namespace

// The zero check avoids a division by zero; 0.5 filled of 2 gives 25.
double filledPercent(const exchange::ExchangeOrder& o) { return o.amount == 0 ? 0 : o.filled / o.amount * 100; }

ToolData orderListItem(const exchange::ExchangeOrder& o, OrderFields fields) {
  ToolData item = {{"id", o.id},
                   {"symbol", o.symbol},
                   {"side", o.side},
                   {"type", o.type},
                   {"amount", o.amount},
                   {"filled", o.filled},
                   {"filledPercent", filledPercent(o)},
                   {"price", o.price}};
  // The two optional keys are added here, before the timestamp, so that it stays last.
  if (fields.reduceOnly) item["reduceOnly"] = orAbsent(o.reduceOnly);
  if (fields.status) item["status"] = o.status;
  item["timestamp"] = o.timestamp;
  return item;
}

ToolData protectiveOrderData(const exchange::ProtectiveOrder& p) {
  return {{"id", p.id},
          {"type", p.type},
          {"orderType", p.orderType},
          {"triggerPrice", p.triggerPrice},
          {"limitPrice", orAbsent(p.limitPrice)},
          {"amount", p.amount},
          {"side", p.side},
          {"positionSide", orAbsent(p.positionSide)}};
}

ToolData positionData(const exchange::ExchangePosition& p) {
  return {{"symbol", p.symbol},
          {"side", p.side},
          {"size", p.size},
          {"entryPrice", p.entryPrice},
          {"markPrice", p.markPrice},
          {"pnl", p.pnl},
          {"pnlPercent", p.pnlPercent},
          {"leverage", p.leverage},
          {"liquidationPrice", p.liquidationPrice},
          {"contractType", p.contractType},
          {"notional", orAbsent(p.notional)}};
}

void putMarketsPage(ToolData& data, const std::vector<std::string>& markets, const std::optional<std::string>& filter) {
  // The minimum also keeps the iterator below within the list. With 60 markets, total is 60,
  // displayed 50 and hasMore true; with exactly 50, hasMore is false.
  size_t shown = std::min(markets.size(), kMarketsShown);
  data["total"] = markets.size();
  data["displayed"] = shown;
  data["hasMore"] = markets.size() > kMarketsShown;
  data["markets"] = std::vector<std::string>(markets.begin(), markets.begin() + static_cast<std::ptrdiff_t>(shown));
  data["filter"] = orNull(filter);
}

}  // namespace trading_tools
