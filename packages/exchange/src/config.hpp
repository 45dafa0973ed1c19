#pragma once
// The exchange, wallet and market-data settings the core service reads from its environment once
// at start (BINANCE_*, SOLANA_*, JUPITER_API_KEY and the TAVIK_*_BASE_URL hosts).

#include <string>

namespace exchange {

inline constexpr const char* kDefaultSolanaRpcUrl = "https://api.mainnet-beta.solana.com";

struct BinanceConfig {
  std::string apiKey;
  std::string secret;
  bool sandbox = false;
  // Hosts (scheme, host, optional port) from TAVIK_BINANCE_SPOT_BASE_URL,
  // TAVIK_BINANCE_USDM_BASE_URL and TAVIK_BINANCE_COINM_BASE_URL; empty: the exchange's public
  // host of the live or test network. A host that is set serves both networks.
  std::string spotBaseUrl;
  std::string usdmBaseUrl;
  std::string coinmBaseUrl;
};

struct SolanaConfig {
  std::string rpcUrl;
  std::string privateKey;
  std::string jupiterApiKey;
  // Hosts from TAVIK_JUPITER_BASE_URL (price, history, order, execute) and
  // TAVIK_JUPITER_TOKENS_BASE_URL (token list); empty: the aggregator's public hosts.
  std::string jupiterBaseUrl;
  std::string jupiterTokensBaseUrl;
};

struct MarketDataConfig {
  // The token screener's host from TAVIK_DEXSCREENER_BASE_URL; empty: its public host.
  std::string dexScreenerBaseUrl;
};

}  // namespace exchange
