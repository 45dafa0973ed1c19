/*
 * Turns balances and positions read through the exchange manager into portfolio figures in USD,
 * with one batched price request for the currencies a method found. Each method fails when there
 * is no manager or a read it depends on fails. A missing price is no failure: the amount it
 * belongs to counts as 0. The total value runs the spot and perpetual methods side by side and
 * adds their USD totals.
 */
#include "exchange/portfolio/portfolio_service.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/when_all.hpp"

namespace exchange {
namespace {

using boost::asio::awaitable;

constexpr const char* kNoManager = "No active exchange";

}  // namespace

std::string networkOf(const std::string& exchange) {
  if (exchange == "binance") return "BSC";
  if (exchange == "jupiter") return "SOL";
  return base::ascii_upper(exchange);
}

awaitable<base::Result<SpotPortfolio>> PortfolioService::getSpotPortfolio() {
  if (!exchangeManager_) co_return base::fail(kNoManager);
  auto balances = co_await exchangeManager_->getAllBalances();
  if (!balances.ok()) co_return base::fail(std::move(balances).error());
  SpotPortfolio out;
  std::vector<std::string> currencies;
  for (const auto& [name, list] : *balances) {
    for (const auto& b : list) {
      // The negated form also drops a NaN total, which `b.total <= 0` would let through into the
      // sum.
      if (!(b.total > 0)) continue;
      out.assets.push_back(AssetBalance{b.currency, b.total, 0, networkOf(name), name, std::nullopt});
      // A currency held on two exchanges keeps two rows but is asked for once.
      if (std::find(currencies.begin(), currencies.end(), b.currency) == currencies.end())
        currencies.push_back(b.currency);
    }
  }
  // Nothing held is an ok result with a total of 0, and no price is requested.
  if (currencies.empty()) co_return out;
  std::map<std::string, double> prices;
  if (priceService_) prices = co_await priceService_->getPrices(currencies);
  for (auto& a : out.assets) {
    auto it = prices.find(a.symbol);
    // Without a price, or without a price service, the row stays and is worth 0. With one, 0.75 at
    // 60000 gives 45000.
    a.valueUsd = it == prices.end() ? 0 : it->second * a.amount;
    out.totalUsd += a.valueUsd;
  }
  co_return out;
}

awaitable<base::Result<PerpsPortfolio>> PortfolioService::getPerpsPositions() {
  if (!exchangeManager_) co_return base::fail(kNoManager);
  // The positions and the futures wallets are separate accounts: read both at once.
  auto [positions, balances] =
      co_await base::when_all(exchangeManager_->getPositions(), exchangeManager_->getPerpsBalances());
  if (!positions.ok()) co_return base::fail(std::move(positions).error());
  if (!balances.ok()) co_return base::fail(std::move(balances).error());
  PerpsPortfolio out;
  for (const auto& p : *positions) {
    std::string symbol = p.contractType.empty() ? p.symbol : p.symbol + " [" + base::ascii_upper(p.contractType) + "]";
    out.positions.push_back(PerpsPosition{std::move(symbol), p.side, p.size, p.entryPrice, p.markPrice, p.pnl,
                                          p.pnlPercent, p.leverage, "binance"});
    // Each pnl is in its own settlement asset; the sum adds them as plain numbers.
    out.totalPnl += p.pnl;
  }
  double coinm = 0;
  if (!balances->coinmTotals.empty()) {
    std::vector<std::string> currencies;
    for (const auto& [currency, amount] : balances->coinmTotals) currencies.push_back(currency);
    std::map<std::string, double> prices;
    if (priceService_) prices = co_await priceService_->getPrices(currencies);
    // These totals are amounts of coin, not dollars: 0.5 BTC at 60000 adds 30000, and a coin
    // without a price adds nothing.
    for (const auto& [currency, amount] : balances->coinmTotals) {
      auto it = prices.find(currency);
      if (it != prices.end()) coinm += it->second * amount;
    }
  }
  out.coinmTotalUsd = coinm;
  out.usdmTotalUsd = balances->usdmTotalUsd;
  co_return out;
}

awaitable<base::Result<double>> PortfolioService::getTotalValue() {
  // Both halves are required, so a failed perpetual read leaves no total even if spot succeeded.
  // When both fail, the spot error is the one returned.
  auto [spot, perps] = co_await base::when_all(getSpotPortfolio(), getPerpsPositions());
  if (!spot.ok()) co_return base::fail(std::move(spot).error());
  if (!perps.ok()) co_return base::fail(std::move(perps).error());
  co_return spot->totalUsd + perps->usdmTotalUsd.value_or(0) + perps->coinmTotalUsd.value_or(0);
}

awaitable<base::Result<Ticker>> PortfolioService::getTicker(std::string symbol) {
  if (!exchangeManager_) co_return base::fail(kNoManager);
  co_return co_await exchangeManager_->getTicker(std::move(symbol));
}

awaitable<base::Result<std::vector<MarketTicker>>> PortfolioService::getMarketTickers() {
  if (!exchangeManager_) co_return base::fail(kNoManager);
  co_return co_await exchangeManager_->getMarketTickers();
}

}  // namespace exchange
