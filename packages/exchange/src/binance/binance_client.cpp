/*
 * Turns calls for market data, balances, positions and orders into requests to three Binance REST
 * clients: spot, USD-M and COIN-M. connect() builds the clients and loads their markets one venue
 * after the other, with retries. An operation on one account then takes its client from
 * spotInstance() or perp(), which give an error while that slot is null, awaits the request and
 * maps the reply's optional fields to plain structs with defaults. Clients, credentials and the
 * connected flag live in one shared State, whose helpers also find open positions and place
 * stop-loss and take-profit orders, alone or after a new perpetual order. Failures travel as
 * Result or Status values.
 */
#include "exchange/binance/binance_client.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/ascii.hpp"
#include "base/shared_attempt.hpp"
#include "base/when_all.hpp"

#include "exchange/binance/rest_client.hpp"
#include "exchange/decimal.hpp"
#include "exchange/errors.hpp"
#include "exchange/log.hpp"

namespace exchange {

using binance::RestClient;
using binance::RestOrder;
using binance::RestPosition;
using binance::Venue;
using boost::asio::awaitable;
using RestPtr = std::shared_ptr<RestClient>;

namespace {

// Counts the first try too: four loads with three waits between them.
constexpr int kAttempts = 4;

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

std::string reasonOf(const base::Error& e) { return e.kind_name() + ": " + e.message(); }

// Decides whether a failed market load is worth another try: by the error's kind first, then by
// words in its message. The message is lowercased before the search, so words added to the list
// must be lower case.
bool retryableLoad(const base::Error& e) {
  if (isTransientKind(e)) return true;
  auto text = base::ascii_lower(e.message());
  // "timed out", "timeout" and "etimedout" are all needed, as none of them contains another.
  for (const char* w : {"timed out", "timeout", "etimedout", "econnreset", "temporarily unavailable", "network"})
    if (contains(text, w)) return true;
  return false;
}

// A configured value wins over the environment variable. With neither set the result is an empty
// string, not an error; the null that getenv gives for an unset variable must not reach
// std::string.
std::string envOr(const std::string& configured, const char* name) {
  if (!configured.empty()) return configured;
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

// Held by shared_ptr: a method that copies the pointer into its coroutine frame keeps the state
// alive across its suspensions.
struct BinanceClient::State {
  BinanceClientOptions options;
  std::string apiKey, secret;
  // A null slot means not connected. A filled one does not prove the opposite, since a client is
  // stored here before its markets have loaded.
  RestPtr spot, usdm, coinm;
  bool connected = false;
  base::SharedAttempt<void> connecting;

  int64_t now() const { return options.clock.nowMs(); }

  // Returns a reference so that retriedStep can both fill and clear the slot. A venue that is
  // neither Spot nor UsdM maps to coinm.
  RestPtr& slot(Venue v) { return v == Venue::Spot ? spot : v == Venue::UsdM ? usdm : coinm; }

  // Builds a new client on each call and leaves the slots alone; storing it is up to the caller. A
  // base URL in the config wins over the sandbox setting, which matters just for choosing the
  // default host.
  RestPtr make(Venue v) const {
    binance::RestOptions o;
    o.venue = v;
    const auto& c = options.config;
    const std::string& host = v == Venue::Spot ? c.spotBaseUrl : v == Venue::UsdM ? c.usdmBaseUrl : c.coinmBaseUrl;
    o.baseUrl = host.empty() ? binance::defaultBaseUrl(v, c.sandbox) : host;
    o.apiKey = apiKey;
    o.secret = secret;
    o.timeout = options.requestTimeout;
    o.rateLimit = true;
    o.clock = options.clock;
    return std::make_shared<RestClient>(std::move(o));
  }

  // The instance of a perpetual operation: "usdm" is USD-M, anything else COIN-M.
  base::Result<RestPtr> perp(const std::string& contractType) const {
    // The returned copy shares ownership, so a request under way keeps its client even if
    // disconnect() clears the slot. With an empty slot "coinm" gives "COINM exchange not
    // connected".
    const RestPtr& r = contractType == "usdm" ? usdm : coinm;
    if (!r) return base::fail(fmt::format("{} exchange not connected", base::ascii_upper(contractType)));
    return r;
  }
  base::Result<RestPtr> spotInstance() const {
    if (!spot) return base::fail("Not connected");
    return spot;
  }

  // Fills the fields that spot and perpetual orders share; perpetual callers set reduceOnly and
  // contractType themselves afterwards.
  ExchangeOrder mapOrder(const RestOrder& o) const {
    ExchangeOrder out;
    out.id = o.id;
    out.symbol = o.symbol;
    out.type = o.type;
    out.side = o.side;
    // The average fill price stands in when the order has no price: none given with an average of
    // 101.5 reports 101.5. The test is for presence, so a price of 0 in the reply stays 0.
    out.price = o.price ? *o.price : o.average.value_or(0);
    out.amount = o.amount.value_or(0);
    out.filled = o.filled.value_or(0);
    out.status = o.status;
    out.timestamp = o.timestamp.value_or(now());
    return out;
  }

  // Numbers the venue left out become 0, except leverage, which becomes 1, and a missing side
  // reads as long. Since 0 can thus mean unknown, notional is passed on as it came.
  ExchangePosition mapPosition(const RestPosition& p, const std::string& contractType) const {
    ExchangePosition out;
    out.symbol = p.symbol;
    out.side = p.side.value_or("long");
    out.size = p.contracts.value_or(0);
    out.entryPrice = p.entryPrice.value_or(0);
    out.markPrice = p.markPrice.value_or(0);
    out.pnl = p.unrealizedPnl.value_or(0);
    out.pnlPercent = p.percentage.value_or(0);
    out.leverage = p.leverage.value_or(1);
    out.liquidationPrice = p.liquidationPrice.value_or(0);
    out.contractType = contractType;
    out.notional = p.notional;
    return out;
  }

  // Hedge mode of the account behind `rest`; any failure to tell counts as one-way.
  awaitable<bool> hedged(RestPtr rest, std::string symbol) {
    // A client without position modes is one-way by definition here, so no request is spent on it.
    if (!rest->hasPositionMode()) co_return false;
    auto r = co_await rest->fetchPositionMode(std::move(symbol));
    co_return r.ok() && *r;
  }

  // The position of `symbol` (optionally of one side) as closePosition and the protective orders
  // find it.
  awaitable<base::Result<RestPosition>> findPosition(RestPtr rest, std::string symbol,
                                                     std::optional<std::string> side) {
    auto positions = co_await rest->fetchPositions(std::vector<std::string>(1, symbol));
    if (!positions.ok()) co_return base::fail(std::move(positions).error());
    // Position rows may carry the market table's spelling of the symbol instead of the caller's.
    // The name is translated where the table is loaded and knows it, and rows are accepted under
    // either spelling.
    std::string unified = symbol;
    if (auto* markets = rest->markets())
      if (auto* m = markets->find(symbol)) unified = m->symbol;
    // "both", in any letter case, is the same as naming no side.
    bool bySide = side && base::ascii_lower(*side) != "both";
    for (const auto& p : *positions) {
      if (p.symbol != unified && p.symbol != symbol) continue;
      // With a side given, the side alone selects the row, even one of size 0. Without one, empty
      // rows are passed over and the first open position wins. For rows long 0 and short 2, no
      // side finds the short.
      if (bySide ? base::ascii_lower(p.side.value_or(std::string())) != base::ascii_lower(*side)
                 : p.contracts.value_or(0) == 0)
        continue;
      // Reached just for a row picked by its side: that side is flat, so the search ends with the
      // error below. For rows long 0 and short 2, asking for "long" fails and does not fall back
      // to the short.
      if (p.contracts.value_or(0) == 0) break;
      co_return p;
    }
    co_return base::fail("No open position for " + symbol);
  }

  // Loads one venue's markets, with a fresh client for each try. Returns the market count of the
  // load that succeeded, or the error of the last try once it is not retryable or the tries are
  // used up.
  awaitable<base::Result<size_t>> retriedStep(Venue v, std::string label) {
    for (int attempt = 1;; ++attempt) {
      auto rest = make(v);
      // Stored before the load, so the slot is already filled while loadMarkets is suspended;
      // isConnected() stays false meanwhile because of the connected flag.
      slot(v) = rest;
      auto r = co_await rest->loadMarkets(true);
      if (r.ok()) co_return r;
      if (!retryableLoad(r.error()) || attempt >= kAttempts) co_return r;
      // The wait grows with the attempt: 800, 1600, then 2400 ms. A fourth failure has already
      // returned above.
      auto delay = std::chrono::milliseconds(800 * attempt);
      logWarn(fmt::format("[Binance] {} failed (attempt {}/{}), retrying in {}ms: {}", label, attempt, kAttempts,
                          delay.count(), reasonOf(r.error())));
      // Clears the slot for the length of the wait, so calls made meanwhile get the not-connected
      // error and not a client whose load failed. The comparison is needed because the slot may
      // have changed while the load was suspended, and someone else's client must not be dropped.
      if (slot(v) == rest) slot(v).reset();
      co_await options.clock.sleep(delay);
    }
  }

  // Loads the venues in sequence and stops at the first that fails for good. The connected flag is
  // set after all three have loaded, so a partial connect does not count as one.
  awaitable<base::Status> runConnect() {
    std::optional<size_t> spotCount;
    using Step = std::pair<Venue, const char*>;
    for (auto [v, label] : {Step{Venue::Spot, "spot loadMarkets"}, Step{Venue::UsdM, "usdm loadMarkets"},
                            Step{Venue::CoinM, "coinm loadMarkets"}}) {
      auto r = co_await retriedStep(v, label);
      if (!r.ok()) co_return base::fail(std::move(r).error());
      if (v == Venue::Spot) spotCount = *r;
    }
    // disconnect() can run while a later venue is still loading and clear slots filled earlier.
    // Without this test the flag would be set over a null client.
    if (!spot || !usdm || !coinm) co_return base::fail("Binance clients failed to initialize after retries");
    connected = true;
    logInfo(fmt::format("[Binance] Connected spot/usdm/coinm: {} spot markets", spotCount.value_or(0)));
    co_return base::Status();
  }

  // One protective order for the main order of createPerpOrder.
  awaitable<base::Result<ProtectiveOrder>> placeProtective(RestPtr rest, std::string symbol, std::string kind,
                                                           TriggerConfig config, std::string side, double amount,
                                                           bool hedge, std::optional<std::string> positionSide) {
    // A kind other than "stop_loss" is treated as take-profit. The side passed in is already the
    // closing one: "sell" to protect a long.
    bool isStop = kind == "stop_loss";
    bool limit = config.limitPrice.has_value();
    // A limit price chooses the limit form and its absence the market form: a stop-loss with
    // trigger 95 and limit 94.5 is sent as STOP, one with trigger 95 alone as STOP_MARKET.
    std::string type = isStop ? (limit ? "STOP" : "STOP_MARKET") : (limit ? "TAKE_PROFIT" : "TAKE_PROFIT_MARKET");
    binance::OrderParams params;
    params.stopPrice = config.triggerPrice;
    // In hedge mode the flag is left out and positionSide tells the venue which position the order
    // belongs to.
    if (!hedge) params.reduceOnly = true;
    params.positionSide = positionSide;
    auto r = co_await rest->createOrder(symbol, type, side, amount, config.limitPrice, params);
    if (!r.ok()) co_return base::fail(std::move(r).error());
    // The prices and amount as the venue took them (at its tick and step), where it says.
    ProtectiveOrder p;
    p.id = r->id;
    p.type = kind;
    p.orderType = limit ? "limit" : "market";
    p.triggerPrice = r->stopPrice.value_or(config.triggerPrice);
    // The price in the reply counts just when a limit was asked for. For a market form limitPrice
    // stays unset, whatever price the venue returned.
    p.limitPrice = limit && r->price ? r->price : config.limitPrice;
    p.amount = r->amount.value_or(amount);
    p.side = side;
    p.positionSide = positionSide;
    co_return p;
  }

  // Places a stop-loss or take-profit for a position that is already open. The position is read
  // first, because the default amount, the upper bound and the closing side all come from it; with
  // no open position nothing is sent.
  awaitable<base::Result<ProtectiveOrder>> protect(std::string kind, std::string symbol, double triggerPrice,
                                                   std::string contractType, ProtectiveOrderOptions options) {
    auto rest = perp(contractType);
    if (!rest.ok()) co_return base::fail(std::move(rest).error());
    bool isStop = kind == "stop_loss";
    const char* label = isStop ? "Stop-loss" : "Take-profit";
    bool hedge = co_await hedged(*rest, symbol);
    auto pos = co_await findPosition(*rest, symbol, options.positionSide);
    if (!pos.ok()) co_return base::fail(std::move(pos).error());
    double size = pos->contracts.value_or(0);
    // With no amount given, the order covers the whole position.
    double amount = options.amount.value_or(size);
    // Written as a negation so that NaN is refused too; a test for amount <= 0 would let it
    // through.
    if (!(amount > 0)) co_return base::fail(fmt::format("{} amount must be greater than 0", label));
    // For an open size of 0.5, an amount of 0.5 passes and 0.6 is refused. The size is the one
    // read a moment ago, so it may have changed by the time the order arrives.
    if (amount > size)
      co_return base::fail(fmt::format("{} amount ({}) exceeds open position size ({})", label, plainDecimal(amount),
                                       plainDecimal(size)));
    std::string positionSideName = pos->side.value_or(std::string("long"));
    std::string side = positionSideName == "long" ? "sell" : "buy";
    // Stays unset in one-way mode, where a side named by the caller has served just to pick the
    // position. In hedge mode the caller's side is sent in upper case; with none, or "both", it is
    // taken from the position found.
    std::optional<std::string> positionSide;
    if (hedge) {
      if (options.positionSide && base::ascii_lower(*options.positionSide) != "both")
        positionSide = base::ascii_upper(*options.positionSide);
      else
        positionSide = positionSideName == "long" ? "LONG" : "SHORT";
    }
    co_return co_await placeProtective(*rest, symbol, kind, TriggerConfig{triggerPrice, options.limitPrice}, side,
                                       amount, hedge, positionSide);
  }

  // Returns how many orders were cancelled where the venue answers with a list. Any other
  // successful answer gives 1, which then stands for one acknowledgement and not for a counted
  // order.
  awaitable<base::Result<int>> cancelAll(RestPtr rest, std::string symbol) {
    auto r = co_await rest->cancelAllOrders(std::move(symbol));
    if (r.ok()) co_return r->isList ? static_cast<int>(r->count) : 1;
    const auto& e = r.error();
    // Having nothing to cancel is a success with count 0. The message is searched as well as the
    // code, so the case is still recognised when service_code does not carry -2011.
    if (e.service_code == -2011 || contains(e.message(), "Unknown order") || contains(e.message(), "no order") ||
        contains(e.message(), "-2011"))
      co_return 0;
    co_return base::fail(std::move(r).error());
  }

  // Takes the whole Result so that a fetch can be passed straight in; its error goes through
  // unchanged. Adds the two perpetual fields that mapOrder leaves out.
  awaitable<base::Result<std::vector<ExchangeOrder>>> perpOrders(base::Result<std::vector<RestOrder>> r,
                                                                 std::string contractType) {
    if (!r.ok()) co_return base::fail(std::move(r).error());
    std::vector<ExchangeOrder> out;
    for (const auto& o : *r) {
      auto mapped = mapOrder(o);
      mapped.reduceOnly = o.reduceOnly;
      mapped.contractType = contractType;
      out.push_back(std::move(mapped));
    }
    co_return out;
  }

  // The values are matched to Ticker's fields by position, so their order must follow its
  // declaration. A number missing from the reply becomes 0 and a missing timestamp the current
  // time.
  Ticker mapTicker(const binance::RestTicker& t) const {
    return Ticker{t.symbol,
                  t.last.value_or(0),
                  t.bid.value_or(0),
                  t.ask.value_or(0),
                  t.baseVolume.value_or(0),
                  t.percentage.value_or(0),
                  t.timestamp.value_or(now())};
  }
};

// Resolves the credentials once and sends nothing. The options are moved into the state first, so
// the config must be read from there and not from the moved-from parameter.
BinanceClient::BinanceClient(BinanceClientOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  state_->apiKey = envOr(state_->options.config.apiKey, "BINANCE_API_KEY");
  state_->secret = envOr(state_->options.config.secret, "BINANCE_SECRET");
}

BinanceClient::~BinanceClient() = default;

// Everything is offered except the two swap operations by mint.
bool BinanceClient::offers(Operation op) const {
  return op != Operation::GetSwapQuoteByMint && op != Operation::CreateSwapByMint;
}

awaitable<base::Status> BinanceClient::connect() {
  // The local copy keeps State alive until the attempt ends, since runConnect works on it through
  // a plain this pointer.
  auto s = state_;
  if (s->connected) co_return base::Status();
  // Calling runConnect() here just creates a suspended coroutine; no request goes out until it is
  // awaited.
  co_return co_await s->connecting.run(s->runConnect());
}

// Drops this object's references without cancelling anything: an operation that already holds its
// client runs on to its end. As with any Asio awaitable, the body does not start until it is
// awaited.
awaitable<void> BinanceClient::disconnect() {
  state_->spot.reset();
  state_->usdm.reset();
  state_->coinm.reset();
  state_->connected = false;
  logInfo("[Binance] Disconnected");
  co_return;
}

bool BinanceClient::isConnected() const { return state_->connected && state_->spot; }

Task<Ticker> BinanceClient::fetchTicker(std::string symbol) {
  // The result holds its own reference to the client, but state_ is read again after the await to
  // map the reply. The BinanceClient itself must therefore outlive the call.
  auto rest = state_->spotInstance();
  if (!rest.ok()) co_return base::fail(std::move(rest).error());
  auto r = co_await (*rest)->fetchTicker(std::move(symbol));
  if (!r.ok()) co_return base::fail(std::move(r).error());
  co_return state_->mapTicker(*r);
}

Task<Ticker> BinanceClient::fetchPerpTicker(std::string symbol, std::string contractType) {
  auto rest = state_->perp(contractType);
  if (!rest.ok()) co_return base::fail(std::move(rest).error());
  auto r = co_await (*rest)->fetchTicker(std::move(symbol));
  if (!r.ok()) co_return base::fail(std::move(r).error());
  co_return state_->mapTicker(*r);
}

Task<std::vector<MarketTicker>> BinanceClient::fetchMarketTickers() {
  auto rest = state_->spotInstance();
  if (!rest.ok()) co_return base::fail(std::move(rest).error());
  auto r = co_await (*rest)->fetchTickers();
  if (!r.ok()) co_return base::fail(std::move(r).error());
  std::vector<MarketTicker> out;
  for (const auto& t : *r)
    out.push_back(
        {t.symbol, t.last.value_or(0), t.percentage.value_or(0), t.baseVolume.value_or(0), t.quoteVolume.value_or(0)});
  co_return out;
}

Task<std::vector<Candle>> BinanceClient::fetchChart(std::string symbol, std::string timeframe, int limit,
                                                    std::optional<std::string> contractType) {
  // No contract type means the spot market; a given one selects the perpetual client.
  auto rest = contractType ? state_->perp(*contractType) : state_->spotInstance();
  if (!rest.ok()) co_return base::fail(std::move(rest).error());
  auto r = co_await (*rest)->fetchOHLCV(std::move(symbol), std::move(timeframe), std::nullopt, limit);
  if (!r.ok()) co_return base::fail(std::move(r).error());
  // Puts the candles oldest first, whatever order they came in. The stable sort keeps candles with
  // equal timestamps in the order received.
  std::stable_sort(r->begin(), r->end(), [](const Candle& a, const Candle& b) { return a.timestamp < b.timestamp; });
  co_return std::move(r).value();
}

// Lists just the currencies with a total above 0. That test also ensures that total is set before
// it is dereferenced.
Task<std::vector<ExchangeBalance>> BinanceClient::fetchBalance() {
  auto rest = state_->spotInstance();
  if (!rest.ok()) co_return base::fail(std::move(rest).error());
  auto r = co_await (*rest)->fetchBalance();
  if (!r.ok()) co_return base::fail(std::move(r).error());
  std::vector<ExchangeBalance> out;
  for (const auto& b : *r)
    if (b.total.value_or(0) > 0) out.push_back({b.currency, b.free.value_or(0), b.used.value_or(0), *b.total});
  co_return out;
}

Task<ExchangeOrder> BinanceClient::createOrder(std::string symbol, std::string type, std::string side, double amount,
                                               std::optional<double> price) {
  auto rest = state_->spotInstance();
  if (!rest.ok()) co_return base::fail(std::move(rest).error());
  // type and side go to the client as given. For an order without a price, mapOrder can report the
  // average fill instead.
  auto r = co_await (*rest)->createOrder(std::move(symbol), std::move(type), std::move(side), amount, price, {});
  if (!r.ok()) co_return base::fail(std::move(r).error());
  co_return state_->mapOrder(*r);
}

Task<OrderPreview> BinanceClient::previewOrder(std::string symbol, std::optional<std::string> contractType,
                                               double amount, std::optional<double> price,
                                               std::vector<double> triggerPrices) {
  auto rest = contractType ? state_->perp(*contractType) : state_->spotInstance();
  if (!rest.ok()) co_return base::fail(std::move(rest).error());
  co_return co_await (*rest)->previewOrder(std::move(symbol), amount, price, std::move(triggerPrices));
}

Task<bool> BinanceClient::cancelOrder(std::string orderId, std::string symbol) {
  auto rest = state_->spotInstance();
  if (!rest.ok()) co_return base::fail(std::move(rest).error());
  auto r = co_await (*rest)->cancelOrder(std::move(orderId), std::move(symbol));
  // A refused or failed cancel comes back as false, without its reason. An error result here means
  // the client was not connected, so callers have three outcomes to tell apart.
  co_return r.ok();
}

Task<bool> BinanceClient::cancelPerpOrder(std::string orderId, std::string symbol, std::string contractType) {
  auto rest = state_->perp(contractType);
  if (!rest.ok()) co_return base::fail(std::move(rest).error());
  auto r = co_await (*rest)->cancelOrder(std::move(orderId), std::move(symbol));
  co_return r.ok();
}

Task<std::vector<ExchangePosition>> BinanceClient::fetchPositions() {
  auto s = state_;
  if (!s->usdm || !s->coinm) co_return base::fail("Not connected");
  // Copies of the pointers keep both clients alive while the reads are suspended, even if
  // disconnect() clears the slots.
  auto usdm = s->usdm, coinm = s->coinm;
  // The two accounts are read at once.
  std::vector<awaitable<base::Result<std::vector<RestPosition>>>> reads;
  reads.push_back(usdm->fetchPositions(std::vector<std::string>()));
  reads.push_back(coinm->fetchPositions(std::vector<std::string>()));
  auto r = co_await base::when_all(std::move(reads));
  // The accounts are not treated alike: a USD-M failure fails the call, while a COIN-M failure is
  // logged and the USD-M positions are returned without it.
  if (!r[0].ok()) co_return base::fail(std::move(r[0]).error());
  if (!r[1].ok()) logWarn("[Binance] COIN-M fetchPositions failed: " + reasonOf(r[1].error()));
  std::vector<ExchangePosition> out;
  for (size_t i = 0; i < 2; ++i) {
    if (!r[i].ok()) continue;
    for (const auto& p : *r[i]) {
      // Rows with no size or no symbol are not open positions for the caller.
      if (p.contracts.value_or(0) == 0 || p.symbol.empty()) continue;
      out.push_back(s->mapPosition(p, i == 0 ? "usdm" : "coinm"));
    }
  }
  co_return out;
}

// Sums the USD-M stablecoins into one figure and keeps COIN-M totals per coin, unconverted. If the
// COIN-M read fails the call still succeeds, so an empty coinmTotals can mean either no balance or
// a failed read; the log tells which.
Task<PerpsBalances> BinanceClient::fetchPerpsBalances() {
  auto s = state_;
  if (!s->usdm || !s->coinm) co_return base::fail("Not connected");
  auto usdm = s->usdm, coinm = s->coinm;
  std::vector<awaitable<base::Result<std::vector<binance::RestBalanceEntry>>>> reads;
  reads.push_back(usdm->fetchBalance());
  reads.push_back(coinm->fetchBalance());
  auto r = co_await base::when_all(std::move(reads));
  if (!r[0].ok()) co_return base::fail(std::move(r[0]).error());
  PerpsBalances out;
  // The four stablecoins count one to one as dollars: 100 USDT and 50 USDC give 150. Other assets
  // in the account are left out of the sum.
  for (const auto& b : *r[0])
    if (b.currency == "USDT" || b.currency == "USDC" || b.currency == "BUSD" || b.currency == "TUSD")
      out.usdmTotalUsd += b.total.value_or(0);
  if (r[1].ok()) {
    for (const auto& b : *r[1])
      if (b.total.value_or(0) > 0) out.coinmTotals[b.currency] = *b.total;
  } else {
    logWarn("[Binance] COIN-M fetchBalance failed: " + reasonOf(r[1].error()));
  }
  co_return out;
}

// Settles the position side, places the main order, then places the stop-loss and the take-profit
// asked for. An error result means the main order was refused or its call failed; trouble with a
// protective order is reported inside a successful result.
Task<ExchangeOrder> BinanceClient::createPerpOrder(std::string symbol, std::string type, std::string side,
                                                   double amount, std::string contractType, PerpOrderOptions options) {
  auto s = state_;
  auto rest = s->perp(contractType);
  if (!rest.ok()) co_return base::fail(std::move(rest).error());
  // Read before anything is built, because the mode decides whether reduceOnly may be sent and
  // whether a position side is needed.
  bool hedge = co_await s->hedged(*rest, symbol);
  bool askedReduceOnly = options.reduceOnly.value_or(false);

  binance::OrderParams params;
  if (askedReduceOnly && !hedge) params.reduceOnly = true;
  // Any side other than "buy", in whatever letter case, is treated as a sell from here on.
  bool buy = base::ascii_lower(side) == "buy";
  bool givenSide = options.positionSide && base::ascii_lower(*options.positionSide) != "both";
  // `positionSide` is also the side the protective orders close. A reduce-only order in hedge
  // mode, where the flag cannot be sent, names the position it reduces instead (a buy reduces
  // the short): the side of its own direction would open a new position.
  std::optional<std::string> positionSide;
  if (givenSide)
    positionSide = base::ascii_upper(*options.positionSide);
  else if (hedge)
    positionSide = buy ? "LONG" : "SHORT";
  params.positionSide = positionSide;
  // In hedge mode with no side named, a plain buy goes out as LONG and a reduce-only buy as SHORT.
  // Just the main order's parameter changes here.
  if (hedge && askedReduceOnly && !givenSide) params.positionSide = buy ? "SHORT" : "LONG";
  // Named outright, a side the order's own direction opens would grow that position instead.
  if (hedge && askedReduceOnly && givenSide && *positionSide == (buy ? "LONG" : "SHORT"))
    co_return makeError(ErrorKind::InvalidOrder,
                        fmt::format("A reduce-only {} cannot reduce the {} position: in hedge mode it would add to it",
                                    buy ? "buy" : "sell", buy ? "long" : "short"));

  auto main = co_await (*rest)->createOrder(symbol, type, side, amount, options.price, params);
  if (!main.ok()) co_return base::fail(std::move(main).error());
  ExchangeOrder out = s->mapOrder(*main);
  // Reports what was asked, also in hedge mode where the flag itself was not sent.
  out.reduceOnly = askedReduceOnly;
  out.contractType = contractType;

  // The main order is live from here on: a protective order that fails is reported on it, never
  // in its place, so the caller still sees the order it has.
  std::string closing = base::ascii_lower(side) == "buy" ? "sell" : "buy";
  // A full config wins over the plain trigger price. A plain trigger of 0 counts as not asked for,
  // so no order is placed; a trigger of 95 becomes a config without a limit price, which means a
  // market form.
  auto configOf = [](const std::optional<TriggerConfig>& config,
                     const std::optional<double>& trigger) -> std::optional<TriggerConfig> {
    if (config) return config;
    if (trigger && *trigger != 0) return TriggerConfig{*trigger, std::nullopt};
    return std::nullopt;
  };
  // Uses the amount asked for the main order, not the amount filled so far.
  if (auto sl = configOf(options.stopLossConfig, options.stopLoss)) {
    auto p = co_await s->placeProtective(*rest, symbol, "stop_loss", *sl, closing, amount, hedge, positionSide);
    if (p.ok()) {
      out.stopLossOrder = *p;
    } else {
      out.stopLossError = reasonOf(p.error());
      logWarn("[Binance] stop-loss after order " + out.id + " failed: " + *out.stopLossError);
    }
  }
  // Runs whether or not the stop-loss succeeded, so one result can carry a stopLossError together
  // with a takeProfitOrder.
  if (auto tp = configOf(options.takeProfitConfig, options.takeProfit)) {
    auto p = co_await s->placeProtective(*rest, symbol, "take_profit", *tp, closing, amount, hedge, positionSide);
    if (p.ok()) {
      out.takeProfitOrder = *p;
    } else {
      out.takeProfitError = reasonOf(p.error());
      logWarn("[Binance] take-profit after order " + out.id + " failed: " + *out.takeProfitError);
    }
  }
  co_return out;
}

// Closes the whole position with a market order in the opposite direction, sized by the position
// just read. A long of 0.5 is closed by selling 0.5.
Task<ExchangeOrder> BinanceClient::closePosition(std::string symbol, std::string contractType,
                                                 std::optional<std::string> positionSide) {
  auto s = state_;
  auto rest = s->perp(contractType);
  if (!rest.ok()) co_return base::fail(std::move(rest).error());
  bool hedge = co_await s->hedged(*rest, symbol);
  auto pos = co_await s->findPosition(*rest, symbol, positionSide);
  if (!pos.ok()) co_return base::fail(std::move(pos).error());
  std::string posSide = pos->side.value_or(std::string("long"));
  binance::OrderParams params;
  // Guards the gap between reading the position and placing the order: if the position shrank
  // meanwhile, the order cannot turn it into an opposite one. In hedge mode the position side sent
  // below ties the order to its position instead.
  if (!hedge) params.reduceOnly = true;
  if (positionSide && base::ascii_lower(*positionSide) != "both")
    params.positionSide = base::ascii_upper(*positionSide);
  else if (hedge)
    params.positionSide = posSide == "long" ? "LONG" : "SHORT";
  auto r = co_await (*rest)->createOrder(symbol, "market", posSide == "long" ? "sell" : "buy",
                                         pos->contracts.value_or(0), std::nullopt, params);
  if (!r.ok()) co_return base::fail(std::move(r).error());
  ExchangeOrder out = s->mapOrder(*r);
  out.type = "market";
  // Tells whether the flag was sent, so a close in hedge mode reports false.
  out.reduceOnly = !hedge;
  out.contractType = contractType;
  co_return out;
}

Task<ProtectiveOrder> BinanceClient::setStopLoss(std::string symbol, double triggerPrice, std::string contractType,
                                                 ProtectiveOrderOptions options) {
  // protect() takes its label, order type and reported type from this string, so its spelling
  // matters.
  co_return co_await state_->protect("stop_loss", std::move(symbol), triggerPrice, std::move(contractType),
                                     std::move(options));
}

Task<ProtectiveOrder> BinanceClient::setTakeProfit(std::string symbol, double triggerPrice, std::string contractType,
                                                   ProtectiveOrderOptions options) {
  co_return co_await state_->protect("take_profit", std::move(symbol), triggerPrice, std::move(contractType),
                                     std::move(options));
}

Task<LeverageInfo> BinanceClient::setLeverage(std::string symbol, int leverage, std::string contractType) {
  auto rest = state_->perp(contractType);
  if (!rest.ok()) co_return base::fail(std::move(rest).error());
  auto r = co_await (*rest)->setLeverage(leverage, symbol);
  if (!r.ok()) {
    logWarn("[Binance] setLeverage failed: " + reasonOf(r.error()));
    co_return base::fail(std::move(r).error());
  }
  // What the venue leaves out is filled in: asking for 10 and getting an empty reply gives
  // leverage 10, maximum 125 and "cross". Those values are then assumptions, not readings.
  co_return LeverageInfo{symbol, r->leverage.value_or(leverage), r->maxLeverage.value_or(125),
                         r->marginType.value_or(std::string("cross"))};
}

// Reads the leverage from the symbol's position record. It does not use findPosition, because that
// rejects records of size 0, and the leverage is wanted without an open position too.
Task<LeverageInfo> BinanceClient::getLeverage(std::string symbol, std::string contractType) {
  auto rest = state_->perp(contractType);
  if (!rest.ok()) co_return base::fail(std::move(rest).error());
  auto r = co_await (*rest)->fetchPositions(std::vector<std::string>(1, symbol));
  if (!r.ok()) co_return base::fail(std::move(r).error());
  std::string unified = symbol;
  if (auto* markets = (*rest)->markets())
    if (auto* m = markets->find(symbol)) unified = m->symbol;
  // The first matching record decides. The maximum of 125 is a constant here, not something read
  // from the venue.
  for (const auto& p : *r)
    if (p.symbol == unified)
      co_return LeverageInfo{symbol, p.leverage.value_or(1), 125, p.marginMode.value_or(std::string("cross"))};
  // With no record the call fails, so that a default is not mistaken for the account's real
  // leverage.
  co_return base::fail("binance has no position record of " + symbol + " to read its leverage from");
}

awaitable<base::Status> BinanceClient::setMarginType(std::string symbol, std::string marginType,
                                                     std::string contractType) {
  auto rest = state_->perp(contractType);
  if (!rest.ok()) co_return base::fail(std::move(rest).error());
  auto st = co_await (*rest)->setMarginMode(base::ascii_upper(marginType), std::move(symbol));
  if (st.ok()) co_return st;
  // The venue refuses a change to the mode already in force (-4046): the mode is as asked.
  if (st.error().service_code == -4046 || contains(st.error().message(), "No need to change margin type"))
    co_return base::Status();
  co_return st;
}

// Unlike hedged(), which takes a failed read for one-way, this returns the error to the caller.
Task<std::string> BinanceClient::fetchPositionMode(std::string symbol, std::string contractType) {
  auto rest = state_->perp(contractType);
  if (!rest.ok()) co_return base::fail(std::move(rest).error());
  if (!(*rest)->hasPositionMode()) co_return std::string("oneway");
  auto r = co_await (*rest)->fetchPositionMode(std::move(symbol));
  if (!r.ok()) co_return base::fail(std::move(r).error());
  co_return std::string(*r ? "hedge" : "oneway");
}

Task<std::string> BinanceClient::setPositionMode(std::string symbol, std::string mode, std::string contractType) {
  auto rest = state_->perp(contractType);
  if (!rest.ok()) co_return base::fail(std::move(rest).error());
  if (!(*rest)->hasSetPositionMode()) co_return base::fail("setPositionMode is not supported by this exchange");
  // Just the exact text "hedge" turns hedge mode on; any other mode asks for one-way. The symbol
  // is copied, not moved, since it is needed again for the read below.
  auto st = co_await (*rest)->setPositionMode(mode == "hedge", symbol);
  if (!st.ok()) {
    const auto& e = st.error();
    // A refusal because the mode is already in force counts as success. It is recognised by code
    // or by wording, as not every error need carry the code.
    bool same = e.service_code == -4059 || contains(e.message(), "No need to change position side") ||
                contains(e.message(), "-4059") || contains(base::ascii_lower(e.message()), "same");
    if (!same) co_return base::fail(std::move(st).error());
  }
  // Reads the mode back, so the answer is what the account reports and not what was requested. If
  // that read fails the call fails, although the change may have been made.
  co_return co_await fetchPositionMode(std::move(symbol), std::move(contractType));
}

Task<FundingInfo> BinanceClient::fetchFundingRate(std::string symbol, std::string contractType) {
  auto rest = state_->perp(contractType);
  if (!rest.ok()) co_return base::fail(std::move(rest).error());
  auto r = co_await (*rest)->fetchFundingRate(symbol);
  if (!r.ok()) co_return base::fail(std::move(r).error());
  // A missing rate or mark price becomes 0, and a missing funding time becomes the current time.
  co_return FundingInfo{symbol, r->fundingRate.value_or(0), r->fundingTimestamp.value_or(state_->now()),
                        r->markPrice.value_or(0)};
}

Task<std::vector<std::string>> BinanceClient::listPerpMarkets(std::string contractType) {
  auto rest = state_->perp(contractType);
  if (!rest.ok()) co_return base::fail(std::move(rest).error());
  auto r = co_await (*rest)->loadMarkets(false);
  if (!r.ok()) co_return base::fail(std::move(r).error());
  std::vector<std::string> out;
  // The market table is dereferenced without a null check, which relies on the successful
  // loadMarkets just above; keep that order.
  for (const auto& m : (*rest)->markets()->all())
    if (m.active && m.swap) out.push_back(m.symbol);
  co_return out;
}

Task<std::vector<std::string>> BinanceClient::listSpotMarkets(std::optional<std::string> filter) {
  auto rest = state_->spotInstance();
  if (!rest.ok()) co_return base::fail(std::move(rest).error());
  auto r = co_await (*rest)->loadMarkets(false);
  if (!r.ok()) co_return base::fail(std::move(r).error());
  // The filter is matched in upper case anywhere in the symbol, so "btc" finds each active spot
  // symbol that contains BTC. A missing or empty filter lets all active spot markets through.
  std::string f = filter ? base::ascii_upper(*filter) : "";
  std::vector<std::string> out;
  for (const auto& m : (*rest)->markets()->all())
    if (m.active && m.spot && (f.empty() || contains(base::ascii_upper(m.symbol), f.c_str()))) out.push_back(m.symbol);
  co_return out;
}

Task<std::vector<ExchangeOrder>> BinanceClient::fetchOpenOrders(std::optional<std::string> symbol) {
  auto rest = state_->spotInstance();
  if (!rest.ok()) co_return base::fail(std::move(rest).error());
  auto r = co_await (*rest)->fetchOpenOrders(std::move(symbol));
  if (!r.ok()) co_return base::fail(std::move(r).error());
  std::vector<ExchangeOrder> out;
  for (const auto& o : *r) out.push_back(state_->mapOrder(o));
  co_return out;
}

Task<std::vector<ExchangeOrder>> BinanceClient::fetchOrderHistory(std::string symbol, std::optional<int> limit) {
  auto rest = state_->spotInstance();
  if (!rest.ok()) co_return base::fail(std::move(rest).error());
  // Asks for 50 orders when the caller sets no limit.
  auto r = co_await (*rest)->fetchClosedOrders(std::move(symbol), std::nullopt, limit.value_or(50));
  if (!r.ok()) co_return base::fail(std::move(r).error());
  std::vector<ExchangeOrder> out;
  for (const auto& o : *r) out.push_back(state_->mapOrder(o));
  co_return out;
}

Task<std::vector<ExchangeOrder>> BinanceClient::fetchPerpOpenOrders(std::string contractType,
                                                                    std::optional<std::string> symbol) {
  auto rest = state_->perp(contractType);
  if (!rest.ok()) co_return base::fail(std::move(rest).error());
  // The inner await finishes first, and its Result, good or failed, is handed to perpOrders to map
  // or pass on.
  co_return co_await state_->perpOrders(co_await (*rest)->fetchOpenOrders(std::move(symbol)), contractType);
}

Task<std::vector<ExchangeOrder>> BinanceClient::fetchPerpOrderHistory(std::string contractType, std::string symbol,
                                                                      std::optional<int> limit) {
  auto rest = state_->perp(contractType);
  if (!rest.ok()) co_return base::fail(std::move(rest).error());
  co_return co_await state_->perpOrders(
      co_await (*rest)->fetchClosedOrders(std::move(symbol), std::nullopt, limit.value_or(50)), contractType);
}

// 0 is a success: there was nothing to cancel for the symbol.
Task<int> BinanceClient::cancelAllOrders(std::string symbol) {
  auto rest = state_->spotInstance();
  if (!rest.ok()) co_return base::fail(std::move(rest).error());
  co_return co_await state_->cancelAll(*rest, std::move(symbol));
}

Task<int> BinanceClient::cancelAllPerpOrders(std::string symbol, std::string contractType) {
  auto rest = state_->perp(contractType);
  if (!rest.ok()) co_return base::fail(std::move(rest).error());
  co_return co_await state_->cancelAll(*rest, std::move(symbol));
}

}  // namespace exchange
