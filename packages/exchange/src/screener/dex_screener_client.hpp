#pragma once
// DexScreenerClient: the outside token screener's public API, for trending DEX pairs. Top boosted
// tokens (GET /token-boosts/top/v1) and the pairs of one token (GET /token-pairs/v1/<chain>/<token>),
// and trending pairs built from both. No headers and no key; every request is limited to 20 s so a
// hung screener never holds a caller. A status other than 2xx fails with the status; a transport
// failure passes through. Calls run on the awaiting coroutine's executor; the client holds only
// its host, so copies share nothing.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "exchange/exchange_client.hpp"

namespace exchange {

inline constexpr const char* kDefaultDexScreenerBaseUrl = "https://api.dexscreener.com";

struct DexPair {
  std::string symbol;  // "<base symbol>/<quote symbol>"
  std::string chainId;
  std::string dexId;
  std::string pairAddress;
  double priceUsd = 0;
  double change24h = 0;  // percent
  double volume24h = 0;  // USD
  double liquidityUsd = 0;
  std::optional<std::string> url;
};

struct BoostedToken {
  std::string chainId;
  std::string tokenAddress;
};

class DexScreenerClient {
 public:
  // `baseUrl`: scheme, host, optional port (TAVIK_DEXSCREENER_BASE_URL); empty: the public host.
  explicit DexScreenerClient(std::string baseUrl = kDefaultDexScreenerBaseUrl,
                             std::chrono::milliseconds timeout = std::chrono::seconds(20));

  const std::string& baseUrl() const { return baseUrl_; }

  // The first `limit` entries with both a chain id and a token address.
  Task<std::vector<BoostedToken>> fetchTopBoostedTokens(int limit = 10);
  Task<std::vector<DexPair>> fetchTokenPairs(std::string chainId, std::string tokenAddress);
  // Pairs of the top 2 x limit boosted tokens, fetched at once; one per pair address (the larger
  // 24-hour volume wins), by 24-hour volume from highest, at most `limit`. Fails only when the
  // boosted tokens fail; a token whose pairs fail contributes none.
  Task<std::vector<DexPair>> fetchTrendingPairs(int limit = 10);

 private:
  std::string baseUrl_;
  std::chrono::milliseconds timeout_;
};

}  // namespace exchange
