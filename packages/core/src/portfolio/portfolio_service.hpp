#pragma once
// Spot and perpetual portfolio and market tickers, as the portfolio and market methods of the
// protocol read them. The operations are virtual so the exchange-backed service can replace this
// build's, whose every operation fails with a clear message (never with made-up balances).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "core/exchange/exchange_manager.hpp"
#include "core/portfolio/price_service.hpp"

namespace core {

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

struct Ticker {
  std::string symbol;
  double last = 0;
  double bid = 0;
  double ask = 0;
  double volume = 0;  // base-asset volume
  double change24h = 0;
  int64_t timestamp = 0;
};

struct MarketTicker {
  std::string symbol;
  double last = 0;
  double change24h = 0;
  double volume = 0;  // base
  double quoteVolume = 0;
};

class PortfolioService {
 public:
  PortfolioService(std::shared_ptr<ExchangeManager> exchangeManager, std::shared_ptr<PriceService> priceService)
      : exchangeManager_(std::move(exchangeManager)), priceService_(std::move(priceService)) {}
  virtual ~PortfolioService() = default;

  virtual boost::asio::awaitable<base::Result<SpotPortfolio>> getSpotPortfolio();
  virtual boost::asio::awaitable<base::Result<PerpsPortfolio>> getPerpsPositions();
  virtual boost::asio::awaitable<base::Result<Ticker>> getTicker(std::string symbol);
  virtual boost::asio::awaitable<base::Result<std::vector<MarketTicker>>> getMarketTickers();

 protected:
  std::shared_ptr<ExchangeManager> exchangeManager_;
  std::shared_ptr<PriceService> priceService_;
};

}  // namespace core
