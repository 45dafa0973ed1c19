/*
 * Turns a list of exchange tickers into short ranked lists, and passes requests for trending DEX
 * pairs on to the screener client. Each ranking filters copies of the tickers, sorts them and cuts
 * the list, so the caller's vector is not changed. Equal rows keep the order in which the tickers
 * came, because the sorts are stable.
 */
#include "exchange/trending/trending_service.hpp"

#include <algorithm>

namespace exchange {
namespace {

// Spot markets quoted in USDT; a perpetual symbol (with ":") never counts.
std::vector<MarketTicker> spotUsdt(const std::vector<MarketTicker>& tickers) {
  std::vector<MarketTicker> out;
  for (const auto& t : tickers) {
    const auto& s = t.symbol;
    // The size test comes first because size() - 5 would wrap for a shorter symbol. "BTC/USDT"
    // passes; "BTC/USDT:USDT" ends in ":USDT" and does not.
    bool usdt = s.size() >= 5 && s.compare(s.size() - 5, 5, "/USDT") == 0;
    if (usdt && s.find(':') == std::string::npos) out.push_back(t);
  }
  return out;
}

// Expects rows already in rank order. A limit of zero or less gives an empty list.
std::vector<TrendingToken> take(const std::vector<MarketTicker>& sorted, int limit) {
  std::vector<TrendingToken> out;
  for (const auto& t : sorted) {
    if (static_cast<int>(out.size()) >= limit) break;
    out.push_back({t.symbol, t.last, t.change24h, t.quoteVolume, "exchange"});
  }
  return out;
}

std::vector<MarketTicker> liquid(const std::vector<MarketTicker>& tickers, double minQuoteVolume) {
  auto rows = spotUsdt(tickers);
  // Written as a negated >= so that a NaN volume is dropped too; a volume equal to the floor
  // stays.
  std::erase_if(rows, [&](const MarketTicker& t) { return !(t.quoteVolume >= minQuoteVolume); });
  return rows;
}

}  // namespace

// A null argument is replaced by a default client, which lets getDexTrendingPairs dereference
// screener_ without a check.
TrendingService::TrendingService(std::shared_ptr<DexScreenerClient> screener)
    : screener_(screener ? std::move(screener) : std::make_shared<DexScreenerClient>()) {}

std::vector<TrendingToken> TrendingService::getTopGainers(const std::vector<MarketTicker>& tickers, int limit,
                                                          double minQuoteVolume) const {
  auto rows = liquid(tickers, minQuoteVolume);
  std::stable_sort(rows.begin(), rows.end(),
                   [](const MarketTicker& a, const MarketTicker& b) { return a.change24h > b.change24h; });
  return take(rows, limit);
}

std::vector<TrendingToken> TrendingService::getTopLosers(const std::vector<MarketTicker>& tickers, int limit,
                                                         double minQuoteVolume) const {
  auto rows = liquid(tickers, minQuoteVolume);
  std::stable_sort(rows.begin(), rows.end(),
                   [](const MarketTicker& a, const MarketTicker& b) { return a.change24h < b.change24h; });
  return take(rows, limit);
}

std::vector<TrendingToken> TrendingService::getHighestVolume(const std::vector<MarketTicker>& tickers,
                                                             int limit) const {
  // Needs no volume floor, since the sort already puts thin markets last.
  auto rows = spotUsdt(tickers);
  std::stable_sort(rows.begin(), rows.end(),
                   [](const MarketTicker& a, const MarketTicker& b) { return a.quoteVolume > b.quoteVolume; });
  return take(rows, limit);
}

Task<std::vector<DexPair>> TrendingService::getDexTrendingPairs(int limit) {
  // The coroutine reaches screener_ through this, so the service must outlive the task.
  co_return co_await screener_->fetchTrendingPairs(limit);
}

}  // namespace exchange
