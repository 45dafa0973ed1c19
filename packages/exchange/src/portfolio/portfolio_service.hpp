#pragma once
// Spot and perpetual portfolio and market tickers, as the portfolio and market methods of the
// protocol read them. The operations are virtual so tests can stand in fixed data. This build does
// not price assets yet: the portfolio operations fail with a clear message (never with made-up
// balances); tickers come from the active exchange.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "exchange/manager.hpp"
#include "exchange/pricing/price_service.hpp"
#include "exchange/records.hpp"

namespace exchange {

inline constexpr const char* kPortfolioUnavailable = "portfolio pricing is not available in this build";

struct AssetBalance {
  std::string symbol;
  double amount = 0;
  double valueUsd = 0;
  std::string network;
  std::string exchange;
  std::optional<double> change24h;
};

struct SpotPortfolio {
  double totalUsd = 0;
  std::vector<AssetBalance> assets;
};

struct PerpsPosition {
  std::string symbol;
  std::string side;
  double size = 0;
  double entryPrice = 0;
  double markPrice = 0;
  double pnl = 0;
  double pnlPercent = 0;
  double leverage = 0;
  std::string exchange;
};

struct PerpsPortfolio {
  double totalPnl = 0;
  std::vector<PerpsPosition> positions;
  std::optional<double> usdmTotalUsd;
  std::optional<double> coinmTotalUsd;
};

class PortfolioService {
 public:
  PortfolioService(std::shared_ptr<ExchangeManager> exchangeManager, std::shared_ptr<PriceService> priceService)
      : exchangeManager_(std::move(exchangeManager)), priceService_(std::move(priceService)) {}
  virtual ~PortfolioService() = default;

  virtual boost::asio::awaitable<base::Result<SpotPortfolio>> getSpotPortfolio();
  virtual boost::asio::awaitable<base::Result<PerpsPortfolio>> getPerpsPositions();
  // The spot total plus the USD-M and COIN-M totals (a missing total counts 0); fails when either
  // portfolio fails.
  virtual boost::asio::awaitable<base::Result<double>> getTotalValue();
  // The active exchange's ticker and market tickers, unchanged.
  virtual boost::asio::awaitable<base::Result<Ticker>> getTicker(std::string symbol);
  virtual boost::asio::awaitable<base::Result<std::vector<MarketTicker>>> getMarketTickers();

 protected:
  std::shared_ptr<ExchangeManager> exchangeManager_;
  std::shared_ptr<PriceService> priceService_;
};

}  // namespace exchange
