#pragma once
// Rankings of the active exchange's spot tickers (top gainers, top losers, highest volume) and
// trending DEX pairs from the token screener. The rankings do no I/O and never fail; the
// screener's failures are DexScreenerClient's.

#include <memory>
#include <string>
#include <vector>

#include "exchange/exchange_client.hpp"
#include "exchange/records.hpp"
#include "exchange/screener/dex_screener_client.hpp"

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

class TrendingService {
 public:
  explicit TrendingService(std::shared_ptr<DexScreenerClient> screener = nullptr);

  std::vector<TrendingToken> getTopGainers(const std::vector<MarketTicker>& marketTickers, int limit = 10,
                                           double minQuoteVolume = DEFAULT_MIN_QUOTE_VOLUME) const;
  std::vector<TrendingToken> getTopLosers(const std::vector<MarketTicker>& marketTickers, int limit = 10,
                                          double minQuoteVolume = DEFAULT_MIN_QUOTE_VOLUME) const;
  std::vector<TrendingToken> getHighestVolume(const std::vector<MarketTicker>& marketTickers, int limit = 10) const;
  Task<std::vector<DexPair>> getDexTrendingPairs(int limit = 10);
  // Never null.
  const std::shared_ptr<DexScreenerClient>& screener() const { return screener_; }

 private:
  std::shared_ptr<DexScreenerClient> screener_;
};

}  // namespace exchange
