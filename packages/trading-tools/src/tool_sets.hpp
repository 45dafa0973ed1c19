#pragma once
// Builders of the agent's tool families. Each returns a new list of tools in a fixed order; building
// connects nothing and never fails. Until the exchange clients and the order gate exist, every
// handler answers the failure envelope saying the tool is not available, never a made-up result.

#include <memory>

#include "deep_agent/tools/tool.hpp"

namespace exchange {
class ExchangeManager;
class PortfolioService;
}  // namespace exchange

namespace trading_tools {

using deep_agent::ToolList;
using ExchangeManagerPtr = std::shared_ptr<exchange::ExchangeManager>;
using PortfolioServicePtr = std::shared_ptr<exchange::PortfolioService>;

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
