#include "exchange/portfolio/portfolio_service.hpp"

namespace exchange {

boost::asio::awaitable<base::Result<SpotPortfolio>> PortfolioService::getSpotPortfolio() {
  co_return base::fail(kPortfolioUnavailable, base::Errc::Unavailable);
}

boost::asio::awaitable<base::Result<PerpsPortfolio>> PortfolioService::getPerpsPositions() {
  co_return base::fail(kPortfolioUnavailable, base::Errc::Unavailable);
}

boost::asio::awaitable<base::Result<double>> PortfolioService::getTotalValue() {
  auto spot = co_await getSpotPortfolio();
  if (!spot.ok()) co_return base::fail(std::move(spot).error());
  auto perps = co_await getPerpsPositions();
  if (!perps.ok()) co_return base::fail(std::move(perps).error());
  co_return spot->totalUsd + perps->usdmTotalUsd.value_or(0) + perps->coinmTotalUsd.value_or(0);
}

boost::asio::awaitable<base::Result<Ticker>> PortfolioService::getTicker(std::string symbol) {
  if (!exchangeManager_) co_return base::fail("No active exchange");
  co_return co_await exchangeManager_->getTicker(std::move(symbol));
}

boost::asio::awaitable<base::Result<std::vector<MarketTicker>>> PortfolioService::getMarketTickers() {
  if (!exchangeManager_) co_return base::fail("No active exchange");
  co_return co_await exchangeManager_->getMarketTickers();
}

}  // namespace exchange
