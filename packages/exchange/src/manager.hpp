#pragma once
// ExchangeManager: the registry of exchange clients by name ("binance", then "jupiter" when a
// Solana wallet or aggregator key is configured) and the one process-wide active exchange that
// every market, account and order operation acts on. Built once at start-up; the registry never
// changes; the active exchange changes only through setActiveExchange and is "binance" after every
// start.
//
// Forwarders pass the call to the active client unchanged and never connect or retry: a client
// that has not connected answers with its own failure ("Not connected"). An optional operation the
// active client lacks fails with the message of its row below (or answers the stated empty value).
// Only setActiveExchange, getHealth, getAllBalances and warmupAll connect clients, and only
// getAllBalances retries (balances, never the connect). All calls run on the event-loop thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "exchange/clock.hpp"
#include "exchange/config.hpp"
#include "exchange/exchange_client.hpp"
#include "exchange/trending/trending_service.hpp"

namespace exchange {

// Exchange name to its balances, in registry order.
using BalancesByExchange = std::vector<std::pair<std::string, std::vector<ExchangeBalance>>>;
// Exchange name to whether it is (or could be) connected, in registry order.
using HealthReport = std::vector<std::pair<std::string, bool>>;
// Looks an environment variable up; none when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

struct ManagerOptions {
  Clock clock = systemClock();
  EnvLookup env;  // empty: the process environment
};

class ExchangeManager {
 public:
  // Registers "binance" and, when the aggregator key or the wallet key has a non-blank character,
  // "jupiter"; otherwise logs why Jupiter is disabled. Connects nothing; never fails.
  ExchangeManager(const BinanceConfig& binance, const SolanaConfig& solana,
                  std::shared_ptr<TrendingService> trending = nullptr, ManagerOptions options = {});
  // The given clients in their order; the first is active. Requires: at least one client.
  explicit ExchangeManager(std::vector<ExchangeClientPtr> clients, std::shared_ptr<TrendingService> trending = nullptr,
                           ManagerOptions options = {});

  std::vector<std::string> listExchanges() const;
  ExchangeClientPtr getActiveExchange() const;
  const std::string& getActiveExchangeName() const { return active_; }
  // Fails with "Exchange <name> not supported" for an unregistered name; connects a client that is
  // not connected first, and a failed connect leaves the active exchange as it was.
  boost::asio::awaitable<base::Status> setActiveExchange(std::string name);
  // One client after another: connects it unless connected; true when connected.
  boost::asio::awaitable<HealthReport> getHealth();
  // Logs "warmup started" when called (before the caller's next line), then connects every client
  // at once and logs each outcome. Never fails.
  boost::asio::awaitable<void> warmupAll();
  // Disconnects every connected client, one after another.
  boost::asio::awaitable<void> closeAll();
  // Connects and fetches the balances of every client at once (balances retried once on a
  // transient failure). Fails when all fail, and when some fail unless TAVIK_ALLOW_PARTIAL_BALANCES
  // is exactly "1" (read at each call).
  boost::asio::awaitable<base::Result<BalancesByExchange>> getAllBalances();

  // Forwarders to the active client.
  Task<Ticker> getTicker(std::string symbol);
  Task<std::vector<Candle>> getChart(std::string symbol, std::string timeframe, int limit = 50,
                                     std::optional<std::string> contractType = std::nullopt);
  Task<std::vector<ExchangeBalance>> getBalances();
  Task<std::vector<MarketTicker>> getMarketTickers();
  Task<std::vector<ExchangePosition>> getPositions();  // empty when the client has no positions
  Task<PerpsBalances> getPerpsBalances();              // zero totals when the client has none
  Task<ExchangeOrder> createPerpOrder(std::string symbol, std::string type, std::string side, double amount,
                                      std::string contractType, PerpOrderOptions options);
  Task<bool> cancelPerpOrder(std::string orderId, std::string symbol, std::string contractType);
  Task<LeverageInfo> setLeverage(std::string symbol, int leverage, std::string contractType);
  Task<LeverageInfo> getLeverage(std::string symbol, std::string contractType);
  boost::asio::awaitable<base::Status> setMarginType(std::string symbol, std::string marginType,
                                                     std::string contractType);
  Task<ExchangeOrder> closePosition(std::string symbol, std::string contractType,
                                    std::optional<std::string> positionSide);
  Task<FundingInfo> getFundingRate(std::string symbol, std::string contractType);
  Task<Ticker> getPerpTicker(std::string symbol, std::string contractType);
  Task<std::vector<std::string>> listPerpMarkets(std::string contractType);
  Task<std::string> getPositionMode(std::string symbol, std::string contractType);
  Task<std::string> setPositionMode(std::string symbol, std::string mode, std::string contractType);
  Task<ProtectiveOrder> setStopLoss(std::string symbol, double triggerPrice, std::string contractType,
                                    ProtectiveOrderOptions options);
  Task<ProtectiveOrder> setTakeProfit(std::string symbol, double triggerPrice, std::string contractType,
                                      ProtectiveOrderOptions options);
  Task<std::vector<std::string>> listSpotMarkets(std::optional<std::string> filter);
  Task<std::vector<ExchangeOrder>> getOpenOrders(std::optional<std::string> symbol);
  Task<std::vector<ExchangeOrder>> getOrderHistory(std::string symbol, std::optional<int> limit);
  Task<std::vector<ExchangeOrder>> getPerpOpenOrders(std::string contractType, std::optional<std::string> symbol);
  Task<std::vector<ExchangeOrder>> getPerpOrderHistory(std::string contractType, std::string symbol,
                                                       std::optional<int> limit);
  Task<int> cancelAllOrders(std::string symbol);
  Task<int> cancelAllPerpOrders(std::string symbol, std::string contractType);

  // Rankings of the active exchange's market tickers (failing like getMarketTickers), and the
  // token screener's trending pairs (no client needed).
  Task<std::vector<TrendingToken>> getTopGainers(int limit = 10);
  Task<std::vector<TrendingToken>> getTopLosers(int limit = 10);
  Task<std::vector<TrendingToken>> getHighestVolume(int limit = 10);
  Task<std::vector<DexPair>> getDexTrendingPairs(int limit = 10);

 private:
  ExchangeClientPtr find(const std::string& name) const;
  // The active client when it offers `op`, else null.
  ExchangeClientPtr activeOffering(Operation op) const;
  boost::asio::awaitable<base::Result<std::vector<ExchangeBalance>>> balancesOf(ExchangeClientPtr client);
  boost::asio::awaitable<base::Status> warmupOne(ExchangeClientPtr client);
  std::optional<std::string> env(const char* name) const;

  std::vector<ExchangeClientPtr> clients_;
  std::string active_;
  std::shared_ptr<TrendingService> trending_;
  ManagerOptions options_;
  static constexpr int kBalanceAttempts = 2;
};

}  // namespace exchange
