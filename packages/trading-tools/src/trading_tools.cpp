// Trading families: exchange switch, spot orders, Solana swaps, perpetual futures.
#include "trading_tools/tool_sets.hpp"
#include "trading_tools/unavailable_tool.hpp"

namespace trading_tools {

ToolList getTradingTools(ExchangeManagerPtr) {
  return unavailableTools({
      {"switch_exchange", "Make another registered exchange the active one"},
  });
}

ToolList getBinanceTools(ExchangeManagerPtr) {
  return unavailableTools({
      {"place_market_order", "Place a spot market order (held for the user's approval)"},
      {"place_limit_order", "Place a spot limit order (held for the user's approval)"},
      {"cancel_order", "Cancel a spot order"},
      {"search_spot_markets", "Search spot markets"},
      {"list_open_orders", "Open spot orders"},
      {"cancel_all_orders", "Cancel every open spot order of a market"},
      {"list_spot_order_history", "Spot order history"},
  });
}

ToolList getJupiterTools(ExchangeManagerPtr) {
  return unavailableTools({
      {"preview_swap_by_mint", "Quote a Solana token swap by mint addresses"},
      {"swap_by_mint", "Swap Solana tokens by mint addresses (held for the user's approval)"},
  });
}

ToolList getPerpetualTools(ExchangeManagerPtr) {
  return unavailableTools({
      {"place_perp_market_order", "Place a perpetual market order (held for the user's approval)"},
      {"place_perp_limit_order", "Place a perpetual limit order (held for the user's approval)"},
      {"cancel_perp_order", "Cancel a perpetual order"},
      {"add_stop_loss_to_position", "Add a stop loss to an open position"},
      {"add_take_profit_to_position", "Add a take profit to an open position"},
      {"close_perp_position", "Close an open position"},
      {"get_perp_positions", "Open perpetual positions"},
      {"reduce_perp_position", "Reduce an open position"},
      {"set_perp_leverage", "Set the leverage of a market"},
      {"get_perp_leverage", "Leverage of a market"},
      {"set_perp_margin_type", "Set isolated or cross margin for a market"},
      {"get_perp_ticker", "Ticker of a perpetual market"},
      {"get_funding_rate", "Funding rate of a perpetual market"},
      {"search_perp_markets", "Search perpetual markets"},
      {"get_position_mode", "One-way or hedge position mode"},
      {"set_position_mode", "Set one-way or hedge position mode"},
      {"list_perp_open_orders", "Open perpetual orders"},
      {"cancel_all_perp_orders", "Cancel every open perpetual order of a market"},
      {"list_perp_order_history", "Perpetual order history"},
  });
}

}  // namespace trading_tools
