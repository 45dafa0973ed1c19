#pragma once
// BinanceClient: the exchange client registered as "binance". It offers every ExchangeClient
// operation but the swaps, over three REST client instances (spot, USD-M and COIN-M futures),
// which `connect` creates and loads one after another, each with up to 4 attempts (800 ms times
// the attempt number between them) on transient failures. Concurrent connects share one attempt.
//
// Perpetual operations pick the USD-M instance for contract type "usdm" and the COIN-M one for any
// other text, and ask the account's position mode afresh before each order (hedge mode sends a
// position side, one-way mode sends reduce-only). A perpetual order's stop-loss and take-profit
// go out after the main order; one that fails leaves the main order standing and is reported on it
// (stopLossError, takeProfitError). Failures pass through unchanged but where the operation says
// otherwise.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exchange/clock.hpp"
#include "exchange/config.hpp"
#include "exchange/exchange_client.hpp"

namespace exchange::binance {
class RestClient;
}

namespace exchange {

struct BinanceClientOptions {
  BinanceConfig config;
  Clock clock = systemClock();
  std::chrono::milliseconds requestTimeout{20000};
};

class BinanceClient final : public ExchangeClient {
 public:
  explicit BinanceClient(BinanceClientOptions options);
  ~BinanceClient() override;

  const std::string& name() const override { return name_; }
  bool offers(Operation op) const override;

  boost::asio::awaitable<base::Status> connect() override;
  boost::asio::awaitable<void> disconnect() override;
  bool isConnected() const override;
  Task<Ticker> fetchTicker(std::string symbol) override;
  Task<std::vector<Candle>> fetchChart(std::string symbol, std::string timeframe, int limit,
                                       std::optional<std::string> contractType) override;
  Task<std::vector<ExchangeBalance>> fetchBalance() override;
  Task<ExchangeOrder> createOrder(std::string symbol, std::string type, std::string side, double amount,
                                  std::optional<double> price) override;
  Task<bool> cancelOrder(std::string orderId, std::string symbol) override;

  Task<std::vector<MarketTicker>> fetchMarketTickers() override;
  Task<std::vector<ExchangePosition>> fetchPositions() override;
  Task<PerpsBalances> fetchPerpsBalances() override;
  Task<ExchangeOrder> createPerpOrder(std::string symbol, std::string type, std::string side, double amount,
                                      std::string contractType, PerpOrderOptions options) override;
  Task<bool> cancelPerpOrder(std::string orderId, std::string symbol, std::string contractType) override;
  // Fails when the venue refuses (also a leverage outside 1 to 125): never an invented setting.
  Task<LeverageInfo> setLeverage(std::string symbol, int leverage, std::string contractType) override;
  // Fails when the positions cannot be read or hold no record of the symbol.
  Task<LeverageInfo> getLeverage(std::string symbol, std::string contractType) override;
  boost::asio::awaitable<base::Status> setMarginType(std::string symbol, std::string marginType,
                                                     std::string contractType) override;
  Task<ExchangeOrder> closePosition(std::string symbol, std::string contractType,
                                    std::optional<std::string> positionSide) override;
  Task<FundingInfo> fetchFundingRate(std::string symbol, std::string contractType) override;
  Task<Ticker> fetchPerpTicker(std::string symbol, std::string contractType) override;
  Task<std::vector<std::string>> listPerpMarkets(std::string contractType) override;
  // Fails when the mode cannot be read (never a guessed "oneway").
  Task<std::string> fetchPositionMode(std::string symbol, std::string contractType) override;
  Task<std::string> setPositionMode(std::string symbol, std::string mode, std::string contractType) override;
  Task<ProtectiveOrder> setStopLoss(std::string symbol, double triggerPrice, std::string contractType,
                                    ProtectiveOrderOptions options) override;
  Task<ProtectiveOrder> setTakeProfit(std::string symbol, double triggerPrice, std::string contractType,
                                      ProtectiveOrderOptions options) override;
  Task<std::vector<std::string>> listSpotMarkets(std::optional<std::string> filter) override;
  Task<std::vector<ExchangeOrder>> fetchOpenOrders(std::optional<std::string> symbol) override;
  Task<std::vector<ExchangeOrder>> fetchOrderHistory(std::string symbol, std::optional<int> limit) override;
  Task<std::vector<ExchangeOrder>> fetchPerpOpenOrders(std::string contractType,
                                                       std::optional<std::string> symbol) override;
  Task<std::vector<ExchangeOrder>> fetchPerpOrderHistory(std::string contractType, std::string symbol,
                                                         std::optional<int> limit) override;
  Task<int> cancelAllOrders(std::string symbol) override;
  Task<int> cancelAllPerpOrders(std::string symbol, std::string contractType) override;
  Task<OrderPreview> previewOrder(std::string symbol, std::optional<std::string> contractType, double amount,
                                  std::optional<double> price, std::vector<double> triggerPrices) override;

  struct State;

 private:
  std::string name_ = "binance";
  std::shared_ptr<State> state_;
};

}  // namespace exchange
