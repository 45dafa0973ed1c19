/*
 * Calls the spot, USD-M and COIN-M REST APIs and turns their JSON into unified tickers, candles,
 * balances, positions and orders. A typical method resolves its symbol through the market map,
 * which is loaded on first use, describes the request in a Call and hands it to Impl::send. There
 * the call waits for the limiter, is signed and sent, and failures become error kinds; converters
 * in Impl read the answer. Limiter, clock offset, connection pool and map are shared by all calls
 * of a client. A Call that places an order carries a client order id, which changes how its
 * failures are reported.
 */
#include "exchange/binance/rest_client.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <random>

#include <fmt/format.h>

#include "base/ascii.hpp"

#include "exchange/binance/fields.hpp"
#include "exchange/binance/rate_limiter.hpp"
#include "exchange/binance/signing.hpp"
#include "exchange/decimal.hpp"
#include "exchange/errors.hpp"
#include "exchange/log.hpp"
#include "http/client.hpp"

namespace exchange::binance {

using boost::asio::awaitable;
using nlohmann::json;

// Both futures APIs share one test host; the path prefix tells them apart there.
std::string defaultBaseUrl(Venue venue, bool testNetwork) {
  switch (venue) {
    case Venue::Spot:
      return testNetwork ? "https://testnet.binance.vision" : "https://api.binance.com";
    case Venue::UsdM:
      return testNetwork ? "https://testnet.binancefuture.com" : "https://fapi.binance.com";
    case Venue::CoinM:
      return testNetwork ? "https://testnet.binancefuture.com" : "https://dapi.binance.com";
  }
  return {};
}

namespace {

// The venue's announced limits, used until exchangeInfo tells otherwise.
double defaultWeightPerMinute(Venue v) { return v == Venue::Spot ? 6000 : 2400; }

// The venue's order status in the unified words.
std::string statusOf(const std::string& s) {
  // A partly filled order still rests in the book, so it counts as open and fetchClosedOrders
  // leaves it out.
  if (s == "NEW" || s == "PARTIALLY_FILLED") return "open";
  if (s == "FILLED") return "closed";
  if (s == "CANCELED") return "canceled";
  if (s == "PENDING_CANCEL") return "canceling";
  if (s == "REJECTED") return "rejected";
  if (s == "EXPIRED" || s == "EXPIRED_IN_MATCH") return "expired";
  // A status not listed here is passed on in lower case rather than lost.
  return base::ascii_lower(s);
}

// A client order id the venue accepts (letters, digits, "-", "_", at most 36), unique enough
// that an order whose outcome is unknown can be looked up by it.
std::string newClientOrderId() {
  // One generator per thread, seeded once, so no lock is needed.
  static thread_local std::mt19937_64 rng(std::random_device{}());
  // Six characters of prefix and 16 + 8 hex digits make 30, within the limit of 36.
  return fmt::format("tavik-{:016x}{:08x}", rng(), static_cast<uint32_t>(rng()));
}

// Codes with a meaning of their own are matched before the range check at the end: -1121 lies
// between -1100 and -1199 and would otherwise be a BadRequest instead of a BadSymbol.
ErrorKind kindOfCode(long long code, const std::string& msg) {
  switch (code) {
    case -1000:
    case -1001:
    case -1006:
    case -1008:
      return ErrorKind::ExchangeNotAvailable;
    case -1003:
    case -1015:
      return ErrorKind::RateLimitExceeded;
    case -1007:
      return ErrorKind::RequestTimeout;
    case -1021:
      return ErrorKind::InvalidNonce;
    case -1002:
    case -1022:
    case -2014:
    case -2015:
      return ErrorKind::AuthenticationError;
    case -1121:
      return ErrorKind::BadSymbol;
    case -1013:
    case -2010:
    case -2020:
    case -2021:
    case -2022:
    case -4003:
    case -4164:
      // These codes cover refusals of several sorts, so the message decides: -2010 with
      // "insufficient balance" in its text is InsufficientFunds, and without "insufficient" it is
      // InvalidOrder.
      return base::ascii_lower(msg).find("insufficient") != std::string::npos ? ErrorKind::InsufficientFunds
                                                                              : ErrorKind::InvalidOrder;
    case -2018:
    case -2019:
      return ErrorKind::InsufficientFunds;
    case -2011:
    case -2013:
      return ErrorKind::OrderNotFound;
    default:
      break;
  }
  if (code <= -1100 && code >= -1199) return ErrorKind::BadRequest;
  return ErrorKind::ExchangeError;
}

// The weight of a futures klines request grows with the page: 99 candles cost 1, 100 to 499 cost
// 2, 500 to 1000 cost 5, more cost 10. No limit counts as 500 and so costs 5.
int klinesWeight(std::optional<int> limit) {
  int n = limit.value_or(500);
  return n < 100 ? 1 : n < 500 ? 2 : n <= 1000 ? 5 : 10;
}

// Turns the zero the venue writes for "not set", such as the price of a market order, into an
// absent value.
std::optional<double> positive(std::optional<double> v) { return v && *v > 0 ? v : std::nullopt; }

}  // namespace

// The state and helpers behind RestClient. The public methods are coroutines that work on this one
// object, so what one call learns, such as the time offset or a pause, holds for the next.
struct RestClient::Impl {
  struct Call {
    std::string method = "GET";
    std::string path;
    // Without recvWindow, timestamp and signature, which send adds afresh on each attempt.
    Params params;
    bool isSigned = false;
    int weight = 1;
    std::optional<std::string> clientOrderId;  // set when the call places an order
  };

  explicit Impl(RestOptions o)
      : options(std::move(o)),
        limiter(options.clock, defaultWeightPerMinute(options.venue)),
        pool(std::make_shared<http::ConnectionPool>()) {
    while (!options.baseUrl.empty() && options.baseUrl.back() == '/') options.baseUrl.pop_back();
  }

  // Must stay declared before the limiter, whose initialiser reads the clock and venue from it;
  // members are initialised in the order of declaration.
  RestOptions options;
  RateLimiter limiter;
  std::shared_ptr<http::ConnectionPool> pool;
  // Empty until the first successful load. Pointers handed out by market() and
  // RestClient::markets() lead into this map and do not outlive its replacement by a reload.
  std::optional<MarketMap> markets;
  // Server time minus local time, added to the clock when a request is stamped.
  int64_t timeOffsetMs = 0;

  // The start of most paths. fetchBalance and fetchPositions write theirs out, since USD-M takes
  // those under /fapi/v2.
  std::string prefix() const {
    switch (options.venue) {
      case Venue::Spot:
        return "/api/v3";
      case Venue::UsdM:
        return "/fapi/v1";
      case Venue::CoinM:
        return "/dapi/v1";
    }
    return "";
  }

  std::string where(const Call& c) const { return fmt::format("binance {} {}", c.method, c.path); }

  // Only for a call with a client order id, which is dereferenced here without a check. The id
  // goes into the message so that the order can be looked up before anything is sent again.
  base::Error unknownOutcome(const Call& c, const std::string& what) const {
    return makeError(ErrorKind::OrderOutcomeUnknown,
                     fmt::format("{}: outcome unknown ({}); the order may have been placed: check the open orders "
                                 "for client order id {} before placing it again",
                                 where(c), what, *c.clientOrderId));
  }

  // A cancellation is returned unchanged, so the caller still sees its own code. A call that
  // places an order gets the unknown outcome even on a timeout, because the request may have
  // arrived before the answer was lost.
  base::Error transportError(const Call& c, const base::Error& e) const {
    if (e.code() == base::Errc::Cancelled) return e;
    bool timedOut = e.code() == base::Errc::TimedOut;
    std::string what = timedOut ? fmt::format("request timed out after {} ms", options.timeout.count()) : e.message();
    // Unavailable: the request never left, so not even an order can have been placed.
    if (c.clientOrderId && e.code() != base::Errc::Unavailable) return unknownOutcome(c, what);
    return makeError(timedOut ? ErrorKind::RequestTimeout : ErrorKind::NetworkError,
                     fmt::format("{}: {}", where(c), what));
  }

  // An answer without the list it must carry is not an empty account or order book: nothing was read.
  base::Error missingList(const Call& c, const char* what) const {
    return makeError(ErrorKind::ExchangeError, fmt::format("{}: the answer has no {} list", where(c), what));
  }

  // The HTTP status decides first for 418, 429 and 5xx, then the code in the body, and 401 and 403
  // only count when there is no code. A 400 with code -2011 is thus OrderNotFound, while a 429 is
  // RateLimitExceeded whatever its code says.
  base::Error answerError(const Call& c, int status, const json& body) {
    std::optional<long long> code;
    std::string msg;
    if (body.is_object()) {
      if (auto n = integerAt(body, "code")) code = *n;
      msg = textAt(body, "msg").value_or("");
    }
    ErrorKind kind;
    if (status == 418) {
      kind = ErrorKind::DDoSProtection;
    } else if (status == 429) {
      kind = ErrorKind::RateLimitExceeded;
    } else if (status >= 500) {
      kind = ErrorKind::ExchangeNotAvailable;
    } else if (code) {
      kind = kindOfCode(*code, msg);
    } else if (status == 401) {
      kind = ErrorKind::AuthenticationError;
    } else if (status == 403) {
      kind = ErrorKind::DDoSProtection;  // the venue's firewall
    } else {
      kind = ErrorKind::ExchangeError;
    }
    std::string text = code ? fmt::format("{}: HTTP {}, code {}: {}", where(c), status, *code, msg)
                            : fmt::format("{}: HTTP {}", where(c), status);
    // After these answers it is open whether the venue acted before it failed. For an order the
    // unknown outcome therefore replaces the kind chosen above, with code and message still
    // attached.
    bool hidden = status >= 500 || (code && (*code == -1000 || *code == -1006 || *code == -1007));
    if (c.clientOrderId && hidden) {
      auto e = unknownOutcome(c, fmt::format("HTTP {}{}", status, code ? fmt::format(", code {}", *code) : ""));
      e.service_code = code;
      e.service_msg = msg;
      return e;
    }
    return makeError(kind, std::move(text), code, std::move(msg));
  }

  // Feeds the limiter from the answer's headers. They are texts, so they are wrapped as JSON
  // strings for numberOf to parse, and an unreadable one is ignored.
  void observe(const http::Response& r) {
    if (auto used = r.header("x-mbx-used-weight-1m"))
      if (auto n = numberOf(json(*used))) limiter.observeUsedWeight(*n);
    if (r.status == 429 || r.status == 418) {
      // The pause used when retry-after is missing, negative or not a number of seconds.
      int64_t seconds = 60;
      if (auto after = r.header("retry-after"))
        if (auto n = numberOf(json(*after)); n && *n >= 0) seconds = static_cast<int64_t>(*n);
      limiter.pauseFor(std::chrono::seconds(seconds));
    }
  }

  // Takes the call by value, so it lives in the coroutine's frame across the waits and can be sent
  // a second time. The order of steps matters: check the keys, wait for the budget, stamp, sign,
  // send, report to the limiter, judge the answer.
  awaitable<base::Result<json>> send(Call c) {
    for (int attempt = 0;; ++attempt) {
      // Checked before the limiter, so a call that cannot be signed spends no weight.
      if (c.isSigned && (options.apiKey.empty() || options.secret.empty()))
        co_return makeError(ErrorKind::AuthenticationError,
                            fmt::format("{}: an API key and secret are required", where(c)));
      if (options.rateLimit) {
        // The timeout also caps the pause a caller will sit out; a longer one fails here and
        // nothing is sent.
        auto st = co_await limiter.acquire(c.weight, options.timeout);
        if (!st.ok()) {
          auto e = std::move(st).error();
          co_return makeError(ErrorKind::RateLimitExceeded, fmt::format("{}: {}", where(c), e.message()));
        }
      }
      // A fresh copy per attempt: a retry must not carry the old time stamp next to the new one.
      Params params = c.params;
      if (c.isSigned) {
        params.emplace_back("recvWindow", std::to_string(options.recvWindow));
        // Stamped after the limiter's wait, since a stamp taken earlier could fall out of
        // recvWindow while the call sleeps.
        params.emplace_back("timestamp", std::to_string(options.clock.nowMs() + timeOffsetMs));
      }
      std::string payload = encodeParams(params);
      // The signature covers the encoded parameters exactly as they are sent and comes last.
      // Adding or reordering parameters after this step would make the venue refuse the request.
      if (c.isSigned)
        payload += (payload.empty() ? "signature=" : "&signature=") + hmacSha256Hex(options.secret, payload);

      http::Request req;
      req.method = c.method;
      bool inBody = c.method == "POST" || c.method == "PUT";
      // GET and DELETE carry the parameters in the query, POST and PUT in a form body.
      req.url = options.baseUrl + c.path + (!inBody && !payload.empty() ? "?" + payload : "");
      if (inBody) {
        req.body = payload;
        req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
      }
      if (c.isSigned) req.headers.emplace_back("X-MBX-APIKEY", options.apiKey);
      req.connect_timeout = options.timeout;
      req.idle_timeout = options.timeout;
      req.total_timeout = options.timeout;
      req.pool = pool;

      auto r = co_await http::fetch(std::move(req), 256u << 20);
      if (!r.ok()) co_return transportError(c, r.error());
      // Done before the status is judged, so refusals reach the limiter too; the 429 and 418
      // answers are the ones that set a pause.
      observe(*r);
      // With exceptions off, a text that is not JSON gives a discarded value. On a failed status
      // that is no object, so answerError goes by the HTTP status alone.
      json body = json::parse(r->body, nullptr, false);
      bool ok = r->status >= 200 && r->status < 300;
      if (ok && body.is_discarded()) {
        if (c.clientOrderId) co_return unknownOutcome(c, "the answer could not be read");
        co_return makeError(ErrorKind::ExchangeError,
                            fmt::format("{}: HTTP {}: answer is not JSON", where(c), r->status));
      }
      // A 2xx answer can still be an error object with a negative code. A positive one, such as
      // the code 200 of a bulk cancel, is a success and passes.
      if (ok && !(body.is_object() && integerAt(body, "code").value_or(0) < 0)) co_return body;
      auto e = answerError(c, r->status, body);
      // The venue refused the time stamp without acting on the request: resync and send it once more.
      if (e.service_code == -1021 && attempt == 0) {
        // syncTime comes back through send, but its call is unsigned and carries no time stamp.
        // Its result is not looked at: the second attempt goes out either way, and a second
        // refusal is returned.
        co_await syncTime();
        continue;
      }
      co_return e;
    }
  }

  awaitable<base::Status> syncTime() {
    Call c;
    c.path = prefix() + "/time";
    int64_t before = options.clock.nowMs();
    auto r = co_await send(c);
    if (!r.ok()) co_return base::fail(std::move(r).error());
    int64_t after = options.clock.nowMs();
    auto server = integerAt(*r, "serverTime");
    if (!server) co_return base::fail("time answer has no serverTime", base::Errc::InvalidInput);
    // Takes the server's reading as made halfway through the round trip: sent at 1000, answered at
    // 1200 and a server time of 5100 give 5100 - 1100 = 4000.
    timeOffsetMs = *server - (before + after) / 2;
    co_return base::Status();
  }

  // Returns the number of markets, from memory unless a reload is asked for.
  awaitable<base::Result<size_t>> load(bool reload) {
    if (markets && !reload) co_return markets->size();
    Call c;
    c.path = prefix() + "/exchangeInfo";
    c.weight = options.venue == Venue::Spot ? 20 : 1;
    auto r = co_await send(c);
    if (!r.ok()) co_return base::fail(std::move(r).error());
    auto info = parseExchangeInfo(options.venue, *r);
    if (!info.ok()) co_return makeError(ErrorKind::ExchangeError, where(c) + ": " + info.error().message());
    if (info->weightPerMinute) limiter.setLimit(*info->weightPerMinute);
    // Assigned only once the answer has been parsed, so a failed reload keeps the old map.
    markets = std::move(info->markets);
    // Only signed calls use the offset, so a client without a secret skips the request. A failure
    // is just logged: the markets are usable, and send syncs again when a stamp is refused.
    if (!options.secret.empty()) {
      auto st = co_await syncTime();
      if (!st.ok()) logWarn("[Binance] server time sync failed: " + st.error().message());
    }
    co_return markets->size();
  }

  // Loads the map on first use and resolves a unified symbol or an exchange id. On success the
  // pointer is not null, but it lasts only as long as the current map.
  awaitable<base::Result<const Market*>> market(std::string symbol) {
    if (!markets) {
      auto st = co_await load(false);
      if (!st.ok()) co_return base::fail(std::move(st).error());
    }
    const Market* m = markets->find(symbol);
    if (!m)
      co_return makeError(ErrorKind::BadSymbol,
                          fmt::format("binance {} does not have market symbol {}", venueName(options.venue), symbol));
    co_return m;
  }

  // Before the map is loaded the exchange id passes through, so methods that need unified symbols
  // in their results load it first.
  std::string symbolOf(const std::string& id) const { return markets ? markets->symbolOf(id) : id; }

  RestTicker ticker(const json& t) const {
    RestTicker out;
    out.symbol = symbolOf(textAt(t, "symbol").value_or(""));
    out.last = numberAt(t, "lastPrice");
    out.bid = numberAt(t, "bidPrice");
    out.ask = numberAt(t, "askPrice");
    out.percentage = numberAt(t, "priceChangePercent");
    // COIN-M counts "volume" in contracts, so the amount in the base asset comes from "baseVolume"
    // and the quote volume stays unset.
    if (options.venue == Venue::CoinM) {
      out.baseVolume = numberAt(t, "baseVolume");
    } else {
      out.baseVolume = numberAt(t, "volume");
      out.quoteVolume = numberAt(t, "quoteVolume");
    }
    out.timestamp = integerAt(t, "closeTime");
    return out;
  }

  // Reads the answers to placing, cancelling and listing orders alike. Their fields differ, so
  // what is missing becomes an empty text or an absent value; createOrder relies on an empty id to
  // notice an answer that names no order.
  RestOrder order(const json& o) const {
    RestOrder out;
    out.id = textAt(o, "orderId").value_or("");
    out.clientOrderId = textAt(o, "clientOrderId").value_or("");
    out.symbol = symbolOf(textAt(o, "symbol").value_or(""));
    out.type = base::ascii_lower(textAt(o, "type").value_or(""));
    out.side = base::ascii_lower(textAt(o, "side").value_or(""));
    out.status = statusOf(textAt(o, "status").value_or(""));
    out.price = positive(numberAt(o, "price"));
    out.amount = numberAt(o, "origQty");
    out.filled = numberAt(o, "executedQty");
    out.stopPrice = positive(numberAt(o, "stopPrice"));
    // Without a usable avgPrice the average is worked out from the fills: 50 of quote for 0.002
    // filled is 25000. An order with nothing filled has no average, which also avoids a division
    // by zero. The double "m" in the key is the venue's own spelling.
    if (auto avg = positive(numberAt(o, "avgPrice"))) {
      out.average = avg;
    } else if (auto quote = numberAt(o, "cummulativeQuoteQty"); quote && out.filled && *out.filled > 0) {
      out.average = positive(*quote / *out.filled);
    }
    // The first time above zero wins, so the last update is preferred to the creation time.
    for (const char* k : {"updateTime", "transactTime", "time", "workingTime"}) {
      if (auto t = integerAt(o, k); t && *t > 0) {
        out.timestamp = t;
        break;
      }
    }
    out.reduceOnly = boolAt(o, "reduceOnly");
    out.positionSide = textAt(o, "positionSide");
    return out;
  }

  RestPosition position(const json& p) const {
    RestPosition out;
    out.symbol = symbolOf(textAt(p, "symbol").value_or(""));
    auto amount = numberAt(p, "positionAmt");
    // The size loses its sign here; the direction goes into side.
    if (amount) out.contracts = std::fabs(*amount);
    // In hedge mode the venue names the side itself. Otherwise it says BOTH and the sign decides:
    // -0.5 is a short of 0.5 contracts, and an amount of 0 leaves side as it was.
    auto side = textAt(p, "positionSide").value_or("BOTH");
    if (side == "LONG") {
      out.side = "long";
    } else if (side == "SHORT") {
      out.side = "short";
    } else if (amount && *amount != 0) {
      out.side = *amount > 0 ? "long" : "short";
    }
    out.entryPrice = numberAt(p, "entryPrice");
    out.markPrice = numberAt(p, "markPrice");
    out.unrealizedPnl = numberAt(p, "unRealizedProfit");
    out.leverage = numberAt(p, "leverage");
    out.liquidationPrice = numberAt(p, "liquidationPrice");
    auto notional = numberAt(p, options.venue == Venue::CoinM ? "notionalValue" : "notional");
    if (notional) out.notional = std::fabs(*notional);
    if (auto m = textAt(p, "marginType")) out.marginMode = base::ascii_lower(*m) == "isolated" ? "isolated" : "cross";
    if (out.notional && out.leverage && *out.leverage > 0 && out.unrealizedPnl) {
      // Profit as a share of the initial margin: a notional of 1000 at leverage 10 ties up 100, so
      // a profit of 25 is 25 percent. A margin of 0 is left out to avoid dividing by it.
      double margin = *out.notional / *out.leverage;
      if (margin > 0) out.percentage = *out.unrealizedPnl / margin * 100;
    }
    return out;
  }

  // The quantity as text, ready to send, or an InvalidOrder error before any request is made.
  // createOrder and previewOrder both use it, so a preview shows the amount that would be sent.
  base::Result<std::string> quantityText(const Market& m, double amount) const {
    if (!std::isfinite(amount) || amount <= 0)
      return makeError(ErrorKind::InvalidOrder, fmt::format("order amount for {} must be greater than 0", m.symbol));
    std::string text = plainDecimal(amount);
    if (!m.stepSize.empty()) {
      // Rounded down, so no more is ordered than was asked for: 0.0019 at a step of 0.001 becomes
      // 0.001.
      auto stepped = toStep(amount, m.stepSize, Rounding::Down);
      if (!stepped.ok()) return makeError(ErrorKind::InvalidOrder, stepped.error().message());
      text = *stepped;
    }
    // Checked on the rounded text, because rounding can take a valid amount below the minimum or
    // to zero: 0.0009 at a step of 0.001 is 0.
    double q = std::strtod(text.c_str(), nullptr);
    if (q <= 0 || q < m.minQty)
      return makeError(
          ErrorKind::InvalidOrder,
          fmt::format("order amount {} for {} is below the market's minimum of {} (step {})", plainDecimal(amount),
                      m.symbol, plainDecimal(m.minQty), m.stepSize.empty() ? "none" : m.stepSize));
    return text;
  }

  // The price as text on the market's tick grid, or as given when the market has no tick size. The
  // last argument names the price in error messages.
  base::Result<std::string> priceText(const Market& m, double price, const char* what) const {
    if (!std::isfinite(price) || price <= 0)
      return makeError(ErrorKind::InvalidOrder, fmt::format("{} for {} must be greater than 0", what, m.symbol));
    if (m.tickSize.empty()) return plainDecimal(price);
    // To the nearest tick, unlike quantities: 100.07 at a tick of 0.1 becomes 100.1.
    auto stepped = toStep(price, m.tickSize, Rounding::Nearest);
    if (!stepped.ok()) return makeError(ErrorKind::InvalidOrder, stepped.error().message());
    // A price under half a tick rounds to zero, for example 0.004 at 0.01, and is refused.
    if (std::strtod(stepped->c_str(), nullptr) <= 0)
      return makeError(ErrorKind::InvalidOrder, fmt::format("{} {} for {} is below the tick size {}", what,
                                                            plainDecimal(price), m.symbol, m.tickSize));
    return stepped;
  }
};

RestClient::RestClient(RestOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}
RestClient::~RestClient() = default;

Venue RestClient::venue() const { return impl_->options.venue; }

// Null until the map has been loaded.
const MarketMap* RestClient::markets() const { return impl_->markets ? &*impl_->markets : nullptr; }

Task<size_t> RestClient::loadMarkets(bool reload) { co_return co_await impl_->load(reload); }

Task<RestTicker> RestClient::fetchTicker(std::string symbol) {
  auto& im = *impl_;
  auto m = co_await im.market(symbol);
  if (!m.ok()) co_return base::fail(std::move(m).error());
  Impl::Call c;
  c.path = im.prefix() + "/ticker/24hr";
  c.params = {{"symbol", (*m)->id}};
  c.weight = im.options.venue == Venue::Spot ? 2 : 1;
  auto r = co_await im.send(c);
  if (!r.ok()) co_return base::fail(std::move(r).error());
  // COIN-M answers a list even for one symbol.
  const json* t = &*r;
  // Picks the entry by exchange id. The pointer leads into the answer, which lives until the
  // coroutine returns.
  if (r->is_array()) {
    t = nullptr;
    for (const auto& e : *r)
      if (textAt(e, "symbol") == (*m)->id) t = &e;
    if (!t) co_return makeError(ErrorKind::BadSymbol, fmt::format("binance has no ticker for {}", symbol));
  }
  co_return im.ticker(*t);
}

Task<std::vector<RestTicker>> RestClient::fetchTickers() {
  auto& im = *impl_;
  // No symbol is resolved here, so the map is loaded explicitly; without it the tickers would
  // carry exchange ids instead of unified symbols.
  if (!im.markets) {
    auto st = co_await im.load(false);
    if (!st.ok()) co_return base::fail(std::move(st).error());
  }
  Impl::Call c;
  c.path = im.prefix() + "/ticker/24hr";
  c.weight = im.options.venue == Venue::Spot ? 80 : 40;
  auto r = co_await im.send(c);
  if (!r.ok()) co_return base::fail(std::move(r).error());
  std::vector<RestTicker> out;
  if (r->is_array())
    for (const auto& t : *r) out.push_back(im.ticker(t));
  co_return out;
}

Task<std::vector<Candle>> RestClient::fetchOHLCV(std::string symbol, std::string timeframe,
                                                 std::optional<int64_t> since, std::optional<int> limit) {
  auto& im = *impl_;
  auto m = co_await im.market(symbol);
  if (!m.ok()) co_return base::fail(std::move(m).error());
  Impl::Call c;
  c.path = im.prefix() + "/klines";
  c.params = {{"symbol", (*m)->id}, {"interval", timeframe}};
  if (since) c.params.emplace_back("startTime", std::to_string(*since));
  if (limit) c.params.emplace_back("limit", std::to_string(*limit));
  // Spot charges the same for each page size, futures by the number of candles.
  c.weight = im.options.venue == Venue::Spot ? 2 : klinesWeight(limit);
  auto r = co_await im.send(c);
  if (!r.ok()) co_return base::fail(std::move(r).error());
  std::vector<Candle> out;
  if (r->is_array()) {
    for (const auto& row : *r) {
      // A row is a plain array that starts with open time, open, high, low, close and volume.
      // Shorter rows, and rows without a readable time, are skipped.
      if (!row.is_array() || row.size() < 6) continue;
      auto t = numberOf(row[0]);
      if (!t) continue;
      out.push_back({static_cast<int64_t>(*t), numberOf(row[1]).value_or(0), numberOf(row[2]).value_or(0),
                     numberOf(row[3]).value_or(0), numberOf(row[4]).value_or(0), numberOf(row[5]).value_or(0)});
    }
  }
  co_return out;
}

// Works without the market map, because balances go by asset. Spot and futures have different
// endpoints and field names, hence the two halves.
Task<std::vector<RestBalanceEntry>> RestClient::fetchBalance() {
  auto& im = *impl_;
  Impl::Call c;
  c.isSigned = true;
  std::vector<RestBalanceEntry> out;
  if (im.options.venue == Venue::Spot) {
    c.path = "/api/v3/account";
    c.params = {{"omitZeroBalances", "true"}};
    c.weight = 20;
    auto r = co_await im.send(c);
    if (!r.ok()) co_return base::fail(std::move(r).error());
    auto it = r->find("balances");
    // Looked up with find, so an answer of another shape becomes an error instead of an empty
    // balance.
    if (it == r->end() || !it->is_array()) co_return im.missingList(c, "balances");
    for (const auto& b : *it) {
      RestBalanceEntry e;
      e.currency = textAt(b, "asset").value_or("");
      e.free = numberAt(b, "free");
      e.used = numberAt(b, "locked");
      // Spot reports no total, so it is the sum: 1.5 free and 0.5 locked give 2. With neither part
      // readable it stays unset.
      if (e.free || e.used) e.total = e.free.value_or(0) + e.used.value_or(0);
      if (!e.currency.empty()) out.push_back(std::move(e));
    }
    co_return out;
  }
  c.path = im.options.venue == Venue::UsdM ? "/fapi/v2/account" : "/dapi/v1/account";
  c.weight = 5;
  auto r = co_await im.send(c);
  if (!r.ok()) co_return base::fail(std::move(r).error());
  auto it = r->find("assets");
  if (it == r->end() || !it->is_array()) co_return im.missingList(c, "assets");
  for (const auto& a : *it) {
    RestBalanceEntry e;
    e.currency = textAt(a, "asset").value_or("");
    e.free = numberAt(a, "availableBalance");
    e.used = numberAt(a, "initialMargin");
    e.total = numberAt(a, "marginBalance");
    if (!e.currency.empty()) out.push_back(std::move(e));
  }
  co_return out;
}

// An empty list of symbols means all positions. One symbol narrows the request itself; with
// several, everything is fetched and filtered here.
Task<std::vector<RestPosition>> RestClient::fetchPositions(std::vector<std::string> symbols) {
  auto& im = *impl_;
  if (im.options.venue == Venue::Spot) co_return makeError(ErrorKind::NotSupported, "binance spot has no positions");
  std::vector<std::string> wanted;
  Impl::Call c;
  c.isSigned = true;
  c.path = im.options.venue == Venue::UsdM ? "/fapi/v2/positionRisk" : "/dapi/v1/positionRisk";
  c.weight = im.options.venue == Venue::UsdM ? 5 : 1;
  for (const auto& s : symbols) {
    // Each symbol is resolved before the request, so an unknown one fails the whole call instead
    // of quietly missing from the result.
    auto m = co_await im.market(s);
    if (!m.ok()) co_return base::fail(std::move(m).error());
    wanted.push_back((*m)->symbol);
    if (symbols.size() == 1) {
      // COIN-M takes a pair instead of a symbol. A pair can cover a perpetual and its delivery
      // contracts, so the filter below is needed even for one symbol.
      if (im.options.venue == Venue::UsdM)
        c.params = {{"symbol", (*m)->id}};
      else if (!(*m)->pair.empty())
        c.params = {{"pair", (*m)->pair}};
    }
  }
  // Reached without a map when no symbols were given; the positions need it for their unified
  // symbols.
  if (!im.markets) {
    auto st = co_await im.load(false);
    if (!st.ok()) co_return base::fail(std::move(st).error());
  }
  auto r = co_await im.send(c);
  if (!r.ok()) co_return base::fail(std::move(r).error());
  if (!r->is_array()) co_return im.missingList(c, "positions");
  std::vector<RestPosition> out;
  for (const auto& p : *r) {
    auto pos = im.position(p);
    // Both sides are unified symbols, so it does not matter whether the caller passed a symbol or
    // an exchange id.
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), pos.symbol) == wanted.end()) continue;
    out.push_back(std::move(pos));
  }
  co_return out;
}

// Checks and rounds everything locally first, so a bad order fails before it is sent. Only then
// does it attach the client order id and send.
Task<RestOrder> RestClient::createOrder(std::string symbol, std::string type, std::string side, double amount,
                                        std::optional<double> price, OrderParams params) {
  auto& im = *impl_;
  auto m = co_await im.market(symbol);
  if (!m.ok()) co_return base::fail(std::move(m).error());
  const Market& mk = **m;
  std::string t = base::ascii_upper(type), s = base::ascii_upper(side);
  bool futures = im.options.venue != Venue::Spot;
  // STOP and TAKE_PROFIT belong to both groups: they need a trigger price and the limit price of
  // the order it releases. The two _MARKET types need the trigger alone, and spot is held to
  // MARKET and LIMIT.
  bool limitType = t == "LIMIT" || t == "STOP" || t == "TAKE_PROFIT";
  bool triggered = t == "STOP" || t == "STOP_MARKET" || t == "TAKE_PROFIT" || t == "TAKE_PROFIT_MARKET";
  if (t != "MARKET" && t != "LIMIT" && !(futures && triggered))
    co_return makeError(ErrorKind::InvalidOrder, fmt::format("binance does not take order type \"{}\" here", type));
  if (s != "BUY" && s != "SELL")
    co_return makeError(ErrorKind::InvalidOrder, fmt::format("order side must be buy or sell, not \"{}\"", side));
  auto qty = im.quantityText(mk, amount);
  if (!qty.ok()) co_return base::fail(std::move(qty).error());

  Impl::Call c;
  c.method = "POST";
  c.path = im.prefix() + "/order";
  c.isSigned = true;
  c.params = {{"symbol", mk.id}, {"side", s}, {"type", t}};
  // Sent only when the caller set it, and only on futures; otherwise the venue's own default
  // applies.
  if (futures && params.positionSide) c.params.emplace_back("positionSide", *params.positionSide);
  if (limitType) c.params.emplace_back("timeInForce", "GTC");
  c.params.emplace_back("quantity", *qty);
  if (limitType) {
    if (!price) co_return makeError(ErrorKind::InvalidOrder, fmt::format("a {} order needs a price", type));
    auto p = im.priceText(mk, *price, "order price");
    if (!p.ok()) co_return base::fail(std::move(p).error());
    c.params.emplace_back("price", *p);
  }
  if (triggered) {
    if (!params.stopPrice)
      co_return makeError(ErrorKind::InvalidOrder, fmt::format("a {} order needs a trigger price", type));
    auto p = im.priceText(mk, *params.stopPrice, "trigger price");
    if (!p.ok()) co_return base::fail(std::move(p).error());
    c.params.emplace_back("stopPrice", *p);
  }
  if (futures && params.reduceOnly) c.params.emplace_back("reduceOnly", *params.reduceOnly ? "true" : "false");
  // Setting the id on the call is what makes send report an unknown outcome instead of a plain
  // network error. It also goes into the parameters, so the retry after a refused time stamp
  // carries the same id.
  c.clientOrderId = newClientOrderId();
  c.params.emplace_back("newClientOrderId", *c.clientOrderId);
  // Asks for the order's state in the answer instead of a bare acknowledgement, so status and
  // filled amount can be read at once.
  c.params.emplace_back("newOrderRespType", futures ? "RESULT" : "FULL");
  auto r = co_await im.send(c);
  if (!r.ok()) co_return base::fail(std::move(r).error());
  // The venue took the request; an answer without the order's id leaves unknown what it did.
  RestOrder placed = im.order(*r);
  if (placed.id.empty()) co_return im.unknownOutcome(c, "the answer names no order id");
  co_return placed;
}

// Runs the same checks and rounding as createOrder without placing anything; the only requests it
// may cause are those that load the markets. The numbers are read back from the texts an order
// would carry.
Task<OrderPreview> RestClient::previewOrder(std::string symbol, double amount, std::optional<double> price,
                                            std::vector<double> triggerPrices) {
  auto& im = *impl_;
  auto m = co_await im.market(symbol);
  if (!m.ok()) co_return base::fail(std::move(m).error());
  auto qty = im.quantityText(**m, amount);
  if (!qty.ok()) co_return base::fail(std::move(qty).error());
  OrderPreview out;
  out.amount = std::strtod(qty->c_str(), nullptr);
  if (price) {
    auto p = im.priceText(**m, *price, "order price");
    if (!p.ok()) co_return base::fail(std::move(p).error());
    out.price = std::strtod(p->c_str(), nullptr);
  }
  for (double t : triggerPrices) {
    auto p = im.priceText(**m, t, "trigger price");
    if (!p.ok()) co_return base::fail(std::move(p).error());
    out.triggerPrices.push_back(std::strtod(p->c_str(), nullptr));
  }
  co_return out;
}

// Order ids are looked up within a market, so the symbol is required next to the id.
Task<RestOrder> RestClient::cancelOrder(std::string id, std::string symbol) {
  auto& im = *impl_;
  auto m = co_await im.market(symbol);
  if (!m.ok()) co_return base::fail(std::move(m).error());
  Impl::Call c;
  c.method = "DELETE";
  c.path = im.prefix() + "/order";
  c.isSigned = true;
  c.params = {{"symbol", (*m)->id}, {"orderId", id}};
  auto r = co_await im.send(c);
  if (!r.ok()) co_return base::fail(std::move(r).error());
  co_return im.order(*r);
}

Task<CancelAllAnswer> RestClient::cancelAllOrders(std::string symbol) {
  auto& im = *impl_;
  auto m = co_await im.market(symbol);
  if (!m.ok()) co_return base::fail(std::move(m).error());
  Impl::Call c;
  c.method = "DELETE";
  c.path = im.prefix() + (im.options.venue == Venue::Spot ? "/openOrders" : "/allOpenOrders");
  c.isSigned = true;
  c.params = {{"symbol", (*m)->id}};
  auto r = co_await im.send(c);
  if (!r.ok()) co_return base::fail(std::move(r).error());
  // Spot lists the cancelled orders, so they can be counted. An answer that is no list gives no
  // count, and the false keeps that apart from a count of zero.
  if (r->is_array()) co_return CancelAllAnswer{true, r->size()};
  co_return CancelAllAnswer{false, 0};
}

Task<std::vector<RestOrder>> RestClient::fetchOpenOrders(std::optional<std::string> symbol) {
  auto& im = *impl_;
  if (!symbol)
    co_return makeError(ErrorKind::BadRequest,
                        "binance open orders need a symbol: a query over every symbol carries a far stricter rate "
                        "limit");
  auto m = co_await im.market(*symbol);
  if (!m.ok()) co_return base::fail(std::move(m).error());
  Impl::Call c;
  c.path = im.prefix() + "/openOrders";
  c.isSigned = true;
  c.params = {{"symbol", (*m)->id}};
  c.weight = im.options.venue == Venue::Spot ? 6 : 1;
  auto r = co_await im.send(c);
  if (!r.ok()) co_return base::fail(std::move(r).error());
  if (!r->is_array()) co_return im.missingList(c, "orders");
  std::vector<RestOrder> out;
  for (const auto& o : *r) out.push_back(im.order(o));
  co_return out;
}

// Returns what is no longer open: filled, cancelled, expired and rejected orders alike. The limit
// applies to the filtered list, not to the page asked of the venue.
Task<std::vector<RestOrder>> RestClient::fetchClosedOrders(std::string symbol, std::optional<int64_t> since,
                                                           std::optional<int> limit) {
  auto& im = *impl_;
  auto m = co_await im.market(symbol);
  if (!m.ok()) co_return base::fail(std::move(m).error());
  Impl::Call c;
  c.path = im.prefix() + "/allOrders";
  c.isSigned = true;
  // Open orders are filtered out afterwards, so ask for the largest page.
  c.params = {{"symbol", (*m)->id}, {"limit", "1000"}};
  if (since) c.params.emplace_back("startTime", std::to_string(*since));
  c.weight = im.options.venue == Venue::UsdM ? 5 : 20;
  auto r = co_await im.send(c);
  if (!r.ok()) co_return base::fail(std::move(r).error());
  if (!r->is_array()) co_return im.missingList(c, "orders");
  std::vector<RestOrder> out;
  for (const auto& o : *r) {
    auto order = im.order(o);
    if (order.status != "open") out.push_back(std::move(order));
  }
  // Keeps the end of the list: 10 orders with a limit of 3 lose the first 7. A limit of 0 empties
  // the list, and a negative one is ignored.
  if (limit && *limit >= 0 && out.size() > static_cast<size_t>(*limit)) out.erase(out.begin(), out.end() - *limit);
  co_return out;
}

Task<RestLeverage> RestClient::setLeverage(int leverage, std::string symbol) {
  auto& im = *impl_;
  // Checked before the market is resolved, so a wrong value costs no request. The venue may still
  // refuse a value in this range for a given market.
  if (leverage < 1 || leverage > 125)
    co_return makeError(ErrorKind::BadRequest, fmt::format("leverage should be between 1 and 125, not {}", leverage));
  auto m = co_await im.market(symbol);
  if (!m.ok()) co_return base::fail(std::move(m).error());
  Impl::Call c;
  c.method = "POST";
  c.path = im.prefix() + "/leverage";
  c.isSigned = true;
  c.params = {{"symbol", (*m)->id}, {"leverage", std::to_string(leverage)}};
  auto r = co_await im.send(c);
  if (!r.ok()) co_return base::fail(std::move(r).error());
  RestLeverage out;
  // Taken from the answer rather than from the argument, so it shows what the venue set.
  out.leverage = numberAt(*r, "leverage");
  out.maxLeverage = numberAt(*r, "maxLeverage");
  if (auto mt = textAt(*r, "marginType")) out.marginType = base::ascii_lower(*mt) == "isolated" ? "isolated" : "cross";
  co_return out;
}

awaitable<base::Status> RestClient::setMarginMode(std::string marginMode, std::string symbol) {
  auto& im = *impl_;
  std::string mode = base::ascii_upper(marginMode);
  // The venue's word is CROSSED, so the unified "cross" is translated; either is accepted in any
  // case.
  if (mode == "CROSS") mode = "CROSSED";
  if (mode != "CROSSED" && mode != "ISOLATED")
    co_return makeError(ErrorKind::BadRequest,
                        fmt::format("margin type must be cross or isolated, not \"{}\"", marginMode));
  auto m = co_await im.market(symbol);
  if (!m.ok()) co_return base::fail(std::move(m).error());
  Impl::Call c;
  c.method = "POST";
  c.path = im.prefix() + "/marginType";
  c.isSigned = true;
  c.params = {{"symbol", (*m)->id}, {"marginType", mode}};
  auto r = co_await im.send(c);
  if (!r.ok()) co_return base::fail(std::move(r).error());
  co_return base::Status();
}

// The mode holds for the whole account, so the symbol parameter is unnamed and not used.
awaitable<base::Status> RestClient::setPositionMode(bool hedged, std::string) {
  auto& im = *impl_;
  Impl::Call c;
  c.method = "POST";
  c.path = im.prefix() + "/positionSide/dual";
  c.isSigned = true;
  c.params = {{"dualSidePosition", hedged ? "true" : "false"}};
  auto r = co_await im.send(c);
  if (!r.ok()) co_return base::fail(std::move(r).error());
  co_return base::Status();
}

Task<bool> RestClient::fetchPositionMode(std::string) {
  auto& im = *impl_;
  Impl::Call c;
  c.path = im.prefix() + "/positionSide/dual";
  c.isSigned = true;
  c.weight = 30;
  auto r = co_await im.send(c);
  if (!r.ok()) co_return base::fail(std::move(r).error());
  // True means hedge mode, with separate long and short positions; an answer without the field
  // counts as one-way.
  co_return boolAt(*r, "dualSidePosition").value_or(false);
}

// Reads rate, mark price and next funding time from the premium index, which needs no signature.
Task<RestFundingRate> RestClient::fetchFundingRate(std::string symbol) {
  auto& im = *impl_;
  auto m = co_await im.market(symbol);
  if (!m.ok()) co_return base::fail(std::move(m).error());
  Impl::Call c;
  c.path = im.prefix() + "/premiumIndex";
  c.params = {{"symbol", (*m)->id}};
  c.weight = im.options.venue == Venue::CoinM ? 10 : 1;
  auto r = co_await im.send(c);
  if (!r.ok()) co_return base::fail(std::move(r).error());
  const json* p = &*r;
  // COIN-M answers with a list here too, so the entry is found by its exchange id, as in
  // fetchTicker.
  if (r->is_array()) {
    p = nullptr;
    for (const auto& e : *r)
      if (textAt(e, "symbol") == (*m)->id) p = &e;
    if (!p) co_return makeError(ErrorKind::BadSymbol, fmt::format("binance has no funding rate for {}", symbol));
  }
  RestFundingRate out;
  out.fundingRate = numberAt(*p, "lastFundingRate");
  out.markPrice = numberAt(*p, "markPrice");
  out.fundingTimestamp = integerAt(*p, "nextFundingTime");
  co_return out;
}

}  // namespace exchange::binance
