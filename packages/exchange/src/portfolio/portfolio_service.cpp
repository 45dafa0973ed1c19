#include "exchange/portfolio/portfolio_service.hpp"

namespace exchange {

boost::asio::awaitable<base::Result<SpotPortfolio>> PortfolioService::getSpotPortfolio() {
  co_return base::fail(kPortfolioUnavailable, base::Errc::Unavailable);
}

boost::asio::awaitable<base::Result<PerpsPortfolio>> PortfolioService::getPerpsPositions() {
  co_return base::fail(kPortfolioUnavailable, base::Errc::Unavailable);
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
