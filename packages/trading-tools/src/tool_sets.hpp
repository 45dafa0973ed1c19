#pragma once
// The agent's tool families and the three lists built from them once at start-up: research,
// portfolio and trading, one per subagent. Each factory returns a new list in a fixed order;
// building connects nothing and never fails. Every tool keeps the manager or portfolio service it
// was built with; the web3 and web-fetch tools hold none.

#include <memory>

#include "deep_agent/tools/tool.hpp"

namespace exchange {
class ExchangeManager;
class PortfolioService;
}  // namespace exchange

namespace trading_tools {

using deep_agent::ToolList;
using deep_agent::ToolSets;
using ExchangeManagerPtr = std::shared_ptr<exchange::ExchangeManager>;
using PortfolioServicePtr = std::shared_ptr<exchange::PortfolioService>;

// research  = trending, smart money, meme rush, market, technical analysis, web fetch (30 tools)
// portfolio = portfolio, tracking (7 tools)
// trading   = switch_exchange, spot, swap (only when "jupiter" is registered), perpetual (27 or 29)
ToolSets buildToolSets(ExchangeManagerPtr exchangeManager, PortfolioServicePtr portfolioService);

// Research
ToolList getTrendingTools(ExchangeManagerPtr exchangeManager);
ToolList getSmartMoneyTools();
ToolList getMemeRushTools();
ToolList getMarketTools(ExchangeManagerPtr exchangeManager);
ToolList getTechnicalAnalysisTools(ExchangeManagerPtr exchangeManager);
ToolList getWebfetchTools();
// Portfolio
ToolList getPortfolioTools(PortfolioServicePtr portfolioService);
ToolList getTrackingTools();
// Trading
ToolList getTradingTools(ExchangeManagerPtr exchangeManager);
ToolList getBinanceTools(ExchangeManagerPtr exchangeManager);
ToolList getJupiterTools(ExchangeManagerPtr exchangeManager);
ToolList getPerpetualTools(ExchangeManagerPtr exchangeManager);

}  // namespace trading_tools
