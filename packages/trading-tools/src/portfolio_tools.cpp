// Portfolio tools: the user's own spot balances and perpetual positions as the portfolio service
// prices them. Read-only; no guard, no approval.
#include <boost/asio/awaitable.hpp>

#include "exchange/portfolio/portfolio_service.hpp"
#include "trading_tools/tool_params.hpp"
#include "trading_tools/tool_response.hpp"
#include "trading_tools/tool_sets.hpp"

namespace trading_tools {
namespace {

using boost::asio::awaitable;
using nlohmann::json;

// The json argument has no name because the tool reads no arguments, but it must stay so that the
// signature matches Body. ps is taken by value, so the coroutine keeps its own copy while it is
// suspended.
awaitable<base::Result<ToolData>> spotPortfolio(PortfolioServicePtr ps, json) {
  auto r = co_await ps->getSpotPortfolio();
  if (!r.ok()) co_return base::fail(std::move(r).error());
  // Starting from array() makes an empty portfolio answer with [] and not null.
  ToolData assets = ToolData::array();
  for (const auto& a : r->assets)
    assets.push_back({{"symbol", a.symbol},
                      {"amount", a.amount},
                      {"valueUsd", a.valueUsd},
                      {"network", a.network},
                      {"exchange", a.exchange}});
  // totalUsd is the service's own figure, not a sum of the valueUsd entries above it.
  co_return ToolData{{"totalUsd", r->totalUsd}, {"assets", std::move(assets)}};
}

awaitable<base::Result<ToolData>> perpsPositions(PortfolioServicePtr ps, json) {
  auto r = co_await ps->getPerpsPositions();
  // The check must come before r->positions is read, since a failed result has no positions to
  // read.
  if (!r.ok()) co_return base::fail(std::move(r).error());
  ToolData positions = ToolData::array();
  for (const auto& p : r->positions)
    positions.push_back({{"symbol", p.symbol},
                         {"side", p.side},
                         {"size", p.size},
                         {"entryPrice", p.entryPrice},
                         {"markPrice", p.markPrice},
                         {"pnl", p.pnl},
                         {"pnlPercent", p.pnlPercent},
                         {"leverage", p.leverage},
                         {"exchange", p.exchange}});
  co_return ToolData{{"totalPnl", r->totalPnl}, {"positions", std::move(positions)}};
}

awaitable<base::Result<ToolData>> totalValue(PortfolioServicePtr ps, json) {
  auto r = co_await ps->getTotalValue();
  if (!r.ok()) co_return base::fail(std::move(r).error());
  // *r is the bare total; the object around it gives it the same key as in the spot reply.
  co_return ToolData{{"totalUsd", *r}};
}

using Body = awaitable<base::Result<ToolData>> (*)(PortfolioServicePtr, json);

// Turns one of the coroutines above into a tool with an empty parameter object. The lambda copies
// ps and body because the tool is called after this function has returned. It is not a coroutine
// itself: it passes ps by value into the body's frame, so the running call does not depend on the
// lambda's captures.
AgentTool portfolioTool(const char* name, const char* description, PortfolioServicePtr ps, Body body) {
  return makeTool(name, description, schema::object({}), [ps, body](json args) { return body(ps, std::move(args)); });
}

}  // namespace

ToolList getPortfolioTools(PortfolioServicePtr ps) {
  return {
      portfolioTool("get_spot_portfolio",
                    "Get the current spot portfolio with all token balances across all exchanges.", ps, spotPortfolio),
      portfolioTool("get_perps_positions", "Get all open perpetual futures positions.", ps, perpsPositions),
      portfolioTool("get_total_value", "Get the total portfolio value across all exchanges.", ps, totalValue),
  };
}

}  // namespace trading_tools
