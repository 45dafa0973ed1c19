/*
 * Answers every portfolio and ticker request with an Unavailable error, so a caller has to test
 * the result before reading a value. The spot request also names each registered exchange, as
 * listed by the manager; the others return the bare reason.
 */
#include "core/portfolio/portfolio_service.hpp"

#include <fmt/format.h>

namespace core {

boost::asio::awaitable<base::Result<SpotPortfolio>> PortfolioService::getSpotPortfolio() {
  std::string failed;
  // A null manager counts as having no exchanges, which leaves the message empty after its colon.
  for (const auto& name : exchangeManager_ ? exchangeManager_->listExchanges() : std::vector<std::string>{}) {
    if (!failed.empty()) failed += ", ";
    failed += fmt::format("{}: {}", name, kExchangeClientsUnavailable);
  }
  co_return base::fail(fmt::format("balances failed for all exchanges: {}", failed), base::Errc::Unavailable);
}

boost::asio::awaitable<base::Result<PerpsPortfolio>> PortfolioService::getPerpsPositions() {
  co_return base::fail(kExchangeClientsUnavailable, base::Errc::Unavailable);
}

boost::asio::awaitable<base::Result<Ticker>> PortfolioService::getTicker(std::string) {
  co_return base::fail(kExchangeClientsUnavailable, base::Errc::Unavailable);
}

boost::asio::awaitable<base::Result<std::vector<MarketTicker>>> PortfolioService::getMarketTickers() {
  co_return base::fail(kExchangeClientsUnavailable, base::Errc::Unavailable);
}

}  // namespace core
