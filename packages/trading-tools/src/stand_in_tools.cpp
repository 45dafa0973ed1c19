// Families not in this build yet: smart money, meme and topic rush, web fetch and
// wallet tracking. Each answers the failure envelope until its real tools replace it here.
#include "trading_tools/tool_sets.hpp"
#include "trading_tools/unavailable_tool.hpp"

namespace trading_tools {

// Each pair is a tool's name and description, which unavailableTools turns into a tool. No
// exchange manager is passed in, unlike in getBinanceTools, because these tools contact no venue.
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

// Meme and topic tools share this list, so replacing one group with real tools has to leave the
// other group's entries in place.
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

// The outer braces make a list even for a single pair, so another web tool is added as a further
// entry.
ToolList getWebfetchTools() {
  return unavailableTools({
      {"webfetch", "Fetch a web page as text"},
  });
}

// Also holds token search, market data and the security audit, beside wallet tracking. The audit
// entry answers with a failure, so it gives no verdict on a token.
ToolList getTrackingTools() {
  return unavailableTools({
      {"track_wallet_address", "Holdings and activity of a wallet address"},
      {"audit_token_security", "Security audit of a token contract"},
      {"search_tokens", "Search tokens by name, symbol or address"},
      {"get_token_market_info", "Market data of a token"},
  });
}

}  // namespace trading_tools
