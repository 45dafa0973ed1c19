#pragma once
// ExchangeClient: the operation set of a trading venue's client. Every client has a name and the
// required operations; the optional ones are capabilities a client offers or lacks, and a caller
// asks `offers(op)` before calling one. An operation a client lacks fails with NotSupported.
//
// All operations run on the core service's one event loop; several may be in flight at once.
// Failures are values (base::Error with the kinds of errors.hpp for the venue's refusals); no
// operation connects the client unless it is `connect`.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "exchange/records.hpp"

namespace exchange {

template <class T>
using Task = boost::asio::awaitable<base::Result<T>>;

// The optional operations.
enum class Operation {
  FetchMarketTickers,
  FetchPositions,
  FetchPerpsBalances,
  CreatePerpOrder,
  CancelPerpOrder,
  SetLeverage,
  GetLeverage,
  SetMarginType,
  ClosePosition,
  FetchFundingRate,
  FetchPerpTicker,
  ListPerpMarkets,
  FetchPositionMode,
  SetPositionMode,
  SetStopLoss,
  SetTakeProfit,
  ListSpotMarkets,
  FetchOpenOrders,
  FetchOrderHistory,
  FetchPerpOpenOrders,
  FetchPerpOrderHistory,
  CancelAllOrders,
  CancelAllPerpOrders,
  GetSwapQuoteByMint,
  CreateSwapByMint,
};

const char* operationName(Operation op);

class ExchangeClient {
 public:
  virtual ~ExchangeClient() = default;

  virtual const std::string& name() const = 0;
  virtual bool offers(Operation op) const;

  // Required operations.
  virtual boost::asio::awaitable<base::Status> connect() = 0;
  virtual boost::asio::awaitable<void> disconnect() = 0;
  virtual bool isConnected() const = 0;
  virtual Task<Ticker> fetchTicker(std::string symbol) = 0;
  // Candles in time order, oldest first. `contractType` selects a perpetual market.
  virtual Task<std::vector<Candle>> fetchChart(std::string symbol, std::string timeframe, int limit,
                                               std::optional<std::string> contractType) = 0;
  virtual Task<std::vector<ExchangeBalance>> fetchBalance() = 0;
  virtual Task<ExchangeOrder> createOrder(std::string symbol, std::string type, std::string side, double amount,
                                          std::optional<double> price) = 0;
  // True when cancelled.
  virtual Task<bool> cancelOrder(std::string orderId, std::string symbol) = 0;

  // Optional operations.
  virtual Task<std::vector<MarketTicker>> fetchMarketTickers();
  virtual Task<std::vector<ExchangePosition>> fetchPositions();
  virtual Task<PerpsBalances> fetchPerpsBalances();
  virtual Task<ExchangeOrder> createPerpOrder(std::string symbol, std::string type, std::string side, double amount,
                                              std::string contractType, PerpOrderOptions options);
  virtual Task<bool> cancelPerpOrder(std::string orderId, std::string symbol, std::string contractType);
  virtual Task<LeverageInfo> setLeverage(std::string symbol, int leverage, std::string contractType);
  virtual Task<LeverageInfo> getLeverage(std::string symbol, std::string contractType);
  // marginType "cross" or "isolated".
  virtual boost::asio::awaitable<base::Status> setMarginType(std::string symbol, std::string marginType,
                                                             std::string contractType);
  virtual Task<ExchangeOrder> closePosition(std::string symbol, std::string contractType,
                                            std::optional<std::string> positionSide);
  virtual Task<FundingInfo> fetchFundingRate(std::string symbol, std::string contractType);
  virtual Task<Ticker> fetchPerpTicker(std::string symbol, std::string contractType);
  virtual Task<std::vector<std::string>> listPerpMarkets(std::string contractType);
  // "hedge" or "oneway".
  virtual Task<std::string> fetchPositionMode(std::string symbol, std::string contractType);
  // The mode in force afterwards, "hedge" or "oneway".
  virtual Task<std::string> setPositionMode(std::string symbol, std::string mode, std::string contractType);
  virtual Task<ProtectiveOrder> setStopLoss(std::string symbol, double triggerPrice, std::string contractType,
                                            ProtectiveOrderOptions options);
  virtual Task<ProtectiveOrder> setTakeProfit(std::string symbol, double triggerPrice, std::string contractType,
                                              ProtectiveOrderOptions options);
  virtual Task<std::vector<std::string>> listSpotMarkets(std::optional<std::string> filter);
  virtual Task<std::vector<ExchangeOrder>> fetchOpenOrders(std::optional<std::string> symbol);
  // limit: 50 when absent.
  virtual Task<std::vector<ExchangeOrder>> fetchOrderHistory(std::string symbol, std::optional<int> limit);
  virtual Task<std::vector<ExchangeOrder>> fetchPerpOpenOrders(std::string contractType,
                                                               std::optional<std::string> symbol);
  virtual Task<std::vector<ExchangeOrder>> fetchPerpOrderHistory(std::string contractType, std::string symbol,
                                                                 std::optional<int> limit);
  // The number of cancelled orders.
  virtual Task<int> cancelAllOrders(std::string symbol);
  virtual Task<int> cancelAllPerpOrders(std::string symbol, std::string contractType);
  virtual Task<SwapQuote> getSwapQuoteByMint(SwapRequest request);

  // The amount and (limit) price an order of `symbol` would carry as sent: spot without a
  // contract type, else the perpetual market of that type; `triggerPrices` are the trigger (and
  // attached limit) prices of the order and its protective orders. Fails as placing it would when
  // the amount rounds to nothing or below the market's minimum (InvalidOrder), and when the
  // markets cannot be read. A client that sends what it is given answers them unchanged.
  virtual Task<OrderPreview> previewOrder(std::string symbol, std::optional<std::string> contractType, double amount,
                                          std::optional<double> price, std::vector<double> triggerPrices);
  // The input amount `createSwapByMint` would spend for `request`, in whole input tokens, read back
  // from the atomic amount it would send. Fails as the swap would (InvalidParams: an amount of less
  // than one atomic unit, an unknown token) and when the input's decimals cannot be read. A client
  // that sends what it is given answers the amount unchanged.
  virtual Task<double> previewSwapAmount(SwapRequest request);
  virtual Task<ExchangeOrder> createSwapByMint(SwapRequest request);

 protected:
  // The failure of an optional operation this client lacks.
  base::Error notOffered(Operation op) const;
};

using ExchangeClientPtr = std::shared_ptr<ExchangeClient>;

}  // namespace exchange
