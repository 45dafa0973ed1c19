#pragma once
// Rankings of the active exchange's spot tickers (top gainers, top losers, highest volume) and
// trending DEX pairs from the token screener. The rankings do no I/O and never fail.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exchange/exchange_client.hpp"
#include "exchange/records.hpp"

namespace exchange {

// The least 24-hour quote volume (USDT) a market needs to count as a gainer or loser.
inline constexpr double DEFAULT_MIN_QUOTE_VOLUME = 1'000'000;

struct TrendingToken {
  std::string symbol;
  double price = 0;  // the last price
  double change24h = 0;
  double volume24h = 0;  // 24-hour quote volume
  std::string source = "exchange";
};

struct DexPair {
  std::string symbol;  // "<base symbol>/<quote symbol>"
  std::string chainId;
  std::string dexId;
  std::string pairAddress;
  double priceUsd = 0;
  double change24h = 0;
  double volume24h = 0;
  double liquidityUsd = 0;
  std::optional<std::string> url;
};

// The token screener's client. This build has none: its calls fail, never with made-up pairs.
class DexScreenerClient {
 public:
  virtual ~DexScreenerClient() = default;
  virtual Task<std::vector<DexPair>> fetchTrendingPairs(int limit);
};

class TrendingService {
 public:
  explicit TrendingService(std::shared_ptr<DexScreenerClient> screener = nullptr);

  std::vector<TrendingToken> getTopGainers(const std::vector<MarketTicker>& marketTickers, int limit = 10,
                                           double minQuoteVolume = DEFAULT_MIN_QUOTE_VOLUME) const;
  std::vector<TrendingToken> getTopLosers(const std::vector<MarketTicker>& marketTickers, int limit = 10,
                                          double minQuoteVolume = DEFAULT_MIN_QUOTE_VOLUME) const;
  std::vector<TrendingToken> getHighestVolume(const std::vector<MarketTicker>& marketTickers, int limit = 10) const;
  Task<std::vector<DexPair>> getDexTrendingPairs(int limit = 10);

 private:
  std::shared_ptr<DexScreenerClient> screener_;
};

}  // namespace exchange
