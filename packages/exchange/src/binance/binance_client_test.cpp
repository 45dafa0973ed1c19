/*
 * Runs BinanceClient against a fake exchange and checks both what the client returns and what the
 * fake was sent. Each test builds a Rig, connects it in most cases, seeds account state or queues
 * a fault on the fake, runs client coroutines to their end on the Rig's loop, and then compares
 * results, recorded requests and recorded sleeps. The fake and the client read one fake clock, so
 * pauses and timestamps can be compared exactly. Faults are consumed as requests arrive, so the
 * order of seeding, failing and calling matters within a test. The small helpers above the tests
 * turn results into text and check each failure text they see for leaked credentials.
 */
#include "exchange/binance/binance_client.hpp"

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exchange/errors.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_exchange.hpp"
#include "support/http_async.hpp"

namespace exchange {
namespace {

using namespace std::chrono_literals;
using support::FakeExchange;
using Api = FakeExchange::Api;
using Fault = FakeExchange::Fault;
using Sleeps = std::vector<std::chrono::milliseconds>;

// Used both to configure the client and to search failure texts, so expectClean looks for exactly
// the strings the client was given. A test that passes another secret has to search for that one
// itself.
constexpr const char* kKey = "test-key";
constexpr const char* kSecret = "test-secret";

// The real client against the fake exchange, both on one fake clock.
struct Rig {
  // Members are destroyed in reverse order, so the client reference goes before the clock and the
  // fake it was set up with, and the loop outlives them all.
  support::TestLoop loop;  // first: the client's kept connections belong to it
  FakeExchange fake;
  support::FakeClock clock;
  std::shared_ptr<BinanceClient> client;

  // All three base URLs lead to the one fake, so only the path prefix (/api, /fapi or /dapi) shows
  // which REST instance sent a request. The fake gets the client's clock, which keeps signed
  // timestamps acceptable until a test replaces it. Tests of slow answers pass a short time limit
  // so that the delay outlasts it.
  explicit Rig(std::chrono::milliseconds timeout = 5s, std::string secret = kSecret) {
    fake.setClock(clock.reader());
    BinanceClientOptions o;
    o.config.apiKey = kKey;
    o.config.secret = std::move(secret);
    o.config.spotBaseUrl = o.config.usdmBaseUrl = o.config.coinmBaseUrl = fake.url();
    o.clock = clock.clock();
    o.requestTimeout = timeout;
    client = std::make_shared<BinanceClient>(o);
  }

  // Drives a single client coroutine to its end and hands back its value, which lets test bodies
  // read as plain calls in sequence. A test that needs two coroutines at once has to spawn them on
  // the loop itself.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return loop.must_finish(std::move(task));
  }

  // Returns void because ASSERT_TRUE can only be used in such functions. A failed assertion leaves
  // this helper and marks the test as failed, but the calling test body runs on.
  void connect() {
    auto st = run(client->connect());
    ASSERT_TRUE(st.ok()) << st.error().message();
  }

  // The parameters of the last request to `method path`.
  std::map<std::string, std::string> last(const std::string& method, const std::string& path) const {
    // Without a matching request the map is empty: `at` then throws, while `count` gives 0. A
    // check that a parameter is absent therefore proves something only next to one that reads a
    // parameter which must be there.
    auto all = fake.requestsTo(method, path);
    return all.empty() ? std::map<std::string, std::string>{} : FakeExchange::paramsOf(all.back());
  }
  // Retries and resends count as requests of their own. Tests take this number before and after a
  // call to show that a refusal was decided in the client, without sending anything.
  size_t count(const std::string& method, const std::string& path) const {
    return fake.requestsTo(method, path).size();
  }
};

// No failure text may carry the credentials or the signed request.
void expectClean(const base::Error& e) {
  // The search is case-sensitive, and has to be: the venue's own text "Signature for this request
  // is not valid." may appear in a failure, while the lower-case "signature" of a query string may
  // not. EXPECT instead of ASSERT lets one run report every fragment that leaked.
  for (const char* secret : {kKey, kSecret, "signature", "timestamp=", "X-MBX"})
    EXPECT_EQ(e.message().find(secret), std::string::npos) << e.message();
}

// Folds a result into one string, so a single comparison covers both success ("ok") and an exact
// failure text. Tests that accept any failure compare with EXPECT_NE against "ok". Each failure
// that passes through here is also searched for credentials, so prefer this to reading the message
// directly.
template <class T>
std::string failureOf(const base::Result<T>& r) {
  if (r.ok()) return "ok";
  expectClean(r.error());
  return r.error().message();
}

// The amount carries the sign: negative for a short, also when the side says "SHORT". That makes
// the one profit formula serve both directions: a short of -0.2 entered at 62000 and marked at
// 61000 gives (61000 - 62000) * -0.2 = 200.
FakeExchange::Position position(std::string side, double amount, double entry = 60000, double mark = 61000) {
  FakeExchange::Position p;
  p.positionSide = std::move(side);
  p.amount = amount;
  p.entryPrice = entry;
  p.markPrice = mark;
  p.unrealizedProfit = (mark - entry) * amount;
  return p;
}

// ---- connect ----

TEST(BinanceConnect, LoadsTheThreeMarketListsOnceForConcurrentCallers) {
  Rig rig;
  EXPECT_FALSE(rig.client->isConnected());
  auto& io = rig.loop.io();
  std::vector<base::Status> results;
  // Both connects are spawned before the loop runs, so the second begins while the first is still
  // waiting for answers and has to join it. If each did its own loading, the exchangeInfo counts
  // below would be 2. The callbacks write to `results` by reference, so it must outlive the run.
  for (int i = 0; i < 2; ++i)
    boost::asio::co_spawn(io, rig.client->connect(),
                          [&](std::exception_ptr, base::Status st) { results.push_back(st); });
  // Returns as soon as the loop has no work left; the 10 s are only an upper bound. The size check
  // that follows catches a connect that never completed.
  io.run_for(10s);
  ASSERT_EQ(results.size(), 2u);
  for (const auto& st : results) EXPECT_TRUE(st.ok()) << st.error().message();
  EXPECT_TRUE(rig.client->isConnected());
  EXPECT_EQ(rig.count("GET", "/api/v3/exchangeInfo"), 1u);
  EXPECT_EQ(rig.count("GET", "/fapi/v1/exchangeInfo"), 1u);
  EXPECT_EQ(rig.count("GET", "/dapi/v1/exchangeInfo"), 1u);
  // With a key, each instance learns the server's clock for its signed requests.
  EXPECT_EQ(rig.count("GET", "/api/v3/time"), 1u);
  // No pause was recorded, so each load succeeded at its first attempt.
  EXPECT_TRUE(rig.clock.sleeps().empty());

  // Connected: no more loads.
  EXPECT_TRUE(rig.run(rig.client->connect()).ok());
  EXPECT_EQ(rig.count("GET", "/api/v3/exchangeInfo"), 1u);
}

// Three faults use up the first three attempts and the fourth gets through, which is the longest
// run of failures a connect survives. That gives 4 requests and the pauses 800 * 1, 800 * 2 and
// 800 * 3 ms.
TEST(BinanceConnect, RetriesTransientMarketLoadsWithGrowingPauses) {
  struct Case {
    const char* name;
    Fault fault;
  };
  // The time-out case works because the 1500 ms delay exceeds the 300 ms limit given to the Rig.
  // The 429 carries a Retry-After of 0, so the rate-limit pause adds no entry of its own to the
  // recorded sleeps and all cases can share one expected list.
  std::vector<Case> cases = {
      {"time-out", Fault::delayed(1500ms)}, {"503", Fault::httpStatus(503)}, {"429", Fault::httpStatus(429, 0)}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(300ms);
    rig.fake.failNext("GET", "/fapi/v1/exchangeInfo", c.fault, 3);
    rig.connect();
    EXPECT_TRUE(rig.client->isConnected());
    EXPECT_EQ(rig.count("GET", "/fapi/v1/exchangeInfo"), 4u);
    EXPECT_EQ(rig.clock.sleeps(), (Sleeps{800ms, 1600ms, 2400ms}));
  }
}

TEST(BinanceConnect, AFailureThatIsNotTransientOrTheFourthEndsTheConnect) {
  {
    Rig rig;
    // The fault sits on the COIN-M list, which is loaded last, so the spot and USD-M instances
    // already exist when the connect fails. A refused key would be refused again, hence one
    // request and no pause.
    rig.fake.failNext("GET", "/dapi/v1/exchangeInfo", Fault::venueError(-2015, "Invalid API-key.", 401));
    auto st = rig.run(rig.client->connect());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "binance GET /dapi/v1/exchangeInfo: HTTP 401, code -2015: Invalid API-key.");
    EXPECT_TRUE(hasKind(st.error(), ErrorKind::AuthenticationError));
    EXPECT_EQ(rig.count("GET", "/dapi/v1/exchangeInfo"), 1u);
    EXPECT_TRUE(rig.clock.sleeps().empty());
    EXPECT_FALSE(rig.client->isConnected());
    // Instances made before the failure still serve what needs only them.
    EXPECT_EQ(failureOf(rig.run(rig.client->fetchTicker("BTC/USDT"))), "ok");
  }
  {
    Rig rig;
    // One fault more than the retries can absorb. The pauses are the same three as in the case
    // that succeeds, because nothing is waited for after the last attempt.
    rig.fake.failNext("GET", "/api/v3/exchangeInfo", Fault::httpStatus(503), 4);
    auto st = rig.run(rig.client->connect());
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(hasKind(st.error(), ErrorKind::ExchangeNotAvailable));
    EXPECT_EQ(rig.count("GET", "/api/v3/exchangeInfo"), 4u);
    EXPECT_EQ(rig.clock.sleeps(), (Sleeps{800ms, 1600ms, 2400ms}));
    // The next connect starts over.
    rig.connect();
  }
}

// Spot and whole-account operations answer "Not connected", while perpetual ones name the contract
// type exactly as the caller wrote it, in upper case. So "inverse" selects the COIN-M instance but
// is reported as INVERSE. The empty request list shows that the check comes before any network
// use.
TEST(BinanceConnect, OperationsBeforeConnectFailWithoutARequest) {
  Rig rig;
  EXPECT_EQ(failureOf(rig.run(rig.client->fetchBalance())), "Not connected");
  EXPECT_EQ(failureOf(rig.run(rig.client->fetchPositions())), "Not connected");
  EXPECT_EQ(failureOf(rig.run(rig.client->setLeverage("BTC/USDT:USDT", 5, "usdm"))), "USDM exchange not connected");
  EXPECT_EQ(failureOf(rig.run(rig.client->fetchPerpTicker("BTC/USD:BTC", "inverse"))),
            "INVERSE exchange not connected");
  EXPECT_TRUE(rig.fake.requests().empty());
}

// ---- signing, errors, time ----

TEST(BinanceRequests, SignedRequestsCarryTheKeyAndASignatureTheVenueAccepts) {
  Rig rig;
  rig.connect();
  rig.fake.setSpotBalance("BTC", 0.5, 0.25);
  auto b = rig.run(rig.client->fetchBalance());
  ASSERT_TRUE(b.ok()) << b.error().message();
  auto req = rig.fake.requestsTo("GET", "/api/v3/account").back();
  EXPECT_EQ(req.header("X-MBX-APIKEY"), kKey);
  // The leading "&" means that the signature follows other parameters in the query.
  EXPECT_NE(req.target.find("&signature="), std::string::npos);
  EXPECT_EQ(rig.last("GET", "/api/v3/account").at("recvWindow"), "5000");
  // Public requests go without the key.
  ASSERT_TRUE(rig.run(rig.client->fetchTicker("BTC/USDT")).ok());
  // Checks the missing header on the same connected client that just signed a request, so the key
  // is left out per request and not for want of a key.
  EXPECT_FALSE(rig.fake.requestsTo("GET", "/api/v3/ticker/24hr").back().header("X-MBX-APIKEY"));
}

TEST(BinanceRequests, RefusalsNameMethodPathStatusCodeAndMessageOnly) {
  // Connecting still succeeds with a wrong secret, so the refusal first shows at the signed
  // balance request.
  Rig rig(5s, "a-wrong-secret");
  rig.connect();
  auto b = rig.run(rig.client->fetchBalance());
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(failureOf(b),
            "binance GET /api/v3/account: HTTP 400, code -1022: Signature for this request is not valid.");
  EXPECT_TRUE(hasKind(b.error(), ErrorKind::AuthenticationError));
  EXPECT_EQ(b.error().service_code, -1022);
  EXPECT_EQ(b.error().service_msg, "Signature for this request is not valid.");
  // Needed besides failureOf, which searches for kSecret only and would miss the different secret
  // this Rig was given.
  EXPECT_EQ(b.error().message().find("a-wrong-secret"), std::string::npos);
}

TEST(BinanceRequests, ATimeStampTheVenueRefusesIsResyncedAndSentOnce) {
  Rig rig;
  rig.connect();
  rig.fake.setSpotBalance("BTC", 1, 0);
  // The server's clock runs 30 s ahead of ours from now on.
  auto base = rig.clock.reader();
  // The reader is captured by value and wrapped, so the fake stays 30000 ms ahead of whatever the
  // Rig's clock says. That is far beyond the recvWindow of 5000 ms, so the next signed request is
  // refused for its timestamp.
  rig.fake.setClock([base] { return base() + 30000; });
  auto b = rig.run(rig.client->fetchBalance());
  ASSERT_TRUE(b.ok()) << b.error().message();
  // One account request was refused and one was sent again after the resync. Of the two time
  // requests, the first belongs to connect and the second to the resync.
  EXPECT_EQ(rig.count("GET", "/api/v3/account"), 2u);
  EXPECT_EQ(rig.count("GET", "/api/v3/time"), 2u);
}

TEST(BinanceRequests, ARequestThatOutlivesItsTimeLimitFailsAsATimeOut) {
  Rig rig(300ms);
  rig.connect();
  // The 2 s delay exceeds the 300 ms limit. A read that gets no answer fails with the plain
  // transport kind; the same faults on a placing request end as OrderOutcomeUnknown instead,
  // because an order may stand.
  rig.fake.failNext("GET", "/api/v3/ticker/24hr", Fault::delayed(2s));
  auto t = rig.run(rig.client->fetchTicker("BTC/USDT"));
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(hasKind(t.error(), ErrorKind::RequestTimeout));
  EXPECT_EQ(failureOf(t), "binance GET /api/v3/ticker/24hr: request timed out after 300 ms");
  // A connection cut mid-answer is a network failure.
  rig.fake.failNext("GET", "/api/v3/ticker/24hr", Fault::closedMidAnswer());
  t = rig.run(rig.client->fetchTicker("BTC/USDT"));
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(hasKind(t.error(), ErrorKind::NetworkError)) << t.error().kind;
}

TEST(BinanceRequests, RateLimitAnswersPauseTheInstanceForTheirRetryAfter) {
  Rig rig;
  rig.connect();
  // The second argument is the Retry-After in seconds. The call that meets the 429 fails at once
  // and is not retried; the pause is kept by the instance and is paid by the next call, which
  // sleeps 3000 ms and then succeeds. That works because 3 s is within the 5 s time limit of this
  // Rig.
  rig.fake.failNext("GET", "/api/v3/ticker/24hr", Fault::httpStatus(429, 3));
  auto t = rig.run(rig.client->fetchTicker("BTC/USDT"));
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(hasKind(t.error(), ErrorKind::RateLimitExceeded));
  EXPECT_EQ(t.error().service_code, -1003);
  // The next request waits out the pause, then goes.
  EXPECT_TRUE(rig.run(rig.client->fetchTicker("BTC/USDT")).ok());
  EXPECT_EQ(rig.clock.sleeps(), (Sleeps{3000ms}));

  // A ban (418) longer than a request's time limit: nothing is sent until it is over.
  rig.fake.failNext("GET", "/api/v3/ticker/24hr", Fault::httpStatus(418, 120));
  // The call that meets the 418 reports DDoSProtection. The one after it would have to wait 120 s,
  // more than its 5 s limit, so it fails at once with RateLimitExceeded, and the unchanged request
  // count shows that it never reached the venue.
  t = rig.run(rig.client->fetchTicker("BTC/USDT"));
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(hasKind(t.error(), ErrorKind::DDoSProtection));
  size_t sent = rig.fake.requests().size();
  t = rig.run(rig.client->fetchTicker("BTC/USDT"));
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(hasKind(t.error(), ErrorKind::RateLimitExceeded));
  EXPECT_EQ(rig.fake.requests().size(), sent);
  // Other instances have budgets of their own.
  EXPECT_TRUE(rig.run(rig.client->fetchPerpTicker("BTC/USDT:USDT", "usdm")).ok());
}

// ---- market data ----

TEST(BinanceMarketData, TickersCandlesAndListingsMapWithDefaults) {
  Rig rig;
  rig.connect();
  // Asked for in lower case, answered with the market's own spelling.
  auto t = rig.run(rig.client->fetchTicker("btc/usdt"));
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(t->symbol, "BTC/USDT");
  EXPECT_EQ(t->last, 67000);
  EXPECT_NEAR(t->bid, 66993.3, 1e-6);
  EXPECT_EQ(t->change24h, 1.5);
  EXPECT_EQ(t->timestamp, rig.clock.now());

  // USD-M tickers have no bid or ask: 0, never missing.
  auto p = rig.run(rig.client->fetchPerpTicker("BTC/USDT:USDT", "usdm"));
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->bid, 0);
  EXPECT_EQ(p->change24h, -0.5);
  // Any contract type but "usdm" is COIN-M; a spot-form symbol finds the perpetual.
  auto c = rig.run(rig.client->fetchPerpTicker("BTC/USD", "inverse"));
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->symbol, "BTC/USD:BTC");
  EXPECT_EQ(rig.count("GET", "/dapi/v1/ticker/24hr"), 1u);

  auto all = rig.run(rig.client->fetchMarketTickers());
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[0].symbol, "BTC/USDT");
  EXPECT_EQ((*all)[0].quoteVolume, 900'000'000);

  // Seeded newest first, to show that candles come out oldest first: index 0 holds timestamp 1000,
  // and index 1 the candle of 2000 with its close of 2.5.
  rig.fake.setKlines(Api::Spot, "ETHUSDT", {{2000, 2, 3, 1, 2.5, 10}, {1000, 1, 2, 0.5, 1.5, 20}});
  auto candles = rig.run(rig.client->fetchChart("ETH/USDT", "1h", 50, std::nullopt));
  ASSERT_TRUE(candles.ok());
  ASSERT_EQ(candles->size(), 2u);
  EXPECT_EQ((*candles)[0].timestamp, 1000);
  EXPECT_EQ((*candles)[1].close, 2.5);
  EXPECT_EQ(rig.last("GET", "/api/v3/klines").at("limit"), "50");
  // The contract type decides which venue is asked: without one the chart comes from the spot
  // klines, as above, and with "usdm" from the futures path.
  EXPECT_TRUE(rig.run(rig.client->fetchChart("BTC/USDT:USDT", "4h", 5, "usdm")).ok());
  EXPECT_EQ(rig.last("GET", "/fapi/v1/klines").at("interval"), "4h");

  auto perps = rig.run(rig.client->listPerpMarkets("usdm"));
  ASSERT_TRUE(perps.ok());
  EXPECT_EQ(*perps, (std::vector<std::string>{"BTC/USDT:USDT", "ETH/USDT:USDT"}));  // the quarterly is no swap
  // The filter ignores case: "eth" finds both markets that have ETH as their base.
  auto spot = rig.run(rig.client->listSpotMarkets("eth"));
  ASSERT_TRUE(spot.ok());
  EXPECT_EQ(*spot, (std::vector<std::string>{"ETH/USDT", "ETH/BTC"}));

  rig.fake.setFunding(Api::UsdM, "BTCUSDT", -0.00025, 1'700'000'800'000, 66950.5);
  auto f = rig.run(rig.client->fetchFundingRate("BTC/USDT:USDT", "usdm"));
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->fundingRate, -0.00025);
  EXPECT_EQ(f->fundingTime, 1'700'000'800'000);
  EXPECT_EQ(f->markPrice, 66950.5);
  EXPECT_TRUE(rig.run(rig.client->fetchFundingRate("ETH/USD:ETH", "coinm")).ok());

  // The text names the instance and the symbol but no HTTP status, as this failure comes from the
  // symbol lookup and not from a venue's refusal.
  EXPECT_EQ(failureOf(rig.run(rig.client->fetchTicker("NOPE/USDT"))),
            "binance spot does not have market symbol NOPE/USDT");
}

TEST(BinanceAccount, BalancesLeaveOutEmptyCurrenciesAndPerpsSumTheStablecoins) {
  Rig rig;
  rig.connect();
  rig.fake.setSpotBalance("BTC", 0.5, 0.25);
  // Zero free and zero used: this row must vanish, which leaves 2 of the 3 seeded currencies.
  rig.fake.setSpotBalance("DOGE", 0, 0);
  rig.fake.setSpotBalance("USDT", 100, 0);
  auto b = rig.run(rig.client->fetchBalance());
  ASSERT_TRUE(b.ok());
  ASSERT_EQ(b->size(), 2u);
  EXPECT_EQ((*b)[0].currency, "BTC");
  EXPECT_EQ((*b)[0].free, 0.5);
  EXPECT_EQ((*b)[0].used, 0.25);
  EXPECT_EQ((*b)[0].total, 0.75);

  rig.fake.setFuturesAsset(Api::UsdM, "USDT", 1000.5);
  rig.fake.setFuturesAsset(Api::UsdM, "USDC", 20);
  // Not a stablecoin, so its 3 units must stay out of the USD total: 1000.5 + 20 = 1020.5. The
  // COIN-M side is reported per currency instead of summed, and there the ETH row at 0 is dropped.
  rig.fake.setFuturesAsset(Api::UsdM, "BNB", 3);
  rig.fake.setFuturesAsset(Api::CoinM, "BTC", 0.1);
  rig.fake.setFuturesAsset(Api::CoinM, "ETH", 0);
  auto p = rig.run(rig.client->fetchPerpsBalances());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->usdmTotalUsd, 1020.5);
  EXPECT_EQ(p->coinmTotals, (std::map<std::string, double>{{"BTC", 0.1}}));

  // A COIN-M account that cannot be read still yields the USD-M total.
  rig.fake.failNext("GET", "/dapi/v1/account", Fault::httpStatus(503));
  p = rig.run(rig.client->fetchPerpsBalances());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->usdmTotalUsd, 1020.5);
  EXPECT_TRUE(p->coinmTotals.empty());
}

// In one-way mode a symbol has a single "BOTH" record and the sign of its amount gives the side;
// in hedge mode it has a LONG and a SHORT record. Both must come out the same way, as a side in
// lower case with a positive size, and USD-M rows must precede COIN-M ones.
TEST(BinanceAccount, PositionsInOneWayAndHedgeModeMapWithTheirContractType) {
  for (bool hedge : {false, true}) {
    SCOPED_TRACE(hedge ? "hedge" : "one-way");
    Rig rig;
    rig.connect();
    rig.fake.setHedgeMode(Api::UsdM, hedge);
    if (hedge) {
      rig.fake.setPosition(Api::UsdM, "BTCUSDT", position("LONG", 0.5));
      rig.fake.setPosition(Api::UsdM, "BTCUSDT", position("SHORT", -0.2, 62000, 61000));
    } else {
      rig.fake.setPosition(Api::UsdM, "BTCUSDT", position("BOTH", -0.2, 62000, 61000));
    }
    rig.fake.setLeverage(Api::UsdM, "BTCUSDT", 10);
    rig.fake.setPosition(Api::CoinM, "BTCUSD_PERP", position("BOTH", 3));
    auto r = rig.run(rig.client->fetchPositions());
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::vector<std::string> rows;
    // Each position becomes one line of text, so a single comparison checks symbol, side, size,
    // contract type, row count and order together.
    for (const auto& p : *r) rows.push_back(fmt::format("{} {} {} {}", p.symbol, p.side, p.size, p.contractType));
    std::vector<std::string> want =
        hedge ? std::vector<std::string>{"BTC/USDT:USDT long 0.5 usdm", "BTC/USDT:USDT short 0.2 usdm",
                                         "BTC/USD:BTC long 3 coinm"}
              : std::vector<std::string>{"BTC/USDT:USDT short 0.2 usdm", "BTC/USD:BTC long 3 coinm"};
    EXPECT_EQ(rows, want);
    // Picks the short, which is the second row in hedge mode and the first in one-way mode, so the
    // checks below hold for both.
    const auto& s = (*r)[hedge ? 1 : 0];
    EXPECT_EQ(s.entryPrice, 62000);
    EXPECT_EQ(s.markPrice, 61000);
    EXPECT_NEAR(s.pnl, 200, 1e-9);
    EXPECT_EQ(s.leverage, 10);
    // The percentage is taken on the margin, not on the notional value: 0.2 * 61000 = 12200,
    // divided by leverage 10 gives 1220, and a profit of 200 on that is about 16.4 %.
    EXPECT_NEAR(s.pnlPercent, 200 / (0.2 * 61000 / 10) * 100, 1e-6);
    ASSERT_TRUE(s.notional);
    EXPECT_NEAR(*s.notional, 12200, 1e-6);
  }
  // A COIN-M side that cannot be read still yields the USD-M positions.
  Rig rig;
  rig.connect();
  rig.fake.setPosition(Api::UsdM, "ETHUSDT", position("BOTH", 1, 3000, 3100));
  // Only the COIN-M half may be missing from an answer. A USD-M answer that cannot be used fails
  // the whole call, as AnAnswerWithoutItsListFailsInsteadOfReadingAsEmpty checks.
  rig.fake.failNext("GET", "/dapi/v1/positionRisk", Fault::httpStatus(503));
  auto r = rig.run(rig.client->fetchPositions());
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].symbol, "ETH/USDT:USDT");
}

// ---- spot orders ----

TEST(BinanceSpotOrders, QuantitiesAndPricesGoOutAsDecimalsAtStepAndTick) {
  Rig rig;
  rig.connect();
  rig.fake.setSpotBalance("USDT", 1'000'000, 0);
  struct Case {
    std::string type;
    double amount;
    std::optional<double> price;
    const char* quantity;
    const char* sentPrice;
  };
  // Amounts are cut down to the step and prices rounded to the nearest tick: 0.123456789 goes out
  // as 0.12345 and not 0.12346, and 65000.129 as 65000.13. Floating-point noise must not cost a
  // step, so 2.0999999999999996 is sent as 2.1 where a bare floor would give 2.09999. The amount
  // 1e-05 must appear as a decimal without an exponent. The first case passes a price with a
  // market order to show that it is not sent.
  std::vector<Case> cases = {{"market", 0.1 + 0.2, 67000, "0.3", nullptr},
                             {"market", 1e-05, std::nullopt, "0.00001", nullptr},
                             {"limit", 0.123456789, 65000.129, "0.12345", "65000.13"},
                             {"limit", 2.0999999999999996, 0.30000000000000004, "2.1", "0.3"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quantity);
    auto o = rig.run(rig.client->createOrder("BTC/USDT", c.type, "buy", c.amount, c.price));
    ASSERT_TRUE(o.ok()) << o.error().message();
    auto sent = rig.last("POST", "/api/v3/order");
    EXPECT_EQ(sent.at("quantity"), c.quantity);
    // The text "none" stands for an absent price on both sides, so one comparison covers orders
    // with and without one.
    EXPECT_EQ(sent.count("price") ? sent.at("price") : "none", c.sentPrice ? c.sentPrice : "none");
    // With a start position of 0, `rfind` can only match at the very beginning, which makes this a
    // prefix check.
    EXPECT_EQ(sent.at("newClientOrderId").rfind("tavik-", 0), 0u);
    EXPECT_EQ(o->symbol, "BTC/USDT");
    EXPECT_EQ(o->side, "buy");
    EXPECT_EQ(o->type, c.type);
    EXPECT_EQ(o->status, c.type == "market" ? "closed" : "open");
    EXPECT_EQ(o->timestamp, rig.clock.now());
    if (c.type == "market") {
      EXPECT_EQ(o->price, 67000);  // a market order reports its fill price
    }
  }
  auto orders = rig.fake.orders(Api::Spot);
  ASSERT_EQ(orders.size(), 4u);
  // Client order ids must differ from order to order, since they are what identifies an order
  // whose answer was lost.
  EXPECT_NE(orders[0].clientOrderId, orders[1].clientOrderId);

  // Below one step: refused before anything is sent.
  size_t sent = rig.count("POST", "/api/v3/order");
  // A tenth of the smallest step: cut down to the step it becomes zero, so the client refuses it
  // as InvalidOrder itself.
  auto tiny = rig.run(rig.client->createOrder("BTC/USDT", "market", "buy", 0.000001, std::nullopt));
  ASSERT_FALSE(tiny.ok());
  EXPECT_TRUE(hasKind(tiny.error(), ErrorKind::InvalidOrder));
  EXPECT_EQ(rig.count("POST", "/api/v3/order"), sent);
}

TEST(BinanceSpotOrders, AnOrderWhoseAnswerIsLostIsReportedAsOutcomeUnknown) {
  struct Case {
    const char* name;
    Fault fault;
    bool placed;
  };
  // `placed` tells whether the fake booked the order despite the fault: the late and the cut
  // answer come after it acted, the 503 instead of acting. The client cannot see this difference,
  // so all three must end as OrderOutcomeUnknown.
  std::vector<Case> cases = {{"time-out", Fault::delayed(2s), true},
                             {"cut", Fault::closedMidAnswer(), true},
                             {"503", Fault::httpStatus(503), false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(300ms);
    rig.connect();
    rig.fake.setSpotBalance("USDT", 1'000'000, 0);
    rig.fake.failNext("POST", "/api/v3/order", c.fault);
    auto o = rig.run(rig.client->createOrder("BTC/USDT", "limit", "buy", 0.01, 60000));
    ASSERT_FALSE(o.ok());
    EXPECT_TRUE(hasKind(o.error(), ErrorKind::OrderOutcomeUnknown)) << o.error().kind;
    // The failure text must hold the id that was really sent, because it is the only handle the
    // caller has for finding out whether the order stands.
    std::string id = rig.last("POST", "/api/v3/order").at("newClientOrderId");
    EXPECT_NE(o.error().message().find("outcome unknown"), std::string::npos) << o.error().message();
    EXPECT_NE(o.error().message().find(id), std::string::npos) << o.error().message();
    expectClean(o.error());
    auto held = rig.fake.orders(Api::Spot);
    // Exactly one order where the venue acted also shows that the client did not send the order
    // again by itself. A resend after an unknown outcome could double the position.
    EXPECT_EQ(held.size(), c.placed ? 1u : 0u);
    if (c.placed) {
      EXPECT_EQ(held[0].clientOrderId, id);
    }
  }
  // An order refused outright is a plain failure.
  Rig rig;
  rig.connect();
  // This Rig has no USDT credited, so the refusal comes from the venue's own balance check and not
  // from a queued fault.
  auto o = rig.run(rig.client->createOrder("BTC/USDT", "market", "buy", 1, std::nullopt));
  ASSERT_FALSE(o.ok());
  EXPECT_TRUE(hasKind(o.error(), ErrorKind::InsufficientFunds)) << o.error().kind;
}

// A placing request the venue acted on but answered with something that names no order: the
// order may stand, so it is neither a placed order (with no id to cancel it by) nor a refusal.
TEST(BinanceSpotOrders, APlacingAnswerThatNamesNoOrderIsOutcomeUnknown) {
  struct Case {
    const char* name;
    bool perp;
    Fault fault;
  };
  std::vector<Case> cases = {
      {"empty object", false, Fault::answeredWith(200, "{}")},
      {"a list", false, Fault::answeredWith(200, "[]")},
      {"null order id", false, Fault::answeredWith(200, R"({"orderId":null,"status":"NEW","symbol":"BTCUSDT"})")},
      {"html page", false, Fault::answeredWith(200, "<html><body>Bad gateway</body></html>", "text/html")},
      {"perp empty object", true, Fault::answeredWith(200, R"({"status":"NEW"})")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.connect();
    rig.fake.setSpotBalance("USDT", 1'000'000, 0);
    rig.fake.setFuturesAsset(Api::UsdM, "USDT", 1'000'000, 1'000'000);
    const char* path = c.perp ? "/fapi/v1/order" : "/api/v3/order";
    // Only the POST is made to fail, so the position-mode query that precedes a perpetual order
    // gets its ordinary answer.
    rig.fake.failNext("POST", path, c.fault);
    auto o = c.perp ? rig.run(rig.client->createPerpOrder("BTC/USDT:USDT", "market", "buy", 0.01, "usdm", {}))
                    : rig.run(rig.client->createOrder("BTC/USDT", "limit", "buy", 0.01, 60000));
    // The streamed text is evaluated only if the assertion fails, which is when `o` holds an
    // order, so reading its id here is valid.
    ASSERT_FALSE(o.ok()) << "placed as order id '" << o->id << "'";
    EXPECT_TRUE(hasKind(o.error(), ErrorKind::OrderOutcomeUnknown)) << o.error().kind;
    std::string id = rig.last("POST", path).at("newClientOrderId");
    EXPECT_NE(o.error().message().find(id), std::string::npos) << o.error().message();
    expectClean(o.error());
  }
  // A refusal the venue writes under HTTP 200 stays a refusal.
  Rig rig;
  rig.connect();
  rig.fake.failNext("POST", "/api/v3/order",
                    Fault::answeredWith(200, R"({"code":-2010,"msg":"Account has insufficient balance"})"));
  auto o = rig.run(rig.client->createOrder("BTC/USDT", "market", "buy", 0.01, std::nullopt));
  ASSERT_FALSE(o.ok());
  EXPECT_TRUE(hasKind(o.error(), ErrorKind::InsufficientFunds)) << o.error().kind;
}

// An account or order answer without its list says nothing about the account: reading it as an
// empty wallet, no positions or no open orders would misreport what the trader holds.
TEST(BinanceAccount, AnAnswerWithoutItsListFailsInsteadOfReadingAsEmpty) {
  // Each row carries its own call as a function because the operations return different types;
  // failureOf reduces them all to text.
  struct Case {
    const char* name;
    const char* path;
    const char* body;
    std::function<std::string(Rig&)> call;
  };
  // The bodies are valid JSON under HTTP 200 that lacks the expected list. The positions row is
  // the subtle one: it does contain an empty list, but inside an object where the answer itself
  // should be the list, and that must not pass as "no positions".
  const Case cases[] = {
      {"spot balances", "/api/v3/account", R"({"canTrade":true})",
       [](Rig& r) { return failureOf(r.run(r.client->fetchBalance())); }},
      {"perp balances", "/fapi/v2/account", "{}",
       [](Rig& r) { return failureOf(r.run(r.client->fetchPerpsBalances())); }},
      {"positions", "/fapi/v2/positionRisk", R"({"positions":[]})",
       [](Rig& r) { return failureOf(r.run(r.client->fetchPositions())); }},
      {"open orders", "/api/v3/openOrders", "{}",
       [](Rig& r) { return failureOf(r.run(r.client->fetchOpenOrders("BTC/USDT"))); }},
      {"order history", "/api/v3/allOrders", "null",
       [](Rig& r) { return failureOf(r.run(r.client->fetchOrderHistory("BTC/USDT", 10))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.connect();
    rig.fake.setSpotBalance("USDT", 100, 0);
    // Queued for one request only, so the second call in this loop reaches the fake's real data
    // and must succeed.
    rig.fake.failNext("GET", c.path, Fault::answeredWith(200, c.body));
    std::string failure = c.call(rig);
    EXPECT_NE(failure.find(std::string(c.path) + ": the answer has no"), std::string::npos) << failure;
    // The next answer is the venue's own again.
    EXPECT_EQ(c.call(rig), "ok");
  }
}

// The three orders are used up in turn: one is cancelled by id, the unknown id changes nothing,
// and cancelling all then finds the remaining two. The counts further down depend on this order of
// calls.
TEST(BinanceSpotOrders, CancelAnswersFalseOnRefusalAndCancelAllCountsByItsSuccessRules) {
  Rig rig;
  rig.connect();
  FakeExchange::Order open;
  open.symbol = "BTCUSDT";
  open.side = "BUY";
  open.type = "LIMIT";
  open.quantity = "0.01";
  open.price = "60000";
  rig.fake.addOpenOrder(open);
  rig.fake.addOpenOrder(open);
  rig.fake.addOpenOrder(open);
  auto orders = rig.run(rig.client->fetchOpenOrders("BTC/USDT"));
  ASSERT_TRUE(orders.ok());
  ASSERT_EQ(orders->size(), 3u);
  EXPECT_EQ((*orders)[0].price, 60000);
  EXPECT_EQ((*orders)[0].status, "open");

  // A refused cancel is an ordinary answer of false and not a failure, so `value()` can be read in
  // both cases.
  EXPECT_EQ(rig.run(rig.client->cancelOrder((*orders)[0].id, "BTC/USDT")).value(), true);
  EXPECT_EQ(rig.run(rig.client->cancelOrder("999999", "BTC/USDT")).value(), false);
  EXPECT_EQ(rig.run(rig.client->cancelAllOrders("BTC/USDT")).value(), 2);
  // Nothing left: the venue answers -2011, which counts 0.
  EXPECT_EQ(rig.run(rig.client->cancelAllOrders("BTC/USDT")).value(), 0);
  // The futures venue answers a status record, which counts 1.
  EXPECT_EQ(rig.run(rig.client->cancelAllPerpOrders("BTC/USDT:USDT", "usdm")).value(), 1);
  // Any other failure passes on.
  rig.fake.failNext("DELETE", "/api/v3/openOrders", Fault::httpStatus(503));
  EXPECT_NE(failureOf(rig.run(rig.client->cancelAllOrders("BTC/USDT"))), "ok");

  auto history = rig.run(rig.client->fetchOrderHistory("BTC/USDT", std::nullopt));
  ASSERT_TRUE(history.ok());
  EXPECT_EQ(history->size(), 3u);
  // Cancelled orders move to the history whichever way they were cancelled, singly or all
  // together.
  for (const auto& o : *history) EXPECT_EQ(o.status, "canceled");
  EXPECT_EQ(rig.run(rig.client->fetchOrderHistory("BTC/USDT", 2))->size(), 2u);
  // Open orders of every symbol at once are refused.
  EXPECT_NE(failureOf(rig.run(rig.client->fetchOpenOrders(std::nullopt))), "ok");
}

// ---- perpetual orders ----

TEST(BinancePerpOrders, PositionSideAndReduceOnlyFollowTheAccountsMode) {
  struct Case {
    const char* name;
    bool hedge;
    PerpOrderOptions options;
    std::optional<std::string> positionSide;  // sent
    std::optional<std::string> reduceOnly;    // sent
    bool accepted;
  };
  PerpOrderOptions reduce;
  reduce.reduceOnly = true;
  PerpOrderOptions longSide;
  longSide.positionSide = "long";
  PerpOrderOptions both;
  both.positionSide = "both";
  // Each order here is a buy. Plain or marked "both", it belongs to the LONG side in hedge mode;
  // reduce-only, it must name SHORT, the position a buy makes smaller, and drop the flag. The last
  // row shows that a side named by the caller is sent on even in one-way mode, and that the
  // venue's refusal (-4061) is passed back.
  std::vector<Case> cases = {
      {"one-way reduce-only", false, reduce, std::nullopt, "true", true},
      {"hedge reduce-only", true, reduce, "SHORT", std::nullopt, true},
      {"hedge plain", true, {}, "LONG", std::nullopt, true},
      {"hedge both", true, both, "LONG", std::nullopt, true},
      {"one-way with a side", false, longSide, "LONG", std::nullopt, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.connect();
    rig.fake.setHedgeMode(Api::UsdM, c.hedge);
    // A short of 1 gives the reduce-only buy of 0.5 something to reduce in one-way mode.
    if (!c.hedge) rig.fake.setPosition(Api::UsdM, "BTCUSDT", position("BOTH", -1));
    auto o = rig.run(rig.client->createPerpOrder("BTC/USDT:USDT", "market", "buy", 0.5, "usdm", c.options));
    // Read before the acceptance check, because the refused case must also show what was sent.
    auto sent = rig.last("POST", "/fapi/v1/order");
    EXPECT_EQ(sent.count("positionSide") ? std::optional(sent.at("positionSide")) : std::nullopt, c.positionSide);
    EXPECT_EQ(sent.count("reduceOnly") ? std::optional(sent.at("reduceOnly")) : std::nullopt, c.reduceOnly);
    EXPECT_EQ(sent.at("quantity"), "0.5");
    ASSERT_EQ(o.ok(), c.accepted) << failureOf(o);
    if (!o.ok()) {
      EXPECT_EQ(o.error().service_code, -4061);
      continue;
    }
    // Reports what the caller asked for, even in hedge mode, where the flag itself was not sent.
    EXPECT_EQ(o->reduceOnly, c.options.reduceOnly.value_or(false));
    EXPECT_EQ(o->contractType, "usdm");
    EXPECT_EQ(o->status, "closed");
    EXPECT_EQ(o->price, 67000);  // the fill price of a market order
  }
}

// In hedge mode the venue takes no reduce-only flag: the side named decides whether an order
// reduces a position or opens the other one.
TEST(BinancePerpOrders, AReduceOnlyOrderInHedgeModeReducesThePositionOfTheOtherSide) {
  struct Case {
    const char* side;
    const char* positionSide;  // sent
    double longAfter, shortAfter;
  };
  // Both sides start at 0.5. A reduce-only buy of 0.2 must bring the short to -0.3 and leave the
  // long alone; sent with LONG it would have raised the long to 0.7 instead. The sell is the
  // mirror image.
  for (const Case& c : {Case{"buy", "SHORT", 0.5, -0.3}, Case{"sell", "LONG", 0.3, -0.5}}) {
    SCOPED_TRACE(c.side);
    Rig rig;
    rig.connect();
    rig.fake.setHedgeMode(Api::UsdM, true);
    rig.fake.setPosition(Api::UsdM, "BTCUSDT", position("LONG", 0.5));
    rig.fake.setPosition(Api::UsdM, "BTCUSDT", position("SHORT", -0.5));
    PerpOrderOptions reduce;
    reduce.reduceOnly = true;
    auto o = rig.run(rig.client->createPerpOrder("BTC/USDT:USDT", "market", c.side, 0.2, "usdm", reduce));
    ASSERT_TRUE(o.ok()) << failureOf(o);
    EXPECT_EQ(o->reduceOnly, true);
    auto sent = rig.last("POST", "/fapi/v1/order");
    EXPECT_EQ(sent.at("positionSide"), c.positionSide);
    EXPECT_EQ(sent.count("reduceOnly"), 0u);
    // Keyed by side, so the check does not depend on the order in which the fake lists its
    // positions.
    std::map<std::string, double> held;
    for (const auto& p : rig.fake.positions(Api::UsdM, "BTCUSDT")) held[p.positionSide] = p.amount;
    EXPECT_DOUBLE_EQ(held["LONG"], c.longAfter);
    EXPECT_DOUBLE_EQ(held["SHORT"], c.shortAfter);
  }
}

TEST(BinancePerpOrders, StopLossAndTakeProfitFollowTheMainOrder) {
  Rig rig;
  rig.connect();
  PerpOrderOptions o;
  o.stopLoss = 60000;
  // Deliberately off the tick, to show below that the rounded 70000 is both sent and reported
  // back.
  o.takeProfit = 70000.04;
  auto order = rig.run(rig.client->createPerpOrder("BTC/USDT:USDT", "market", "buy", 0.25, "usdm", o));
  ASSERT_TRUE(order.ok()) << order.error().message();
  auto sent = rig.fake.requestsTo("POST", "/fapi/v1/order");
  // The order of these requests is fixed: main order, stop-loss, take-profit. The indexes used
  // below rely on it. Both protections take the opposite side of the main order and its full
  // quantity.
  ASSERT_EQ(sent.size(), 3u);
  auto sl = FakeExchange::paramsOf(sent[1]), tp = FakeExchange::paramsOf(sent[2]);
  EXPECT_EQ(sl.at("type"), "STOP_MARKET");
  EXPECT_EQ(sl.at("side"), "SELL");
  EXPECT_EQ(sl.at("quantity"), "0.25");
  EXPECT_EQ(sl.at("stopPrice"), "60000");
  EXPECT_EQ(sl.at("reduceOnly"), "true");
  EXPECT_EQ(tp.at("type"), "TAKE_PROFIT_MARKET");
  EXPECT_EQ(tp.at("stopPrice"), "70000");
  EXPECT_EQ(tp.at("reduceOnly"), "true");
  ASSERT_TRUE(order->stopLossOrder && order->takeProfitOrder);
  EXPECT_EQ(order->stopLossOrder->type, "stop_loss");
  EXPECT_EQ(order->stopLossOrder->orderType, "market");
  EXPECT_EQ(order->stopLossOrder->side, "sell");
  EXPECT_EQ(order->takeProfitOrder->triggerPrice, 70000);  // as placed, at the tick
  EXPECT_FALSE(order->stopLossError || order->takeProfitError);

  // Limit protections in hedge mode carry the position side and no reduce-only; a trigger price
  // of 0 places nothing.
  Rig hedged;
  hedged.connect();
  hedged.fake.setHedgeMode(Api::UsdM, true);
  PerpOrderOptions h;
  h.stopLoss = 0;
  // The second value is the limit price. Its presence turns the protection from TAKE_PROFIT_MARKET
  // into TAKE_PROFIT and is sent as `price`.
  h.takeProfitConfig = TriggerConfig{3000, 2990};
  // The options are given by position, so this call depends on the order in which PerpOrderOptions
  // declares its fields.
  order = hedged.run(hedged.client->createPerpOrder(
      "ETH/USDT:USDT", "limit", "sell", 1, "usdm",
      PerpOrderOptions{3400, std::nullopt, std::nullopt, 0, std::nullopt, std::nullopt, h.takeProfitConfig}));
  ASSERT_TRUE(order.ok()) << order.error().message();
  sent = hedged.fake.requestsTo("POST", "/fapi/v1/order");
  // The main order and the take-profit only; the stop-loss trigger of 0 produced no request.
  ASSERT_EQ(sent.size(), 2u);
  tp = FakeExchange::paramsOf(sent[1]);
  EXPECT_EQ(tp.at("type"), "TAKE_PROFIT");
  EXPECT_EQ(tp.at("side"), "BUY");
  EXPECT_EQ(tp.at("positionSide"), "SHORT");
  EXPECT_EQ(tp.at("price"), "2990");
  EXPECT_EQ(tp.count("reduceOnly"), 0u);
  EXPECT_FALSE(order->stopLossOrder);
  ASSERT_TRUE(order->takeProfitOrder);
  EXPECT_EQ(order->takeProfitOrder->orderType, "limit");
  EXPECT_EQ(order->takeProfitOrder->positionSide, "SHORT");
}

TEST(BinancePerpOrders, AFailedProtectionLeavesTheMainOrderInTheAnswer) {
  Rig rig;
  rig.connect();
  // The last two arguments mean one fault after letting one request through. The main order
  // passes, the stop-loss is refused, and the take-profit meets no fault any more.
  rig.fake.failNext("POST", "/fapi/v1/order", Fault::venueError(-2021, "Order would immediately trigger."), 1, 1);
  PerpOrderOptions o;
  o.stopLoss = 68000;
  o.takeProfit = 70000;
  auto order = rig.run(rig.client->createPerpOrder("BTC/USDT:USDT", "market", "buy", 0.1, "usdm", o));
  ASSERT_TRUE(order.ok()) << order.error().message();
  EXPECT_FALSE(order->id.empty());
  EXPECT_EQ(order->status, "closed");
  EXPECT_FALSE(order->stopLossOrder);
  ASSERT_TRUE(order->stopLossError);
  // The text starts with the error's kind, because the failure travels as a plain string inside a
  // successful order and would otherwise lose it.
  EXPECT_EQ(*order->stopLossError,
            "InvalidOrder: binance POST /fapi/v1/order: HTTP 400, code -2021: Order would immediately trigger.");
  ASSERT_TRUE(order->takeProfitOrder);  // the other protection is still placed
  EXPECT_EQ(rig.fake.orders(Api::UsdM).size(), 2u);
}

TEST(BinancePerpOrders, ClosingAndProtectingFindThePositionBySide) {
  {
    Rig rig;
    rig.connect();
    rig.fake.setHedgeMode(Api::UsdM, true);
    rig.fake.setPosition(Api::UsdM, "BTCUSDT", position("LONG", 0.5));
    rig.fake.setPosition(Api::UsdM, "BTCUSDT", position("SHORT", -0.2));
    // Closing derives everything from the position found: the opposite side, its whole size of 0.2
    // and, in hedge mode, its position side. Unlike createPerpOrder with reduce-only asked for,
    // the answer here says reduceOnly false, matching the flag that was not sent.
    auto o = rig.run(rig.client->closePosition("BTC/USDT:USDT", "usdm", "short"));
    ASSERT_TRUE(o.ok()) << o.error().message();
    auto sent = rig.last("POST", "/fapi/v1/order");
    EXPECT_EQ(sent.at("side"), "BUY");
    EXPECT_EQ(sent.at("quantity"), "0.2");
    EXPECT_EQ(sent.at("positionSide"), "SHORT");
    EXPECT_EQ(sent.count("reduceOnly"), 0u);
    EXPECT_EQ(o->reduceOnly, false);
    EXPECT_EQ(o->type, "market");
    // Index 1 is the short, seeded second. Its record stays in the list with amount 0, so the
    // client has to treat a zero amount as no position; the second close below depends on that.
    EXPECT_EQ(rig.fake.positions(Api::UsdM, "BTCUSDT")[1].amount, 0);

    auto again = rig.run(rig.client->closePosition("BTC/USDT:USDT", "usdm", "short"));
    EXPECT_EQ(failureOf(again), "No open position for BTC/USDT:USDT");
    // Without a side: the first open one.
    auto tp = rig.run(rig.client->setTakeProfit("BTC/USDT:USDT", 70000, "usdm", {}));
    ASSERT_TRUE(tp.ok()) << tp.error().message();
    EXPECT_EQ(tp->positionSide, "LONG");
    EXPECT_EQ(tp->side, "sell");
    // No amount was given, so the whole position is protected.
    EXPECT_EQ(tp->amount, 0.5);
  }
  {
    Rig rig;
    rig.connect();
    // A one-way position has no side of its own: the negative amount makes it a short. Asking for
    // "short" must find it through the sign, and asking for "long" must find nothing even though
    // the symbol has an open position.
    rig.fake.setPosition(Api::UsdM, "BTCUSDT", position("BOTH", -0.3));
    ProtectiveOrderOptions o;
    o.positionSide = "short";
    o.amount = 0.1;
    auto sl = rig.run(rig.client->setStopLoss("BTC/USDT:USDT", 65000, "usdm", o));
    ASSERT_TRUE(sl.ok()) << sl.error().message();
    auto sent = rig.last("POST", "/fapi/v1/order");
    EXPECT_EQ(sent.count("positionSide"), 0u);
    EXPECT_EQ(sent.at("reduceOnly"), "true");
    EXPECT_EQ(sent.at("type"), "STOP_MARKET");
    EXPECT_EQ(sent.at("side"), "BUY");
    EXPECT_EQ(sent.at("quantity"), "0.1");
    EXPECT_FALSE(sl->positionSide);

    o.positionSide = "long";
    EXPECT_EQ(failureOf(rig.run(rig.client->setStopLoss("BTC/USDT:USDT", 65000, "usdm", o))),
              "No open position for BTC/USDT:USDT");
    // Taken before the two bad amounts, so that the comparison afterwards shows both were refused
    // without an order being sent. The limit is the position's size: 2 is more than 0.3, and 0 is
    // refused as well.
    size_t placed = rig.count("POST", "/fapi/v1/order");
    ProtectiveOrderOptions big;
    big.amount = 2;
    EXPECT_EQ(failureOf(rig.run(rig.client->setTakeProfit("BTC/USDT:USDT", 50000, "usdm", big))),
              "Take-profit amount (2) exceeds open position size (0.3)");
    big.amount = 0;
    EXPECT_EQ(failureOf(rig.run(rig.client->setStopLoss("BTC/USDT:USDT", 50000, "usdm", big))),
              "Stop-loss amount must be greater than 0");
    EXPECT_EQ(rig.count("POST", "/fapi/v1/order"), placed);

    // Closes the full 0.3 in one-way mode. Here the reduce-only flag is sent and reported, in
    // contrast to the hedge-mode close above.
    auto close = rig.run(rig.client->closePosition("BTC/USDT:USDT", "usdm", std::nullopt));
    ASSERT_TRUE(close.ok());
    EXPECT_EQ(rig.last("POST", "/fapi/v1/order").at("reduceOnly"), "true");
    EXPECT_EQ(close->reduceOnly, true);
    EXPECT_EQ(close->side, "buy");
  }
}

TEST(BinancePerpOrders, OpenOrdersAndHistoryCarryReduceOnlyAndContractType) {
  Rig rig;
  rig.connect();
  FakeExchange::Order o;
  o.api = Api::CoinM;
  o.symbol = "BTCUSD_PERP";
  o.side = "SELL";
  o.type = "STOP_MARKET";
  o.quantity = "2";
  o.stopPrice = "60000";
  o.reduceOnly = true;
  o.positionSide = "BOTH";
  // No price is set on this order, only a trigger. The client must report the price as 0 and not
  // put the trigger price in its place.
  rig.fake.addOpenOrder(o);
  auto open = rig.run(rig.client->fetchPerpOpenOrders("coinm", "BTC/USD:BTC"));
  ASSERT_TRUE(open.ok()) << open.error().message();
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ((*open)[0].reduceOnly, true);
  EXPECT_EQ((*open)[0].contractType, "coinm");
  EXPECT_EQ((*open)[0].type, "stop_market");
  EXPECT_EQ((*open)[0].amount, 2);
  EXPECT_EQ((*open)[0].price, 0);
  // Cancelling moves the order from the open list into the history, which is what the lookup after
  // it relies on.
  EXPECT_EQ(rig.run(rig.client->cancelPerpOrder((*open)[0].id, "BTC/USD:BTC", "coinm")).value(), true);
  auto history = rig.run(rig.client->fetchPerpOrderHistory("coinm", "BTC/USD:BTC", std::nullopt));
  ASSERT_TRUE(history.ok());
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0].status, "canceled");
}

// ---- account settings ----

TEST(BinanceSettings, LeverageFailuresAreFailuresNeverAnInventedSetting) {
  Rig rig;
  rig.connect();
  auto set = rig.run(rig.client->setLeverage("BTC/USDT:USDT", 10, "usdm"));
  ASSERT_TRUE(set.ok()) << set.error().message();
  EXPECT_EQ(set->symbol, "BTC/USDT:USDT");
  EXPECT_EQ(set->leverage, 10);
  EXPECT_EQ(set->maxLeverage, 125);
  EXPECT_EQ(set->marginType, "cross");
  EXPECT_EQ(rig.fake.leverageOf(Api::UsdM, "BTCUSDT"), 10);

  // The count stays the same for leverage 200, so the range check happens in the client, before
  // any request.
  size_t sent = rig.count("POST", "/fapi/v1/leverage");
  auto tooHigh = rig.run(rig.client->setLeverage("BTC/USDT:USDT", 200, "usdm"));
  ASSERT_FALSE(tooHigh.ok());
  EXPECT_TRUE(hasKind(tooHigh.error(), ErrorKind::BadRequest));
  EXPECT_EQ(rig.count("POST", "/fapi/v1/leverage"), sent);
  // This time the value is in range and the venue itself refuses. The fake must still hold the
  // earlier 10, and the caller must see a failure instead of a LeverageInfo that claims 50.
  rig.fake.failNext("POST", "/fapi/v1/leverage", Fault::venueError(-4028, "Leverage 50 is not valid"));
  EXPECT_EQ(failureOf(rig.run(rig.client->setLeverage("BTC/USDT:USDT", 50, "usdm"))),
            "binance POST /fapi/v1/leverage: HTTP 400, code -4028: Leverage 50 is not valid");
  EXPECT_EQ(rig.fake.leverageOf(Api::UsdM, "BTCUSDT"), 10);

  auto got = rig.run(rig.client->getLeverage("BTC/USDT:USDT", "usdm"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->leverage, 10);
  EXPECT_EQ(got->marginType, "cross");
  // Leverage is read from the positions answer, so an unreadable one must fail; a default value
  // would look like a real setting.
  rig.fake.failNext("GET", "/fapi/v2/positionRisk", Fault::httpStatus(503));
  EXPECT_NE(failureOf(rig.run(rig.client->getLeverage("BTC/USDT:USDT", "usdm"))), "ok");
  EXPECT_TRUE(rig.run(rig.client->setLeverage("BTC/USD:BTC", 3, "coinm")).ok());
  EXPECT_EQ(rig.fake.leverageOf(Api::CoinM, "BTCUSD_PERP"), 3);
}

// The venue reports "already set" as an error, and the client turns exactly that into success.
// Other refusals have to get through, as the last part of this test shows for an open position.
TEST(BinanceSettings, MarginAndPositionModeCountNoChangeNeededAsSuccess) {
  Rig rig;
  rig.connect();
  EXPECT_TRUE(rig.run(rig.client->setMarginType("BTC/USDT:USDT", "isolated", "usdm")).ok());
  EXPECT_EQ(rig.fake.marginTypeOf(Api::UsdM, "BTCUSDT"), "ISOLATED");
  EXPECT_TRUE(rig.run(rig.client->setMarginType("BTC/USDT:USDT", "isolated", "usdm")).ok());  // -4046
  EXPECT_TRUE(rig.run(rig.client->setMarginType("BTC/USDT:USDT", "cross", "usdm")).ok());
  // The words differ on the two sides: callers say "cross", the venue is sent "CROSSED".
  EXPECT_EQ(rig.last("POST", "/fapi/v1/marginType").at("marginType"), "CROSSED");

  EXPECT_EQ(rig.run(rig.client->fetchPositionMode("BTC/USDT:USDT", "usdm")).value(), "oneway");
  EXPECT_EQ(rig.run(rig.client->setPositionMode("BTC/USDT:USDT", "hedge", "usdm")).value(), "hedge");
  // The mode belongs to one futures account, so switching USD-M leaves COIN-M in one-way mode.
  EXPECT_TRUE(rig.fake.hedgeMode(Api::UsdM));
  EXPECT_FALSE(rig.fake.hedgeMode(Api::CoinM));
  EXPECT_EQ(rig.run(rig.client->setPositionMode("BTC/USDT:USDT", "hedge", "usdm")).value(), "hedge");  // -4059

  // The open position is in another symbol than the one named in the call. The change is still
  // refused, because the mode covers the whole account and not one market.
  rig.fake.setPosition(Api::UsdM, "ETHUSDT", position("LONG", 1));
  auto refused = rig.run(rig.client->setPositionMode("BTC/USDT:USDT", "oneway", "usdm"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().service_code, -4068);
  rig.fake.failNext("GET", "/fapi/v1/positionSide/dual", Fault::httpStatus(503));
  EXPECT_NE(failureOf(rig.run(rig.client->fetchPositionMode("BTC/USDT:USDT", "usdm"))), "ok");
}

}  // namespace
}  // namespace exchange
