#pragma once
// PortfolioService: the spot portfolio over every registered exchange priced in USD, the perpetual
// portfolio of the active exchange, and the active exchange's tickers, for the portfolio and market
// methods of the protocol and the portfolio tools. It keeps no state of its own (the price cache is
// PriceService's). Independent requests of one call (the accounts, the prices) run at once. The
// operations are virtual so protocol tests can stand in fixed data.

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

// The network label of an exchange: "BSC" for "binance", "SOL" for "jupiter", else its name in
// upper case.
std::string networkOf(const std::string& exchange);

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

  // Rows of every balance above 0, exchanges in registry order, each client's order within; fails
  // when ExchangeManager::getAllBalances fails.
  virtual boost::asio::awaitable<base::Result<SpotPortfolio>> getSpotPortfolio();
  // Positions ("<symbol> [USDM]"), the summed pnl and the futures wallets' USD totals of the active
  // exchange; fails when its positions or futures balances fail.
  virtual boost::asio::awaitable<base::Result<PerpsPortfolio>> getPerpsPositions();
  // The spot total plus both futures totals.
  virtual boost::asio::awaitable<base::Result<double>> getTotalValue();
  // The active exchange's ticker and market tickers, unchanged.
  virtual boost::asio::awaitable<base::Result<Ticker>> getTicker(std::string symbol);
  virtual boost::asio::awaitable<base::Result<std::vector<MarketTicker>>> getMarketTickers();

 protected:
  std::shared_ptr<ExchangeManager> exchangeManager_;
  std::shared_ptr<PriceService> priceService_;
};

}  // namespace exchange
