#pragma once
// A fake of the exchange's REST API on 127.0.0.1, port 0: the spot API (/api/v3), USD-M futures
// (/fapi) and COIN-M futures (/dapi) on one server, speaking the public wire format (exchangeInfo,
// ticker/24hr, klines arrays, account, order answers, positionRisk, premiumIndex, the
// {"code":...,"msg":...} refusals) over in-memory markets, balances, orders, positions, position
// mode, leverage and margin type.
//
// Private routes check what the real venue checks: the X-MBX-APIKEY header (-2014 without it,
// -2015 for another key), the HMAC-SHA256 signature over the exact query and body text (-1022),
// and the timestamp against the server time and recvWindow (-1021). Orders are checked against the
// market's step and tick sizes and the account's position mode, the way the venue refuses them.
// Market orders fill at once at the ticker's last price; other orders rest as open orders.
//
// Faults are scripted per route: a refusal before the request is acted on (any status, a venue
// error code, 429 or 418 with Retry-After), or an answer spoiled after it was (a delay past the
// client's time limit, a connection closed mid-answer), which is how an order comes to be placed
// while the client hears nothing. Every request is recorded.
//
// Thread-safe: the server runs on its own thread; setters may be called while it serves.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/http_fake_server.hpp"

namespace support {

class FakeExchange {
 public:
  enum class Api { Spot, UsdM, CoinM };

  struct Market {
    Api api = Api::Spot;
    std::string id;  // "BTCUSDT", "BTCUSD_PERP"
    std::string base, quote;
    std::string margin;  // futures: the margin asset
    std::string pair;    // futures: "BTCUSDT", "BTCUSD"
    std::string contractType = "PERPETUAL";
    int64_t deliveryDate = 4133404800000;
    std::string status = "TRADING";
    std::string stepSize = "0.00001000";
    std::string tickSize = "0.01000000";
    std::string minQty = "0.00001000";
    double contractSize = 1;
  };

  struct Ticker {
    double last = 0;
    double bid = 0;
    double ask = 0;
    double volume = 0;  // base
    double quoteVolume = 0;
    double changePercent = 0;
  };

  struct Position {
    std::string positionSide = "BOTH";  // BOTH, LONG, SHORT
    double amount = 0;                  // signed; negative is short
    double entryPrice = 0;
    double markPrice = 0;
    double unrealizedProfit = 0;
  };

  struct Order {
    Api api = Api::Spot;
    int64_t orderId = 0;
    std::string clientOrderId;
    std::string symbol;  // the exchange id
    std::string side;    // BUY, SELL
    std::string type;    // MARKET, LIMIT, STOP_MARKET, ...
    std::string positionSide;
    std::string quantity;  // as sent
    std::string price;
    std::string stopPrice;
    bool reduceOnly = false;
    std::string status;  // NEW, FILLED, CANCELED
    double executedQty = 0;
    double avgPrice = 0;
    int64_t time = 0;
  };

  struct Fault {
    enum class Kind { Refuse, Delay, Cut, Replace };
    Kind kind = Kind::Refuse;
    int status = 400;
    std::optional<int> retryAfterSeconds;
    std::optional<int> code;  // the venue's error code, with `msg`
    std::string msg;
    std::chrono::milliseconds delay{0};
    std::string body;  // Replace: the answer sent instead of the venue's own
    std::string contentType;

    // Refusals, before the request is acted on.
    static Fault httpStatus(int status, std::optional<int> retryAfterSeconds = std::nullopt);
    static Fault venueError(int code, std::string msg, int status = 400);
    // Spoiled answers, after the request was acted on.
    static Fault delayed(std::chrono::milliseconds delay);
    static Fault closedMidAnswer();
    // The request is acted on, then answered with this status and body in place of the real one.
    static Fault answeredWith(int status, std::string body, std::string contentType = "application/json");
  };

  struct Options {
    std::string apiKey = "test-key";
    std::string secret = "test-secret";
    // BTC/USDT, ETH/USDT, SOL/USDT, ETH/BTC spot; BTCUSDT, ETHUSDT perpetuals and a BTCUSDT
    // quarterly on USD-M; BTCUSD_PERP, ETHUSD_PERP on COIN-M; tickers for all of them.
    bool defaultMarkets = true;
  };

  FakeExchange();
  explicit FakeExchange(Options options);
  ~FakeExchange();
  FakeExchange(const FakeExchange&) = delete;
  FakeExchange& operator=(const FakeExchange&) = delete;

  std::string url() const { return server_.url(); }
  FakeHttpServer& server() { return server_; }

  // The server's clock (default: the system clock); it stamps orders and judges timestamps.
  void setClock(std::function<int64_t()> nowMs);

  void addMarket(Market market);
  void clearMarkets(Api api);
  void setTicker(Api api, const std::string& id, Ticker ticker);
  // Rows [open time, open, high, low, close, volume], in the order they are to be answered.
  void setKlines(Api api, const std::string& id, std::vector<std::array<double, 6>> rows);
  // Rows for one interval only; they take the place of the rows above for that interval.
  void setKlines(Api api, const std::string& id, const std::string& interval, std::vector<std::array<double, 6>> rows);
  void setFunding(Api api, const std::string& id, double rate, int64_t nextFundingTime, double markPrice);

  void setSpotBalance(const std::string& asset, double free, double locked);
  // A futures wallet asset: marginBalance, availableBalance, initialMargin.
  void setFuturesAsset(Api api, const std::string& asset, double marginBalance, double available = 0,
                       double initialMargin = 0);
  void setPosition(Api api, const std::string& id, Position position);
  void setLeverage(Api api, const std::string& id, int leverage);
  void setHedgeMode(Api api, bool hedge);
  bool hedgeMode(Api api) const;
  int leverageOf(Api api, const std::string& id) const;
  std::string marginTypeOf(Api api, const std::string& id) const;  // "CROSSED" or "ISOLATED"
  std::vector<Position> positions(Api api, const std::string& id) const;
  // The X-MBX-USED-WEIGHT-1M header of every answer; none by default.
  void setUsedWeight(std::optional<int> weight);

  // Orders the venue holds (placed, open, filled, cancelled), in the order placed.
  std::vector<Order> orders(Api api) const;
  void addOpenOrder(Order order);

  // `times` requests of `method path`, after the next `skip` of them, meet `fault`.
  void failNext(const std::string& method, const std::string& path, Fault fault, int times = 1, int skip = 0);
  // The parameters of a recorded request, query and form body together, decoded.
  static std::map<std::string, std::string> paramsOf(const HttpRequestRecord& request);

  std::vector<HttpRequestRecord> requests() const { return server_.requests(); }
  std::vector<HttpRequestRecord> requestsTo(const std::string& method, const std::string& path) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
  FakeHttpServer server_;
};

}  // namespace support
