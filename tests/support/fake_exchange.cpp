/*
 * Answers HTTP requests as a spot and futures trading venue would, from markets, balances,
 * positions and orders held in memory. The server passes each request to State::handle, which
 * looks for a scripted fault; route then picks the API from the path prefix, checks the signature
 * on private routes and calls one handler. The public setters change that same State under the
 * same mutex, so a test can adjust the venue between requests. MARKET orders move balances and
 * positions at once, while other types rest until they are cancelled.
 */
#include "support/fake_exchange.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <nlohmann/json.hpp>

namespace support {

using Json = nlohmann::ordered_json;
using Api = FakeExchange::Api;

namespace {

// Clock of State until setClock replaces it. Milliseconds since the epoch, the unit the signed
// timestamp is compared in.
int64_t systemMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Writes two lower-case digits per byte, so the 32 bytes of SHA-256 give 64 characters.
// checkSigned lowers the received signature before comparing for that reason.
std::string hmacHex(const std::string& key, const std::string& data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", mac[i]);
  return out;
}

// Undoes form encoding, so "a%2Bb+c" gives "a+b c". A '%' without two hex digits after it is kept
// as it stands, which also keeps std::stoi from throwing.
std::string decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits at '&' and at the first '=' before decoding, so an encoded "%26" or "%3D" stays inside
// its value. A key without '=' gets an empty value, empty pairs are skipped, and the first of two
// equal keys wins because emplace does not overwrite.
std::map<std::string, std::string> parseForm(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    auto amp = text.find('&');
    auto pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    auto eq = pair.find('=');
    if (pair.empty()) continue;
    out.emplace(decode(pair.substr(0, eq)), eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1)));
  }
  return out;
}

// Removes "signature=<hex>" from a query or body; true when it was there.
bool takeSignature(std::string& text, std::string& signature) {
  auto at = text.find("signature=");
  if (at == std::string::npos) return false;
  // The tail of a longer name, as in "mysignature=", is not the parameter.
  if (at > 0 && text[at - 1] != '&') return false;
  auto end = text.find('&', at);
  signature = text.substr(at + 10, end == std::string::npos ? std::string::npos : end - at - 10);
  // The '&' in front goes too: "a=1&signature=ff&b=2" becomes "a=1&b=2". What remains keeps its
  // bytes and order, because the HMAC is computed over exactly that text.
  size_t from = at > 0 ? at - 1 : at;
  text.erase(from, (end == std::string::npos ? text.size() : end) - from);
  return true;
}

// Fixed notation with trailing zeros kept, so num(1.5) is "1.50000000".
std::string num(double v, int decimals = 8) { return fmt::format("{:.{}f}", v, decimals); }

// A decimal text as an integer count of 10^-scale.
bool scaled(const std::string& text, int scale, __int128& out) {
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return false;
  auto dot = text.find('.');
  std::string whole = text.substr(0, dot);
  std::string frac = dot == std::string::npos ? "" : text.substr(dot + 1);
  if (frac.find('.') != std::string::npos) return false;
  // Decimals beyond the scale are accepted only if they are zeros: at scale 2, "1.500" is cut to
  // "1.50" and counts as 150, while "1.505" is refused.
  if (static_cast<int>(frac.size()) > scale) {
    if (frac.find_first_not_of('0', scale) != std::string::npos) return false;
    frac.resize(scale);
  }
  // Padding gives frac exactly `scale` digits, so "1.5" at scale 3 reads as "1" and "500", or
  // 1500. Values read at one scale can then be compared as integers.
  frac.append(scale - frac.size(), '0');
  out = 0;
  for (char c : whole + frac) out = out * 10 + (c - '0');
  return true;
}

// Trailing zeros do not count: "0.10" has 1 decimal, "0.00010000" has 4, and "5.000" has 0 because
// its last character other than '0' is the dot.
int decimalsOf(const std::string& text) {
  auto dot = text.find('.');
  if (dot == std::string::npos) return 0;
  auto last = text.find_last_not_of('0');
  return last == std::string::npos || last <= dot ? 0 : static_cast<int>(last - dot);
}

// True when `value` (plain digits) is a whole multiple of `step`.
bool onStep(const std::string& value, const std::string& step) {
  // Both texts are read at the finer of the two scales and divided as integers, free of the
  // rounding of doubles. "0.15" against step "0.10" is 15 % 10 = 5 at scale 2, so it fails; "0.30"
  // passes. A zero step gives false instead of a division by zero.
  int scale = std::max(decimalsOf(value), decimalsOf(step));
  __int128 v, s;
  if (!scaled(value, scale, v) || !scaled(step, scale, s) || s == 0) return false;
  return v % s == 0;
}

// Stricter than scaled(), which takes "5." and ".5". newOrder asks this first, so such texts get
// the illegal-characters error rather than the step error.
bool plainDigits(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return false;
  return std::count(text.begin(), text.end(), '.') <= 1 && text.front() != '.' && text.back() != '.';
}

}  // namespace

// No code is set here, so handle chooses the body from the status alone.
FakeExchange::Fault FakeExchange::Fault::httpStatus(int status, std::optional<int> retryAfterSeconds) {
  Fault f;
  f.status = status;
  f.retryAfterSeconds = retryAfterSeconds;
  return f;
}

// With a code present, handle answers with a JSON error built from code and msg, whatever the
// status.
FakeExchange::Fault FakeExchange::Fault::venueError(int code, std::string msg, int status) {
  Fault f;
  f.status = status;
  f.code = code;
  f.msg = std::move(msg);
  return f;
}

// The request is still routed before the delay is put on the reply, so an order sent this way is
// placed even if the client stops waiting.
FakeExchange::Fault FakeExchange::Fault::delayed(std::chrono::milliseconds delay) {
  Fault f;
  f.kind = Kind::Delay;
  f.delay = delay;
  return f;
}

// The request takes effect and then its reply is marked as cut, which lets a test cover an order
// whose outcome the client cannot see.
FakeExchange::Fault FakeExchange::Fault::closedMidAnswer() {
  Fault f;
  f.kind = Kind::Cut;
  return f;
}

// The usual reply is built first and then dropped, so changes made by the request stay while its
// status, body and headers are lost.
FakeExchange::Fault FakeExchange::Fault::answeredWith(int status, std::string body, std::string contentType) {
  Fault f;
  f.kind = Kind::Replace;
  f.status = status;
  f.body = std::move(body);
  f.contentType = std::move(contentType);
  return f;
}

// Among these methods handle alone takes mu; the others expect the caller to hold it. std::mutex
// is not recursive, so a lock added inside a handler would block on the one already held.
struct FakeExchange::State {
  // State of one API. The constructor creates an entry for all three, because the const methods
  // read them with at(), which throws on a missing key.
  struct ApiState {
    std::vector<Market> markets;
    std::map<std::string, Ticker> tickers;
    // Keyed by market id alone or by id, a space and the interval, such as "BTCUSDT 1h".
    std::map<std::string, std::vector<std::array<double, 6>>> klines;
    std::map<std::string, std::array<double, 3>> funding;  // rate, next time, mark
    // The rows of a market are told apart by positionSide: BOTH in one-way mode, LONG and SHORT in
    // hedge mode. Amounts are signed, so a short is negative.
    std::map<std::string, std::vector<Position>> positions;
    std::map<std::string, int> leverage;
    std::map<std::string, std::string> marginType;
    std::map<std::string, std::array<double, 3>> assets;  // marginBalance, available, initialMargin
    bool hedge = false;
  };
  // One call of failNext: the first `skip` matching requests pass, then `remaining` ones get the
  // fault. Used-up entries stay in the list and are passed over.
  struct Scripted {
    std::string method, path;
    Fault fault;
    int remaining;
    int skip;
  };

  Options options;
  mutable std::mutex mu;
  std::function<int64_t()> now = systemMs;
  std::map<Api, ApiState> apis;
  std::map<std::string, std::array<double, 2>> spotBalances;  // free, locked
  // Assets in the order they first appeared, since the map alone would sort them by name. Each one
  // listed here must also be in spotBalances, because spotAccount reads it with at().
  std::vector<std::string> spotBalanceOrder;
  // In order of arrival, with filled and cancelled orders kept. newOrder looks for repeated client
  // ids here, and orderList counts its limit back from the end.
  std::vector<Order> orders;
  int64_t nextOrderId = 1000;
  std::vector<Scripted> faults;
  std::optional<int> usedWeight;

  // ---- answers ----

  HttpReply reply(int status, const Json& body) const {
    auto r = HttpReply::json(status, body);
    // Successes and errors both pass through here, so both carry the header. Replies that handle
    // builds with HttpReply::text do not.
    if (usedWeight) r.headers.emplace_back("X-MBX-USED-WEIGHT-1M", std::to_string(*usedWeight));
    return r;
  }
  HttpReply error(int code, const std::string& msg, int status = 400) const {
    return reply(status, Json{{"code", code}, {"msg", msg}});
  }

  // The pointer leads into the markets vector, so it must not be kept after the lock is released
  // or a market is added. With two markets of one id the first is found; an unknown id gives
  // nullptr.
  const Market* market(Api api, const std::string& id) const {
    const auto& ms = apis.at(api).markets;
    auto it = std::find_if(ms.begin(), ms.end(), [&](const Market& m) { return m.id == id; });
    return it == ms.end() ? nullptr : &*it;
  }

  // ---- checks of private routes ----

  std::optional<HttpReply> checkSigned(const HttpRequestRecord& rec, const std::map<std::string, std::string>& p) {
    // Key, signature and timestamp are checked in this order, so a request with several faults
    // gets the error of the first. An empty result means the request is accepted.
    auto key = rec.header("X-MBX-APIKEY");
    if (!key) return error(-2014, "API-key format invalid.", 401);
    if (*key != options.apiKey) return error(-2015, "Invalid API-key, IP, or permissions for action.", 401);
    std::string query = rec.target.find('?') == std::string::npos ? "" : rec.target.substr(rec.target.find('?') + 1);
    std::string body = rec.body;
    std::string signature;
    // The body is searched only when the query holds no signature. The text that had it loses it;
    // the other is used as it came.
    if (!takeSignature(query, signature) && !takeSignature(body, signature))
      return error(-1102, "Mandatory parameter 'signature' was not sent, was empty/null, or malformed.");
    // Query and body are joined without a separator: "a=1" and "b=2" are signed as "a=1b=2". This
    // is the raw, still encoded text, not the decoded parameters.
    std::string expected = hmacHex(options.secret, query + body);
    std::string got = signature;
    std::transform(got.begin(), got.end(), got.begin(), [](unsigned char c) { return std::tolower(c); });
    if (got != expected) return error(-1022, "Signature for this request is not valid.");
    auto ts = p.find("timestamp");
    if (ts == p.end())
      return error(-1102, "Mandatory parameter 'timestamp' was not sent, was empty/null, or malformed.");
    // Text that is not a number reads as 0, which falls outside the window under a real clock.
    int64_t t = std::atoll(ts->second.c_str());
    int64_t window = 5000;
    if (auto w = p.find("recvWindow"); w != p.end()) window = std::atoll(w->second.c_str());
    if (window > 60000) return error(-1131, "recvWindow must be less than 60000");
    int64_t server = now();
    // A request may be up to 999 ms ahead and may lag by the whole window. With the server at
    // 10000 and a window of 5000, timestamps 5000 to 10999 pass, while 4999 and 11000 are refused.
    if (t >= server + 1000) return error(-1021, "Timestamp for this request was 1000ms ahead of the server's time.");
    if (server - t > window) return error(-1021, "Timestamp for this request is outside of the recvWindow.");
    return std::nullopt;
  }

  // ---- JSON of records ----

  Json marketJson(const Market& m) const {
    // tickSize and stepSize go out as the same strings that newOrder passes to onStep, so a client
    // that rounds to these filters meets its step checks.
    Json filters = Json::array({
        Json{{"filterType", "PRICE_FILTER"},
             {"minPrice", m.tickSize},
             {"maxPrice", "1000000.00000000"},
             {"tickSize", m.tickSize}},
        Json{
            {"filterType", "LOT_SIZE"}, {"minQty", m.minQty}, {"maxQty", "9000000.00000000"}, {"stepSize", m.stepSize}},
        Json{{"filterType", "MARKET_LOT_SIZE"},
             {"minQty", m.minQty},
             {"maxQty", "100.00000000"},
             {"stepSize", m.stepSize}},
    });
    if (m.api == Api::Spot) {
      return Json{{"symbol", m.id},
                  {"status", m.status},
                  {"baseAsset", m.base},
                  {"baseAssetPrecision", 8},
                  {"quoteAsset", m.quote},
                  {"quotePrecision", 8},
                  {"quoteAssetPrecision", 8},
                  {"orderTypes", {"LIMIT", "LIMIT_MAKER", "MARKET", "STOP_LOSS_LIMIT", "TAKE_PROFIT_LIMIT"}},
                  {"icebergAllowed", true},
                  {"isSpotTradingAllowed", true},
                  {"isMarginTradingAllowed", true},
                  {"filters", filters},
                  {"permissions", Json::array()},
                  {"permissionSets", {{"SPOT"}}}};
    }
    Json j{{"symbol", m.id},
           {"pair", m.pair},
           {"contractType", m.contractType},
           {"deliveryDate", m.deliveryDate},
           {"onboardDate", 1569398400000}};
    j[m.api == Api::CoinM ? "contractStatus" : "status"] = m.status;
    if (m.api == Api::CoinM) j["contractSize"] = m.contractSize;
    j["marginAsset"] = m.margin;
    j["baseAsset"] = m.base;
    j["quoteAsset"] = m.quote;
    j["pricePrecision"] = 2;
    j["quantityPrecision"] = 3;
    j["filters"] = filters;
    j["orderTypes"] = {
        "LIMIT", "MARKET", "STOP", "STOP_MARKET", "TAKE_PROFIT", "TAKE_PROFIT_MARKET", "TRAILING_STOP_MARKET"};
    j["timeInForce"] = {"GTC", "IOC", "FOK", "GTX"};
    return j;
  }

  // The change is derived from the last price: 67000 at 1.5 percent gives 1005. Open, high, low
  // and average all repeat the last price.
  Json tickerJson(Api api, const std::string& id, const Ticker& t) const {
    int64_t close = now();
    Json j{{"symbol", id}};
    if (api == Api::CoinM) j["pair"] = market(api, id) ? market(api, id)->pair : id;
    j["priceChange"] = num(t.last * t.changePercent / 100);
    j["priceChangePercent"] = num(t.changePercent, 3);
    j["weightedAvgPrice"] = num(t.last);
    if (api == Api::Spot) j["prevClosePrice"] = num(t.last);
    j["lastPrice"] = num(t.last);
    j["lastQty"] = "0.10000000";
    if (api == Api::Spot) {
      j["bidPrice"] = num(t.bid);
      j["bidQty"] = "1.00000000";
      j["askPrice"] = num(t.ask);
      j["askQty"] = "1.00000000";
    }
    j["openPrice"] = num(t.last);
    j["highPrice"] = num(t.last);
    j["lowPrice"] = num(t.last);
    if (api == Api::CoinM) {
      // Here volume is a whole number taken from the quote volume, 67,000,000 giving "670000", and
      // the coin amount moves to baseVolume.
      j["volume"] = num(t.quoteVolume / 100, 0);
      j["baseVolume"] = num(t.volume);
    } else {
      j["volume"] = num(t.volume);
      j["quoteVolume"] = num(t.quoteVolume);
    }
    j["openTime"] = close - 86400000;
    j["closeTime"] = close;
    j["firstId"] = 1;
    j["lastId"] = 100;
    j["count"] = 100;
    return j;
  }

  // Order keeps prices as text, and atof turns an empty one into 0, so a market order shows a zero
  // price. Both time and updateTime come from o.time, so a new time set by cancelOrder shows in
  // both.
  Json orderJson(const Order& o) const {
    double price = std::atof(o.price.c_str());
    if (o.api == Api::Spot) {
      return Json{{"symbol", o.symbol},
                  {"orderId", o.orderId},
                  {"orderListId", -1},
                  {"clientOrderId", o.clientOrderId},
                  {"transactTime", o.time},
                  {"price", num(price)},
                  {"origQty", num(std::atof(o.quantity.c_str()))},
                  {"executedQty", num(o.executedQty)},
                  {"cummulativeQuoteQty", num(o.executedQty * o.avgPrice)},
                  {"status", o.status},
                  {"timeInForce", "GTC"},
                  {"type", o.type},
                  {"side", o.side},
                  {"stopPrice", num(std::atof(o.stopPrice.c_str()))},
                  {"time", o.time},
                  {"updateTime", o.time},
                  {"workingTime", o.time},
                  {"fills", Json::array()},
                  {"selfTradePreventionMode", "EXPIRE_MAKER"}};
    }
    // Futures replies use fewer decimals, and origQty repeats the client's own text: "0.010" stays
    // "0.010".
    Json j{{"orderId", o.orderId},   {"symbol", o.symbol},
           {"status", o.status},     {"clientOrderId", o.clientOrderId},
           {"price", num(price, 2)}, {"avgPrice", num(o.avgPrice, 2)},
           {"origQty", o.quantity},  {"executedQty", num(o.executedQty, 3)}};
    if (o.api == Api::UsdM) {
      j["cumQty"] = num(o.executedQty, 3);
      j["cumQuote"] = num(o.executedQty * o.avgPrice, 5);
    } else {
      j["cumBase"] = num(o.executedQty, 3);
      j["pair"] = market(o.api, o.symbol) ? market(o.api, o.symbol)->pair : o.symbol;
    }
    j["timeInForce"] = "GTC";
    j["type"] = o.type;
    j["reduceOnly"] = o.reduceOnly;
    j["closePosition"] = false;
    j["side"] = o.side;
    j["positionSide"] = o.positionSide;
    j["stopPrice"] = o.stopPrice.empty() ? "0" : o.stopPrice;
    j["workingType"] = "CONTRACT_PRICE";
    j["priceProtect"] = false;
    j["origType"] = o.type;
    j["time"] = o.time;
    j["updateTime"] = o.time;
    return j;
  }

  Json positionJson(Api api, const Market& m, const Position& p) const {
    auto& a = apis.at(api);
    // The defaults 20 and CROSSED are repeated in leverageOf, marginTypeOf and marginType; change
    // them together or the venue contradicts itself.
    int lev = a.leverage.count(m.id) ? a.leverage.at(m.id) : 20;
    std::string mt = a.marginType.count(m.id) ? a.marginType.at(m.id) : "CROSSED";
    double notional = p.amount * p.markPrice;
    // The liquidation price is simply half the entry price, or "0" without a position, so no
    // margin arithmetic should be read into it.
    Json j{{"symbol", m.id},
           {"positionAmt", num(p.amount, 3)},
           {"entryPrice", num(p.entryPrice, 2)},
           {"breakEvenPrice", num(p.entryPrice, 2)},
           {"markPrice", num(p.markPrice, 2)},
           {"unRealizedProfit", num(p.unrealizedProfit, 8)},
           {"liquidationPrice", p.amount == 0 ? "0" : num(p.entryPrice * 0.5, 2)},
           {"leverage", std::to_string(lev)}};
    if (api == Api::UsdM) {
      j["maxNotionalValue"] = "1000000";
      j["marginType"] = mt == "CROSSED" ? "cross" : "isolated";
      j["isolatedMargin"] = "0.00000000";
      j["isAutoAddMargin"] = "false";
      j["positionSide"] = p.positionSide;
      j["notional"] = num(notional, 8);
      j["isolatedWallet"] = "0";
      j["updateTime"] = now();
    } else {
      j["maxQty"] = "1000";
      j["marginType"] = mt == "CROSSED" ? "cross" : "isolated";
      j["isolatedMargin"] = "0.00000000";
      j["isAutoAddMargin"] = "false";
      j["positionSide"] = p.positionSide;
      // Contracts are turned into coin: 670 contracts of size 100 at a mark price of 67000 are
      // worth 1. Without a mark price the value is 0, which avoids dividing by zero.
      j["notionalValue"] = num(p.markPrice > 0 ? p.amount * m.contractSize / p.markPrice : 0, 8);
      j["isolatedWallet"] = "0";
      j["updateTime"] = now();
    }
    return j;
  }

  // The position rows of a market as the venue lists them: one BOTH row in one-way mode, a LONG
  // and a SHORT row in hedge mode, zero rows included.
  std::vector<Position> rowsOf(Api api, const std::string& id) const {
    auto& a = apis.at(api);
    auto it = a.positions.find(id);
    // Works on a copy, so the zero rows made below do not enter the stored state. Stored rows
    // whose side does not fit the current mode are left out of the answer.
    std::vector<Position> stored = it == a.positions.end() ? std::vector<Position>{} : it->second;
    std::vector<std::string> sides =
        a.hedge ? std::vector<std::string>{"LONG", "SHORT"} : std::vector<std::string>{"BOTH"};
    std::vector<Position> out;
    for (const auto& side : sides) {
      auto s = std::find_if(stored.begin(), stored.end(), [&](const Position& p) { return p.positionSide == side; });
      if (s != stored.end()) {
        out.push_back(*s);
      } else {
        Position zero;
        zero.positionSide = side;
        out.push_back(zero);
      }
    }
    return out;
  }

  // Adds an empty row when the side has none yet. The reference leads into a vector, so use it
  // before another row is added to the same market.
  Position& positionOf(Api api, const std::string& id, const std::string& side) {
    auto& list = apis[api].positions[id];
    for (auto& p : list)
      if (p.positionSide == side) return p;
    Position p;
    p.positionSide = side;
    list.push_back(p);
    return list.back();
  }

  // ---- routes ----

  HttpReply exchangeInfo(Api api) const {
    Json symbols = Json::array();
    for (const auto& m : apis.at(api).markets) symbols.push_back(marketJson(m));
    Json limits = Json::array({Json{{"rateLimitType", "REQUEST_WEIGHT"},
                                    {"interval", "MINUTE"},
                                    {"intervalNum", 1},
                                    {"limit", api == Api::Spot ? 6000 : 2400}},
                               Json{{"rateLimitType", "ORDERS"},
                                    {"interval", "SECOND"},
                                    {"intervalNum", 10},
                                    {"limit", api == Api::Spot ? 100 : 300}}});
    return reply(200, Json{{"timezone", "UTC"},
                           {"serverTime", now()},
                           {"rateLimits", limits},
                           {"exchangeFilters", Json::array()},
                           {"symbols", symbols}});
  }

  // With a symbol, CoinM answers an array of one and the other APIs a bare object; without one, an
  // array covers the whole market list. A market that has no ticker is shown with a default
  // Ticker.
  HttpReply ticker(Api api, const std::map<std::string, std::string>& p) const {
    auto& a = apis.at(api);
    auto sym = p.find("symbol");
    if (sym != p.end()) {
      if (!market(api, sym->second)) return error(-1121, "Invalid symbol.");
      auto t = a.tickers.count(sym->second) ? a.tickers.at(sym->second) : Ticker{};
      Json one = tickerJson(api, sym->second, t);
      return reply(200, api == Api::CoinM ? Json::array({one}) : one);
    }
    Json all = Json::array();
    for (const auto& m : a.markets) {
      auto t = a.tickers.count(m.id) ? a.tickers.at(m.id) : Ticker{};
      all.push_back(tickerJson(api, m.id, t));
    }
    return reply(200, all);
  }

  HttpReply klines(Api api, const std::map<std::string, std::string>& p) const {
    auto sym = p.find("symbol");
    if (sym == p.end() || !market(api, sym->second)) return error(-1121, "Invalid symbol.");
    if (!p.count("interval"))
      return error(-1102, "Mandatory parameter 'interval' was not sent, was empty/null, or malformed.");
    auto& k = apis.at(api).klines;
    // Rows set for this very interval win; rows set under the id alone serve the intervals that
    // have none.
    auto it = k.find(sym->second + " " + p.at("interval"));
    if (it == k.end()) it = k.find(sym->second);
    Json rows = Json::array();
    if (it != k.end()) {
      size_t limit = p.count("limit") ? std::stoul(p.at("limit")) : 500;
      // Keeps the end of the list, so rows must be stored oldest first: of 600 rows with a limit
      // of 500, the answer starts at index 100.
      size_t from = it->second.size() > limit ? it->second.size() - limit : 0;
      for (size_t i = from; i < it->second.size(); ++i) {
        const auto& r = it->second[i];
        // The time is stored as a double with the other numbers and goes out as an integer. The
        // close time is 59999 ms later whatever the interval.
        rows.push_back(Json::array({static_cast<int64_t>(r[0]), num(r[1]), num(r[2]), num(r[3]), num(r[4]), num(r[5]),
                                    static_cast<int64_t>(r[0]) + 59999, "0", 10, "0", "0", "0"}));
      }
    }
    return reply(200, rows);
  }

  HttpReply spotAccount(const std::map<std::string, std::string>& p) const {
    bool omitZero = p.count("omitZeroBalances") && p.at("omitZeroBalances") == "true";
    Json balances = Json::array();
    for (const auto& asset : spotBalanceOrder) {
      const auto& b = spotBalances.at(asset);
      // An asset is dropped only when both its free and its locked part are zero.
      if (omitZero && b[0] == 0 && b[1] == 0) continue;
      balances.push_back(Json{{"asset", asset}, {"free", num(b[0])}, {"locked", num(b[1])}});
    }
    return reply(200, Json{{"makerCommission", 10},
                           {"takerCommission", 10},
                           {"canTrade", true},
                           {"canWithdraw", true},
                           {"canDeposit", true},
                           {"updateTime", now()},
                           {"accountType", "SPOT"},
                           {"balances", balances},
                           {"permissions", {"SPOT"}},
                           {"uid", 354937868}});
  }

  // The margin balance given to setFuturesAsset also serves as wallet balance, with unrealized
  // profit fixed at zero. newOrder does not touch these figures, so a fill leaves them as the test
  // set them.
  HttpReply futuresAccount(Api api) const {
    Json assets = Json::array();
    for (const auto& [asset, v] : apis.at(api).assets) {
      assets.push_back(Json{{"asset", asset},
                            {"walletBalance", num(v[0])},
                            {"unrealizedProfit", "0.00000000"},
                            {"marginBalance", num(v[0])},
                            {"maintMargin", "0.00000000"},
                            {"initialMargin", num(v[2])},
                            {"positionInitialMargin", num(v[2])},
                            {"openOrderInitialMargin", "0.00000000"},
                            {"crossWalletBalance", num(v[0])},
                            {"crossUnPnl", "0.00000000"},
                            {"availableBalance", num(v[1])},
                            {"maxWithdrawAmount", num(v[1])},
                            {"updateTime", now()}});
    }
    return reply(200, Json{{"feeTier", 0},
                           {"canTrade", true},
                           {"canDeposit", true},
                           {"canWithdraw", true},
                           {"updateTime", now()},
                           {"assets", assets},
                           {"positions", Json::array()}});
  }

  // The symbol and pair filters combine, and each market left gives its rowsOf rows, so a flat
  // market still appears. An unknown symbol is an error on UsdM and an empty list on CoinM.
  HttpReply positionRisk(Api api, const std::map<std::string, std::string>& p) const {
    Json rows = Json::array();
    for (const auto& m : apis.at(api).markets) {
      if (p.count("symbol") && p.at("symbol") != m.id) continue;
      if (p.count("pair") && p.at("pair") != m.pair) continue;
      for (const auto& pos : rowsOf(api, m.id)) rows.push_back(positionJson(api, m, pos));
    }
    if (api == Api::UsdM && p.count("symbol") && !market(api, p.at("symbol"))) return error(-1121, "Invalid symbol.");
    return reply(200, rows);
  }

  // The first check that fails decides the error code, and the parameter checks come before any
  // change of state. Other types than MARKET are stored as NEW without reserving any balance.
  HttpReply newOrder(Api api, const std::map<std::string, std::string>& p) {
    auto get = [&](const char* k) { return p.count(k) ? p.at(k) : std::string(); };
    std::string id = get("symbol");
    const Market* m = market(api, id);
    if (!m) return error(-1121, "Invalid symbol.");
    std::string side = get("side"), type = get("type"), qty = get("quantity"), price = get("price");
    if (side != "BUY" && side != "SELL") return error(-1117, "Invalid side.");
    static const std::vector<std::string> spotTypes = {"MARKET", "LIMIT"};
    static const std::vector<std::string> futTypes = {"MARKET",      "LIMIT",       "STOP",
                                                      "STOP_MARKET", "TAKE_PROFIT", "TAKE_PROFIT_MARKET"};
    const auto& types = api == Api::Spot ? spotTypes : futTypes;
    if (std::find(types.begin(), types.end(), type) == types.end()) return error(-1116, "Invalid orderType.");
    if (!plainDigits(qty))
      return error(
          -1100,
          "Illegal characters found in parameter 'quantity'; legal range is '^([0-9]{1,20})(\\.[0-9]{1,20})?$'.");
    // With a step of "0.001", "0.0015" is compared at scale 4 as 15 % 10 = 5 and refused, while
    // "0.0020" passes.
    if (!onStep(qty, m->stepSize))
      return api == Api::Spot ? error(-1013, "Filter failure: LOT_SIZE")
                              : error(-1111, "Precision is over the maximum defined for this asset.");
    // STOP and TAKE_PROFIT fall in both groups and need price and stopPrice. Their _MARKET forms
    // need stopPrice only and are refused if a price is sent.
    bool limit = type == "LIMIT" || type == "STOP" || type == "TAKE_PROFIT";
    bool triggered = type.find("STOP") != std::string::npos || type.find("TAKE_PROFIT") != std::string::npos;
    if (limit) {
      if (price.empty()) return error(-1102, "Mandatory parameter 'price' was not sent, was empty/null, or malformed.");
      if (!p.count("timeInForce"))
        return error(-1102, "Mandatory parameter 'timeInForce' was not sent, was empty/null, or malformed.");
      if (!plainDigits(price))
        return error(
            -1100, "Illegal characters found in parameter 'price'; legal range is '^([0-9]{1,20})(\\.[0-9]{1,20})?$'.");
      if (!onStep(price, m->tickSize))
        return api == Api::Spot ? error(-1013, "Filter failure: PRICE_FILTER")
                                : error(-4014, "Price not increased by tick size.");
    } else if (!price.empty()) {
      return error(-1106, "Parameter 'price' sent when not required.");
    }
    std::string stop = get("stopPrice");
    if (triggered) {
      if (stop.empty())
        return error(-1102, "Mandatory parameter 'stopPrice' was not sent, was empty/null, or malformed.");
      if (!plainDigits(stop) || !onStep(stop, m->tickSize)) return error(-4014, "Price not increased by tick size.");
    }
    std::string positionSide = get("positionSide");
    bool reduceOnly = get("reduceOnly") == "true";
    if (api != Api::Spot) {
      // One-way mode reads a missing side as BOTH; hedge mode insists on LONG or SHORT. There
      // reduceOnly is refused even as "false", because the test is whether it was sent at all.
      bool hedge = apis.at(api).hedge;
      if (hedge && positionSide != "LONG" && positionSide != "SHORT")
        return error(-4061, "Order's position side does not match user's setting.");
      if (!hedge && !positionSide.empty() && positionSide != "BOTH")
        return error(-4061, "Order's position side does not match user's setting.");
      if (hedge && p.count("reduceOnly")) return error(-1106, "Parameter 'reduceonly' sent when not required.");
      if (positionSide.empty()) positionSide = "BOTH";
    }
    std::string clientId = get("newClientOrderId");
    // Filled and cancelled orders and those of other markets count too, so a client id can be used
    // once per API. Orders sent without one do not clash and get an id such as "auto1000".
    for (const auto& o : orders)
      if (o.api == api && !clientId.empty() && o.clientOrderId == clientId)
        return api == Api::Spot ? error(-2010, "Duplicate order sent.") : error(-4015, "Client order id is not valid.");

    Order o;
    o.api = api;
    // The id is taken before the balance and reduce-only checks below, so a refused MARKET order
    // leaves a gap in the numbering.
    o.orderId = nextOrderId++;
    o.clientOrderId = clientId.empty() ? fmt::format("auto{}", o.orderId) : clientId;
    o.symbol = id;
    o.side = side;
    o.type = type;
    o.positionSide = api == Api::Spot ? "" : positionSide;
    o.quantity = qty;
    o.price = price;
    o.stopPrice = stop;
    o.reduceOnly = reduceOnly;
    o.time = now();
    double q = std::atof(qty.c_str());
    if (type == "MARKET") {
      auto& a = apis[api];
      // The whole quantity fills at the last price. Without a ticker that price is 0, so a test
      // that looks at cost or entry price has to set one.
      double fill = a.tickers.count(id) ? a.tickers.at(id).last : 0;
      if (api == Api::Spot) {
        // operator[] creates a missing balance as zero, and references into a std::map stay valid
        // when the second entry is inserted. The loop below lists both assets, as spotAccount
        // needs.
        auto& base = spotBalances[m->base];
        auto& quote = spotBalances[m->quote];
        for (const auto& asset : {m->base, m->quote})
          if (std::find(spotBalanceOrder.begin(), spotBalanceOrder.end(), asset) == spotBalanceOrder.end())
            spotBalanceOrder.push_back(asset);
        double cost = q * fill;
        // Only the free part is used: buying 0.1 BTC at 67000 takes 6700 USDT and adds 0.1 BTC.
        // Each check comes before its changes, so a refused order moves no amount.
        if (side == "BUY") {
          if (quote[0] < cost) return error(-2010, "Account has insufficient balance for requested action.");
          quote[0] -= cost;
          base[0] += q;
        } else {
          if (base[0] < q) return error(-2010, "Account has insufficient balance for requested action.");
          base[0] -= q;
          quote[0] += cost;
        }
      } else {
        // BUY adds and SELL subtracts whatever the position side, so a SHORT row opened by a SELL
        // holds a negative amount.
        double signedQty = side == "BUY" ? q : -q;
        Position& pos = positionOf(api, id, positionSide);
        // A reduce-only order needs a position of the opposite sign; a BUY can only reduce a
        // short.
        if (reduceOnly && (pos.amount == 0 || (pos.amount > 0) == (signedQty > 0)))
          return error(-2022, "ReduceOnly Order is rejected.");
        double next = pos.amount + signedQty;
        // A reduce-only order larger than the position closes it instead of reversing it: 0.5 held
        // and 2 sold gives -1.5, which is set to 0.
        if (reduceOnly && ((pos.amount > 0 && next < 0) || (pos.amount < 0 && next > 0))) next = 0;
        // The entry price is an average weighted by quantity: 1 held at 60000 plus 1 bought at
        // 67000 gives 127000 / 2 = 63500. A reduction leaves it as it was.
        if (std::fabs(next) > std::fabs(pos.amount) && fill > 0)
          pos.entryPrice = (std::fabs(pos.amount) * pos.entryPrice + q * fill) / std::fabs(next);
        // Removes the residue of double arithmetic: 0.1 + 0.2 - 0.3 leaves about 5.6e-17. Kept, it
        // would make a closed position count as open in dualSide and in the reduce-only check.
        pos.amount = std::fabs(next) < 1e-12 ? 0 : next;
        pos.markPrice = fill;
      }
      o.status = "FILLED";
      o.executedQty = q;
      o.avgPrice = fill;
    } else {
      o.status = "NEW";
    }
    orders.push_back(o);
    return reply(200, orderJson(o));
  }

  // Either the order id or the client id is enough to match, within the given symbol and API.
  HttpReply cancelOrder(Api api, const std::map<std::string, std::string>& p) {
    auto sym = p.count("symbol") ? p.at("symbol") : "";
    if (!market(api, sym)) return error(-1121, "Invalid symbol.");
    for (auto& o : orders) {
      bool match = o.api == api && o.symbol == sym &&
                   ((p.count("orderId") && std::to_string(o.orderId) == p.at("orderId")) ||
                    (p.count("origClientOrderId") && o.clientOrderId == p.at("origClientOrderId")));
      if (!match) continue;
      // A matching order that is already filled or cancelled ends the search and gets the same
      // error as an unknown one.
      if (o.status != "NEW" && o.status != "PARTIALLY_FILLED") break;
      o.status = "CANCELED";
      o.time = now();
      return reply(200, orderJson(o));
    }
    return error(-2011, "Unknown order sent.");
  }

  HttpReply cancelAll(Api api, const std::map<std::string, std::string>& p) {
    auto sym = p.count("symbol") ? p.at("symbol") : "";
    if (!market(api, sym)) return error(-1121, "Invalid symbol.");
    Json cancelled = Json::array();
    for (auto& o : orders) {
      if (o.api != api || o.symbol != sym || (o.status != "NEW" && o.status != "PARTIALLY_FILLED")) continue;
      o.status = "CANCELED";
      cancelled.push_back(orderJson(o));
    }
    // Futures confirm even when nothing was open, while spot returns the cancelled orders or an
    // error if there were none.
    if (api != Api::Spot)
      return reply(200, Json{{"code", 200}, {"msg", "The operation of cancel all open order is done."}});
    if (cancelled.empty()) return error(-2011, "Unknown order sent.");
    return reply(200, cancelled);
  }

  HttpReply orderList(Api api, const std::map<std::string, std::string>& p, bool openOnly) const {
    std::string sym = p.count("symbol") ? p.at("symbol") : "";
    if (!openOnly && sym.empty())
      return error(-1102, "Mandatory parameter 'symbol' was not sent, was empty/null, or malformed.");
    if (!sym.empty() && !market(api, sym)) return error(-1121, "Invalid symbol.");
    // Pointers into orders hold here because handle keeps the lock and nothing is added before the
    // reply is built.
    std::vector<const Order*> list;
    for (const auto& o : orders) {
      if (o.api != api || (!sym.empty() && o.symbol != sym)) continue;
      if (openOnly && o.status != "NEW" && o.status != "PARTIALLY_FILLED") continue;
      list.push_back(&o);
    }
    size_t limit = p.count("limit") ? std::stoul(p.at("limit")) : 500;
    // The limit trims the history alone, from the oldest side: 600 orders with a limit of 500
    // start at index 100. Open orders are returned in full.
    size_t from = !openOnly && list.size() > limit ? list.size() - limit : 0;
    Json out = Json::array();
    for (size_t i = from; i < list.size(); ++i) out.push_back(orderJson(*list[i]));
    return reply(200, out);
  }

  HttpReply leverage(Api api, const std::map<std::string, std::string>& p) {
    auto sym = p.count("symbol") ? p.at("symbol") : "";
    if (!market(api, sym)) return error(-1121, "Invalid symbol.");
    // A missing or non-numeric leverage becomes 0 and is caught by the range check.
    int lev = p.count("leverage") ? std::atoi(p.at("leverage").c_str()) : 0;
    if (lev < 1 || lev > 125) return error(-4028, fmt::format("Leverage {} is not valid", lev));
    apis[api].leverage[sym] = lev;
    Json j{{"leverage", lev}};
    j[api == Api::UsdM ? "maxNotionalValue" : "maxQty"] = "1000000";
    j["symbol"] = sym;
    return reply(200, j);
  }

  HttpReply marginType(Api api, const std::map<std::string, std::string>& p) {
    auto sym = p.count("symbol") ? p.at("symbol") : "";
    if (!market(api, sym)) return error(-1121, "Invalid symbol.");
    std::string mt = p.count("marginType") ? p.at("marginType") : "";
    if (mt != "CROSSED" && mt != "ISOLATED") return error(-1116, "Invalid marginType.");
    auto& a = apis[api];
    // A market without an entry counts as CROSSED, so asking for CROSSED first gets the no-change
    // error.
    std::string current = a.marginType.count(sym) ? a.marginType[sym] : "CROSSED";
    if (current == mt) return error(-4046, "No need to change margin type.");
    a.marginType[sym] = mt;
    return reply(200, Json{{"code", 200}, {"msg", "success"}});
  }

  HttpReply dualSide(Api api, const std::string& method, const std::map<std::string, std::string>& p) {
    auto& a = apis[api];
    if (method == "GET") return reply(200, Json{{"dualSidePosition", a.hedge}});
    std::string v = p.count("dualSidePosition") ? p.at("dualSidePosition") : "";
    if (v != "true" && v != "false")
      return error(-1102, "Mandatory parameter 'dualSidePosition' was not sent, was empty/null, or malformed.");
    bool want = v == "true";
    if (want == a.hedge) return error(-4059, "No need to change position side.");
    // One open position in any market of this API blocks the switch; rows left with a zero amount
    // do not.
    for (const auto& [id, list] : a.positions)
      for (const auto& pos : list)
        if (pos.amount != 0) return error(-4068, "The position side cannot be changed if there exists position.");
    a.hedge = want;
    return reply(200, Json{{"code", 200}, {"msg", "success"}});
  }

  HttpReply premiumIndex(Api api, const std::map<std::string, std::string>& p) const {
    auto& a = apis.at(api);
    Json all = Json::array();
    for (const auto& m : a.markets) {
      if (p.count("symbol") && p.at("symbol") != m.id) continue;
      // A market without funding data answers with a rate of 0.0001 and zero mark price and time.
      auto f = a.funding.count(m.id) ? a.funding.at(m.id) : std::array<double, 3>{0.0001, 0, 0};
      Json j{{"symbol", m.id}};
      if (api == Api::CoinM) j["pair"] = m.pair;
      j["markPrice"] = num(f[2]);
      j["indexPrice"] = num(f[2]);
      j["estimatedSettlePrice"] = num(f[2]);
      j["lastFundingRate"] = num(f[0]);
      j["interestRate"] = "0.00010000";
      j["nextFundingTime"] = static_cast<int64_t>(f[1]);
      j["time"] = now();
      all.push_back(j);
    }
    if (p.count("symbol") && all.empty()) return error(-1121, "Invalid symbol.");
    // UsdM answers a single symbol with a bare object; CoinM keeps the array.
    if (api == Api::UsdM && p.count("symbol")) return reply(200, all[0]);
    return reply(200, all);
  }

  // The prefix is cut so that rest keeps its slash: "/api/v3/order" and "/fapi/v1/order" both give
  // "/order".
  HttpReply route(const HttpRequestRecord& rec) {
    auto params = paramsOf(rec);
    const std::string& path = rec.path;
    const std::string& method = rec.method;

    Api api;
    std::string rest;
    if (path.rfind("/api/v3/", 0) == 0) {
      api = Api::Spot;
      rest = path.substr(7);
    } else if (path.rfind("/fapi/v1/", 0) == 0 || path.rfind("/fapi/v2/", 0) == 0) {
      api = Api::UsdM;
      rest = path.substr(8);
    } else if (path.rfind("/dapi/v1/", 0) == 0) {
      api = Api::CoinM;
      rest = path.substr(8);
    } else {
      return error(-1000, "Unknown route.", 404);
    }
    // UsdM serves /account and /positionRisk under v2 alone. Its other routes match under both
    // versions, because rest no longer holds the version.
    bool v2 = path.rfind("/fapi/v2/", 0) == 0;

    if (method == "GET" && rest == "/time") return reply(200, Json{{"serverTime", now()}});
    if (method == "GET" && rest == "/exchangeInfo") return exchangeInfo(api);
    if (method == "GET" && rest == "/ticker/24hr") return ticker(api, params);
    if (method == "GET" && rest == "/klines") return klines(api, params);
    if (method == "GET" && rest == "/premiumIndex" && api != Api::Spot) return premiumIndex(api, params);

    // Private routes.
    bool known = (api == Api::Spot && method == "GET" && rest == "/account") ||
                 (api != Api::Spot && method == "GET" && rest == "/account" && (api == Api::CoinM || v2)) ||
                 (api != Api::Spot && method == "GET" && rest == "/positionRisk" && (api == Api::CoinM || v2)) ||
                 (rest == "/order" && (method == "POST" || method == "DELETE")) ||
                 (api == Api::Spot && method == "DELETE" && rest == "/openOrders") ||
                 (api != Api::Spot && method == "DELETE" && rest == "/allOpenOrders") ||
                 (method == "GET" && (rest == "/openOrders" || rest == "/allOrders")) ||
                 (api != Api::Spot && method == "POST" && (rest == "/leverage" || rest == "/marginType")) ||
                 (api != Api::Spot && rest == "/positionSide/dual" && (method == "GET" || method == "POST"));
    // An unknown route is turned away before the signature check, so a mistyped path shows as 404
    // and not as a signing error.
    if (!known) return error(-1000, fmt::format("Unknown route {} {}.", method, path), 404);
    if (auto refused = checkSigned(rec, params)) return *refused;

    // This chain relies on the list above: dualSide takes whatever is left, so a new private route
    // needs an entry in both places. The DELETE form of /openOrders must be tested before the
    // plain one.
    if (rest == "/account") return api == Api::Spot ? spotAccount(params) : futuresAccount(api);
    if (rest == "/positionRisk") return positionRisk(api, params);
    if (rest == "/order") return method == "POST" ? newOrder(api, params) : cancelOrder(api, params);
    if (rest == "/openOrders" && method == "DELETE") return cancelAll(api, params);
    if (rest == "/allOpenOrders") return cancelAll(api, params);
    if (rest == "/openOrders") return orderList(api, params, true);
    if (rest == "/allOrders") return orderList(api, params, false);
    if (rest == "/leverage") return leverage(api, params);
    if (rest == "/marginType") return marginType(api, params);
    return dualSide(api, method, params);
  }

  // Holds the lock for the whole request, so requests run one after another and setters cannot
  // change state halfway through one.
  HttpReply handle(const HttpRequestRecord& rec) {
    std::lock_guard lk(mu);
    std::optional<Fault> fault;
    // With times 2 and skip 1, the first matching request lowers skip and passes, the second and
    // third get the fault, and the fourth passes. A skipped entry lets the search go on, so one
    // request can count against several entries but receives one fault at most.
    for (auto& f : faults) {
      if (f.remaining <= 0 || f.method != rec.method || f.path != rec.path) continue;
      if (f.skip > 0) {
        --f.skip;
        continue;
      }
      --f.remaining;
      fault = f.fault;
      break;
    }
    // A refusal returns before route, so no order is placed and no balance moves.
    if (fault && fault->kind == Fault::Kind::Refuse) {
      HttpReply r;
      if (fault->code) {
        r = error(*fault->code, fault->msg, fault->status);
      } else if (fault->status == 429) {
        r = error(-1003, "Too many requests; current limit of IP(127.0.0.1) request weight per minute is exceeded.",
                  429);
      } else if (fault->status == 418) {
        r = error(-1003, "Way too many requests; IP(127.0.0.1) banned for a while.", 418);
      } else {
        r = HttpReply::text(fault->status, fault->status >= 500 ? "Service Unavailable" : "");
      }
      if (fault->retryAfterSeconds) r.headers.emplace_back("Retry-After", std::to_string(*fault->retryAfterSeconds));
      return r;
    }
    // For the other kinds the request runs first and only its reply is altered, so its effects on
    // orders and positions remain.
    HttpReply r = route(rec);
    if (fault && fault->kind == Fault::Kind::Delay) r.head_delay = fault->delay;
    if (fault && fault->kind == Fault::Kind::Cut) r.cut = true;
    if (fault && fault->kind == Fault::Kind::Replace)
      r = HttpReply::text(fault->status, fault->body, fault->contentType);
    return r;
  }

  // Takes no lock: the constructor calls it before the handler is installed, when no request can
  // reach State.
  void addDefaults() {
    auto spot = [&](std::string base, std::string quote, double last, double quoteVolume) {
      Market m;
      m.api = Api::Spot;
      m.id = base + quote;
      m.base = base;
      m.quote = quote;
      // A price such as 0.052 needs finer steps; with this tick it is 5200 ticks. Other quotes
      // keep the defaults of Market.
      if (quote == "BTC") {
        m.tickSize = "0.00001000";
        m.stepSize = "0.00010000";
        m.minQty = "0.00010000";
      }
      apis[Api::Spot].markets.push_back(m);
      // The base volume follows from the quote volume: 200,000,000 at a price of 150 is about
      // 1,333,333.
      apis[Api::Spot].tickers[m.id] = Ticker{last, last * 0.9999, last * 1.0001, quoteVolume / last, quoteVolume, 1.5};
    };
    spot("BTC", "USDT", 67000, 900'000'000);
    spot("ETH", "USDT", 3500, 400'000'000);
    spot("SOL", "USDT", 150, 200'000'000);
    spot("ETH", "BTC", 0.052, 50'000);
    auto perp = [&](Api api, std::string base, std::string quote, std::string id, double last) {
      Market m;
      m.api = api;
      m.id = id;
      m.base = base;
      m.quote = quote;
      m.margin = api == Api::UsdM ? quote : base;
      m.pair = base + quote;
      // CoinM quantities are whole contracts, hence a step of 1; UsdM quantities are amounts of
      // the coin.
      m.stepSize = api == Api::UsdM ? "0.001" : "1";
      m.minQty = api == Api::UsdM ? "0.001" : "1";
      m.tickSize = "0.10";
      m.contractSize = api == Api::CoinM ? (base == "BTC" ? 100 : 10) : 1;
      apis[api].markets.push_back(m);
      // Bid and ask stay 0 because tickerJson writes them for spot alone.
      apis[api].tickers[id] = Ticker{last, 0, 0, 1000, last * 1000, -0.5};
      apis[api].funding[id] = {0.0001, 1'700'028'800'000, last};
    };
    perp(Api::UsdM, "BTC", "USDT", "BTCUSDT", 67000);
    perp(Api::UsdM, "ETH", "USDT", "ETHUSDT", 3500);
    perp(Api::CoinM, "BTC", "USD", "BTCUSD_PERP", 67000);
    perp(Api::CoinM, "ETH", "USD", "ETHUSD_PERP", 3500);
    // Copies the first UsdM market, so it must come after the perp calls that create it. It gets
    // no ticker or funding entry of its own, so it shows the defaults and a MARKET order on it
    // fills at 0.
    Market quarterly = apis[Api::UsdM].markets[0];
    quarterly.id = "BTCUSDT_251226";
    quarterly.contractType = "CURRENT_QUARTER";
    quarterly.deliveryDate = 1766736000000;  // 2025-12-26
    apis[Api::UsdM].markets.push_back(quarterly);
  }
};

FakeExchange::FakeExchange() : FakeExchange(Options{}) {}

FakeExchange::FakeExchange(Options options) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
  // operator[] is used for its side effect: it creates the three entries that at() relies on
  // later.
  for (auto api : {Api::Spot, Api::UsdM, Api::CoinM}) state_->apis[api];
  if (state_->options.defaultMarkets) state_->addDefaults();
  // The handler keeps a plain pointer, so State must outlive the last request served. It is
  // installed last, once the defaults are in place.
  server_.set_handler([st = state_.get()](const HttpRequestRecord& rec) { return st->handle(rec); });
}

// Defined here because unique_ptr needs the complete type of State to delete it.
FakeExchange::~FakeExchange() = default;

// The clock is called while mu is held, so it must not call back into methods that lock it, and it
// must not be an empty function. It drives the timestamp check as well as the times in replies.
void FakeExchange::setClock(std::function<int64_t()> nowMs) {
  std::lock_guard lk(state_->mu);
  state_->now = std::move(nowMs);
}

// Appends without looking for an existing id; lookups then find the earlier one.
void FakeExchange::addMarket(Market market) {
  std::lock_guard lk(state_->mu);
  state_->apis[market.api].markets.push_back(std::move(market));
}

// Klines, funding, positions and orders stay, and show again if a market with the same id is added
// later.
void FakeExchange::clearMarkets(Api api) {
  std::lock_guard lk(state_->mu);
  state_->apis[api].markets.clear();
  state_->apis[api].tickers.clear();
}

// The last price set here is also the price at which later MARKET orders fill.
void FakeExchange::setTicker(Api api, const std::string& id, Ticker ticker) {
  std::lock_guard lk(state_->mu);
  state_->apis[api].tickers[id] = ticker;
}

// These rows answer any interval that has no rows of its own.
void FakeExchange::setKlines(Api api, const std::string& id, std::vector<std::array<double, 6>> rows) {
  std::lock_guard lk(state_->mu);
  state_->apis[api].klines[id] = std::move(rows);
}

// The key must be built exactly as klines() builds it, with one space, or the rows are not found.
void FakeExchange::setKlines(Api api, const std::string& id, const std::string& interval,
                             std::vector<std::array<double, 6>> rows) {
  std::lock_guard lk(state_->mu);
  state_->apis[api].klines[id + " " + interval] = std::move(rows);
}

// A double holds integers exactly up to 2^53, far above any present millisecond time, so nothing
// is lost in the cast.
void FakeExchange::setFunding(Api api, const std::string& id, double rate, int64_t nextFundingTime, double markPrice) {
  std::lock_guard lk(state_->mu);
  state_->apis[api].funding[id] = {rate, static_cast<double>(nextFundingTime), markPrice};
}

// Setting an asset again replaces its amounts but keeps its place in the listing.
void FakeExchange::setSpotBalance(const std::string& asset, double free, double locked) {
  std::lock_guard lk(state_->mu);
  auto& order = state_->spotBalanceOrder;
  if (std::find(order.begin(), order.end(), asset) == order.end()) order.push_back(asset);
  state_->spotBalances[asset] = {free, locked};
}

void FakeExchange::setFuturesAsset(Api api, const std::string& asset, double marginBalance, double available,
                                   double initialMargin) {
  std::lock_guard lk(state_->mu);
  state_->apis[api].assets[asset] = {marginBalance, available, initialMargin};
}

// Replaces the row with the same positionSide. A side that does not fit the current mode is stored
// but not listed by positionRisk.
void FakeExchange::setPosition(Api api, const std::string& id, Position position) {
  std::lock_guard lk(state_->mu);
  state_->positionOf(api, id, position.positionSide) = position;
}

// Skips the 1 to 125 range check that the HTTP route makes.
void FakeExchange::setLeverage(Api api, const std::string& id, int leverage) {
  std::lock_guard lk(state_->mu);
  state_->apis[api].leverage[id] = leverage;
}

// Unlike the HTTP route, this switches even with open positions. Rows of the old mode then vanish
// from positionRisk but still block a later switch through dualSide.
void FakeExchange::setHedgeMode(Api api, bool hedge) {
  std::lock_guard lk(state_->mu);
  state_->apis[api].hedge = hedge;
}

bool FakeExchange::hedgeMode(Api api) const {
  std::lock_guard lk(state_->mu);
  return state_->apis.at(api).hedge;
}

int FakeExchange::leverageOf(Api api, const std::string& id) const {
  std::lock_guard lk(state_->mu);
  auto& l = state_->apis.at(api).leverage;
  return l.count(id) ? l.at(id) : 20;
}

std::string FakeExchange::marginTypeOf(Api api, const std::string& id) const {
  std::lock_guard lk(state_->mu);
  auto& m = state_->apis.at(api).marginType;
  return m.count(id) ? m.at(id) : "CROSSED";
}

// Returns the stored rows as they are, without the zero rows that positionRisk adds.
std::vector<FakeExchange::Position> FakeExchange::positions(Api api, const std::string& id) const {
  std::lock_guard lk(state_->mu);
  auto& p = state_->apis.at(api).positions;
  return p.count(id) ? p.at(id) : std::vector<Position>{};
}

void FakeExchange::setUsedWeight(std::optional<int> weight) {
  std::lock_guard lk(state_->mu);
  state_->usedWeight = weight;
}

// Copies in order of arrival, whatever the status, so the result stays valid after the lock is
// released.
std::vector<FakeExchange::Order> FakeExchange::orders(Api api) const {
  std::lock_guard lk(state_->mu);
  std::vector<Order> out;
  for (const auto& o : state_->orders)
    if (o.api == api) out.push_back(o);
  return out;
}

// Fills in what the caller left blank. Generated ids start at 1000, so explicit ids from 1 to 999
// do not meet them.
void FakeExchange::addOpenOrder(Order order) {
  std::lock_guard lk(state_->mu);
  if (order.orderId == 0) order.orderId = state_->nextOrderId++;
  if (order.status.empty()) order.status = "NEW";
  if (order.time == 0) order.time = state_->now();
  state_->orders.push_back(std::move(order));
}

// The path is compared whole, as in "/api/v3/order", without the query. Entries are tried in the
// order they were added.
void FakeExchange::failNext(const std::string& method, const std::string& path, Fault fault, int times, int skip) {
  std::lock_guard lk(state_->mu);
  state_->faults.push_back({method, path, std::move(fault), times, skip});
}

// The query is read first and emplace keeps existing keys, so a parameter sent in both places
// takes its value from the query.
std::map<std::string, std::string> FakeExchange::paramsOf(const HttpRequestRecord& rec) {
  auto q = rec.target.find('?');
  auto out = parseForm(q == std::string::npos ? "" : std::string_view(rec.target).substr(q + 1));
  for (auto& [k, v] : parseForm(rec.body)) out.emplace(k, v);
  return out;
}

// Reads the server's own record and not State, so it does not take mu.
std::vector<HttpRequestRecord> FakeExchange::requestsTo(const std::string& method, const std::string& path) const {
  std::vector<HttpRequestRecord> out;
  for (auto& r : server_.requests())
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

}  // namespace support
