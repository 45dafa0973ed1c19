// Portfolio families: balances and positions, wallet and token tracking.
#include "trading_tools/tool_sets.hpp"
#include "trading_tools/unavailable_tool.hpp"

namespace trading_tools {

ToolList getPortfolioTools(PortfolioServicePtr) {
  return unavailableTools({
      {"get_spot_portfolio", "Spot balances of every exchange with USD values"},
      {"get_perps_positions", "Open perpetual positions"},
      {"get_total_value", "Total USD value of the portfolio"},
  });
}

ToolList getTrackingTools() {
  return unavailableTools({
      {"track_wallet_address", "Holdings and activity of a wallet address"},
      {"audit_token_security", "Security audit of a token contract"},
      {"search_tokens", "Search tokens by name, symbol or address"},
      {"get_token_market_info", "Market data of a token"},
  });
}

}  // namespace trading_tools
