// Research families: trending, smart money, meme rush, market data, technical analysis, web fetch.
#include "trading_tools/tool_sets.hpp"
#include "trading_tools/unavailable_tool.hpp"

namespace trading_tools {

// Each entry is a tool name and its description and nothing more: no handler and no parameter
// schema is passed to unavailableTools. The ExchangeManagerPtr has no name because the body never
// reads it, so even a null one makes no difference here.
ToolList getTrendingTools(ExchangeManagerPtr) {
  return unavailableTools({
      {"get_top_gainers", "Markets with the largest 24-hour price gain"},
      {"get_top_losers", "Markets with the largest 24-hour price loss"},
      {"get_highest_volume", "Markets with the highest 24-hour quote volume"},
      {"get_dex_trending_pairs", "Trending DEX pairs"},
  });
}

ToolList getSmartMoneyTools() {
  return unavailableTools({
      {"get_smart_money_signals", "Recent smart-money trading signals"},
      {"get_filtered_smart_money_signals", "Smart-money signals filtered by chain, side or size"},
      {"get_active_smart_money_signals", "Smart-money signals that are still active"},
      {"get_smart_money_top_gainers", "Tokens with the best smart-money returns"},
      {"get_smart_money_buy_signals", "Smart-money buy signals"},
      {"get_smart_money_sell_signals", "Smart-money sell signals"},
  });
}

// Filters such as chain, age, liquidity or period appear only in the description text; no schema
// here declares them as arguments. The family takes no exchange manager, so a caller needs nothing
// set up first.
ToolList getMemeRushTools() {
  return unavailableTools({
      {"get_meme_rush_tokens", "Meme tokens ranked by momentum"},
      {"get_filtered_meme_tokens", "Meme tokens filtered by chain, age or liquidity"},
      {"get_new_meme_launches", "Newly launched meme tokens"},
      {"get_finalizing_memes", "Meme tokens close to finishing their bonding curve"},
      {"get_migrated_memes", "Meme tokens that migrated to a DEX"},
      {"get_safe_meme_tokens", "Meme tokens that pass the safety checks"},
      {"get_topic_rush", "Topics ranked by token activity"},
      {"get_filtered_topic_rush", "Topic rankings filtered by chain or period"},
      {"get_viral_topics", "Topics spreading fastest"},
      {"get_pumpfun_tokens", "Tokens launched on pump.fun"},
      {"get_fourmeme_tokens", "Tokens launched on four.meme"},
  });
}

// The exchange manager is not touched, so building this list starts no work on it; even
// health_check gets just a name and a description.
ToolList getMarketTools(ExchangeManagerPtr) {
  return unavailableTools({
      {"get_ticker", "Latest ticker of one market"},
      {"get_chart", "Candles of one market"},
      {"list_exchanges", "The exchanges the copilot can use"},
      {"health_check", "Connection state of every exchange"},
  });
}

// Takes the same unnamed parameter as getTrendingTools and getMarketTools, so the three are called
// alike.
ToolList getTechnicalAnalysisTools(ExchangeManagerPtr) {
  return unavailableTools({
      {"technical_analysis", "Indicator summary of one market and timeframe"},
      {"technical_analysis_multi_timeframe", "Indicator summary across several timeframes"},
      {"get_indicator", "One indicator's values for a market"},
      {"find_support_resistance", "Support and resistance levels of a market"},
  });
}

// The inner braces are one name and description pair and the outer ones the list, so both levels
// are needed even with a single entry.
ToolList getWebfetchTools() {
  return unavailableTools({
      {"webfetch", "Fetch a web page as text"},
  });
}

}  // namespace trading_tools
