#pragma once
// One instance of the exchange's REST client: the spot API (/api/v3), the USD-M futures API
// (/fapi) or the COIN-M futures API (/dapi) at one host, with the market map of that API.
//
// - Private endpoints are signed with HMAC-SHA256 over exactly the query (GET, DELETE) or form
//   body (POST) that is sent, with recvWindow and a time stamp corrected by the server-time
//   offset, the key in X-MBX-APIKEY. A time stamp the venue refuses (-1021) resyncs the offset and
//   the request is sent once more (the venue did not act on it).
// - Every request has a time limit (`timeout`) and is spaced by the weight-based rate limiter,
//   which honours Retry-After of 429 and 418 answers; keep-alive connections are reused.
// - Quantities and prices go out as decimal texts at the market's step and tick sizes.
// - Failures carry the kinds of exchange/errors.hpp and the venue's code and msg. Their texts name
//   the method, path, status, code and msg: never the key, the signed query or the secret.
// - A request that places an order and fails in a way that hides whether the venue took it (time
//   limit, dropped connection, 5xx) fails as OrderOutcomeUnknown naming the client order id that
//   every order carries (newClientOrderId).
//
// Answers come as records in the venue's terms with every number optional; the exchange client
// applies its defaults. Requires: markets loaded before symbol-taking calls (they load on first
// use). All calls on one event loop; the instance must outlive its calls (hold it by shared_ptr).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "exchange/binance/markets.hpp"
#include "exchange/clock.hpp"
#include "exchange/exchange_client.hpp"
#include "exchange/records.hpp"

namespace exchange::binance {

// The public hosts: live and test network of each API.
std::string defaultBaseUrl(Venue venue, bool testNetwork);

struct RestOptions {
  Venue venue = Venue::Spot;
  std::string baseUrl;  // scheme, host, optional port
  std::string apiKey;
  std::string secret;
  std::chrono::milliseconds timeout{10000};
  bool rateLimit = true;
  Clock clock = systemClock();
  int recvWindow = 5000;
};

struct RestTicker {
  std::string symbol;
  std::optional<double> last, bid, ask, baseVolume, quoteVolume, percentage;
  std::optional<int64_t> timestamp;
};

struct RestBalanceEntry {
  std::string currency;
  std::optional<double> free, used, total;
};

struct RestOrder {
  std::string id;
  std::string clientOrderId;
  std::string symbol;
  std::string type;    // "market", "limit", "stop_market", ... (the venue's type in lower case)
  std::string side;    // "buy", "sell"
  std::string status;  // "open", "closed", "canceled", "expired", "rejected"
  std::optional<double> price, average, amount, filled, stopPrice;
  std::optional<int64_t> timestamp;
  std::optional<bool> reduceOnly;
  std::optional<std::string> positionSide;
};

struct RestPosition {
  std::string symbol;
  std::optional<std::string> side;  // "long", "short"
  std::optional<double> contracts;  // absolute
  std::optional<double> entryPrice, markPrice, unrealizedPnl, percentage, leverage, liquidationPrice, notional;
  std::optional<std::string> marginMode;  // "cross", "isolated"
};

struct RestFundingRate {
  std::optional<double> fundingRate, markPrice;
  std::optional<int64_t> fundingTimestamp;
};

struct RestLeverage {
  std::optional<double> leverage, maxLeverage;
  std::optional<std::string> marginType;
};

// A cancel-all answer: the list of cancelled orders (spot) or a status record (futures).
struct CancelAllAnswer {
  bool isList = false;
  size_t count = 0;
};

struct OrderParams {
  std::optional<bool> reduceOnly;
  std::optional<std::string> positionSide;  // "LONG", "SHORT", "BOTH"
  std::optional<double> stopPrice;
};

class RestClient {
 public:
  explicit RestClient(RestOptions options);
  ~RestClient();
  RestClient(const RestClient&) = delete;
  RestClient& operator=(const RestClient&) = delete;

  Venue venue() const;
  // Futures APIs offer positions and the position mode, and setting it.
  bool hasPositions() const { return venue() != Venue::Spot; }
  bool hasPositionMode() const { return venue() != Venue::Spot; }
  bool hasSetPositionMode() const { return venue() != Venue::Spot; }

  // Loads exchangeInfo (again when `reload`) and, with a key, the server-time offset; yields the
  // number of markets.
  Task<size_t> loadMarkets(bool reload);
  // Null until markets are loaded.
  const MarketMap* markets() const;

  Task<RestTicker> fetchTicker(std::string symbol);
  Task<std::vector<RestTicker>> fetchTickers();
  Task<std::vector<Candle>> fetchOHLCV(std::string symbol, std::string timeframe, std::optional<int64_t> since,
                                       std::optional<int> limit);
  Task<std::vector<RestBalanceEntry>> fetchBalance();
  // All positions (empty list) or those of the given symbols.
  Task<std::vector<RestPosition>> fetchPositions(std::vector<std::string> symbols);
  Task<RestOrder> createOrder(std::string symbol, std::string type, std::string side, double amount,
                              std::optional<double> price, OrderParams params);
  // The amount and price `createOrder` would send for them, read back from the very texts it sends.
  Task<OrderPreview> previewOrder(std::string symbol, double amount, std::optional<double> price,
                                  std::vector<double> triggerPrices);
  Task<RestOrder> cancelOrder(std::string id, std::string symbol);
  Task<CancelAllAnswer> cancelAllOrders(std::string symbol);
  // Refuses an absent symbol: a query over every symbol costs many times the weight.
  Task<std::vector<RestOrder>> fetchOpenOrders(std::optional<std::string> symbol);
  // Orders that are no longer open (filled, cancelled, expired, rejected), newest last.
  Task<std::vector<RestOrder>> fetchClosedOrders(std::string symbol, std::optional<int64_t> since,
                                                 std::optional<int> limit);
  // Refuses a leverage outside 1 to 125 (BadRequest) before sending.
  Task<RestLeverage> setLeverage(int leverage, std::string symbol);
  // marginMode "CROSS" or "ISOLATED" ("CROSSED" on the wire).
  boost::asio::awaitable<base::Status> setMarginMode(std::string marginMode, std::string symbol);
  boost::asio::awaitable<base::Status> setPositionMode(bool hedged, std::string symbol);
  // True in hedge mode (dual-side positions).
  Task<bool> fetchPositionMode(std::string symbol);
  Task<RestFundingRate> fetchFundingRate(std::string symbol);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace exchange::binance
