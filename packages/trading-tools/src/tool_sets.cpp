/*
 * Assembles the three tool lists by appending the families in a fixed order, with the
 * exchange-specific ones added only when the manager lists that exchange.
 */
#include "trading_tools/tool_sets.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "exchange/manager.hpp"

namespace trading_tools {
namespace {

void append(ToolList& to, ToolList from) {
  for (auto& t : from) to.push_back(std::move(t));
}

}  // namespace

ToolSets buildToolSets(ExchangeManagerPtr em, PortfolioServicePtr ps) {
  std::vector<std::string> names = em ? em->listExchanges() : std::vector<std::string>{};
  // Lowercased so that has() matches whatever the case of the listed name. The unsigned char
  // parameter matters, since tolower is undefined for negative values.
  for (auto& n : names) std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
  auto has = [&](const char* name) { return std::find(names.begin(), names.end(), name) != names.end(); };

  ToolSets sets;
  append(sets.research, getTrendingTools(em));
  append(sets.research, getSmartMoneyTools());
  append(sets.research, getMemeRushTools());
  append(sets.research, getMarketTools(em));
  append(sets.research, getTechnicalAnalysisTools(em));
  append(sets.research, getWebfetchTools());
  append(sets.portfolio, getPortfolioTools(ps));
  append(sets.portfolio, getTrackingTools());
  append(sets.trading, getTradingTools(em));
  // Decided once, here: the lists do not follow a change in the manager's exchanges afterwards.
  if (has("binance")) append(sets.trading, getBinanceTools(em));
  if (has("jupiter")) append(sets.trading, getJupiterTools(em));
  append(sets.trading, getPerpetualTools(em));
  return sets;
}

}  // namespace trading_tools
