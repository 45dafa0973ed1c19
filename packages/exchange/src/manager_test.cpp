/*
 * Runs the manager against two scripted clients and a fake clock, so that connects, retries, waits
 * and failures can be counted without a network. Fixture puts client a, "binance", first and
 * therefore active, and client b, "jupiter", second with no optional operations. A test sets
 * errors or answers on the clients, drives the manager's coroutine to its end with must_finish,
 * then reads the counters. Two tests do without the fixture: the one on key handling builds the
 * real clients, and the last one calls the trending service directly.
 */
#include "exchange/manager.hpp"

#include <deque>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "exchange/errors.hpp"
#include "support/fake_clock.hpp"
#include "support/http_async.hpp"

namespace exchange {
namespace {

using namespace std::chrono_literals;

// A client whose answers the test scripts; it records what the manager asked of it. The manager is
// the unit under test here, so a stand-in client is what isolates it.
class ScriptedClient : public ExchangeClient {
 public:
  // With no set given the client offers nothing, which is how a test reaches the empty answers and
  // the "does not support" messages.
  ScriptedClient(std::string name, std::set<Operation> offered = {}) : name_(std::move(name)), offered_(offered) {}

  const std::string& name() const override { return name_; }
  bool offers(Operation op) const override { return offered_.count(op) > 0; }

  boost::asio::awaitable<base::Status> connect() override {
    // Counted before the error check, so connects includes failed attempts. connectError stays in
    // force until a test resets it.
    ++connects;
    if (connectError) co_return base::fail(*connectError);
    connected = true;
    co_return base::Status();
  }
  boost::asio::awaitable<void> disconnect() override {
    ++disconnects;
    connected = false;
    // The co_return is what makes this body a coroutine, as it awaits nothing.
    co_return;
  }
  bool isConnected() const override { return connected; }
  Task<Ticker> fetchTicker(std::string symbol) override {
    // The one scripted call that checks the connection; the forwarder test relies on it to see
    // that the manager didn't connect by itself.
    if (!connected) co_return base::fail("Not connected");
    co_return Ticker{symbol, 10, 9, 11, 1, 2, 3};
  }
  Task<std::vector<Candle>> fetchChart(std::string, std::string, int limit, std::optional<std::string>) override {
    chartLimit = limit;
    co_return std::vector<Candle>{};
  }
  Task<std::vector<ExchangeBalance>> fetchBalance() override {
    ++balanceCalls;
    // Each queued error answers one call, in order. Once the queue is empty, the scripted balances
    // are returned.
    if (!balanceErrors.empty()) {
      auto e = balanceErrors.front();
      balanceErrors.pop_front();
      co_return base::fail(e);
    }
    co_return balances;
  }
  Task<ExchangeOrder> createOrder(std::string, std::string, std::string, double, std::optional<double>) override {
    co_return base::fail("not scripted");
  }
  Task<bool> cancelOrder(std::string, std::string) override { co_return false; }
  Task<std::vector<MarketTicker>> fetchMarketTickers() override { co_return marketTickers; }
  Task<std::vector<ExchangePosition>> fetchPositions() override {
    ExchangePosition p;
    p.symbol = "BTC/USDT:USDT";
    co_return std::vector<ExchangePosition>{p};
  }

  std::string name_;
  std::set<Operation> offered_;
  bool connected = false;
  std::optional<base::Error> connectError;
  int connects = 0;
  int disconnects = 0;
  int balanceCalls = 0;
  std::optional<int> chartLimit;
  std::deque<base::Error> balanceErrors;
  std::vector<ExchangeBalance> balances{{"BTC", 1, 0, 1}};
  std::vector<MarketTicker> marketTickers;
};

using support::must_finish;

struct Fixture {
  std::shared_ptr<ScriptedClient> a = std::make_shared<ScriptedClient>(
      "binance", std::set<Operation>{Operation::FetchMarketTickers, Operation::FetchPositions});
  std::shared_ptr<ScriptedClient> b = std::make_shared<ScriptedClient>("jupiter");
  // Declared before manager and so destroyed after it, which keeps the fake clock alive for as
  // long as the manager may use it.
  support::FakeClock clock;
  std::optional<std::string> partial;
  std::shared_ptr<ExchangeManager> manager;

  Fixture() {
    ManagerOptions o;
    o.clock = clock.clock();
    // Reads partial when the manager asks, so a test can set it after construction. The lambda
    // captures this, so a Fixture must stay where it was built.
    o.env = [this](const char* name) {
      return std::string(name) == "TAVIK_ALLOW_PARTIAL_BALANCES" ? partial : std::nullopt;
    };
    // The null trending service makes the manager create its own.
    manager = std::make_shared<ExchangeManager>(std::vector<ExchangeClientPtr>{a, b}, nullptr, o);
  }
};

TEST(ExchangeManager, RegistersJupiterOnlyWithANonBlankKey) {
  struct Case {
    const char* apiKey;
    const char* walletKey;
    std::vector<std::string> names;
  };
  // Two spaces or a tab count as no key, while " w " still has a character left after trimming.
  // Either key alone is enough to register Jupiter.
  std::vector<Case> cases = {{"", "", {"binance"}},
                             {"  ", "\t", {"binance"}},
                             {"k", "", {"binance", "jupiter"}},
                             {"", " w ", {"binance", "jupiter"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.apiKey) + "|" + c.walletKey);
    // The wallet key comes before the API key here, the reverse of their order in Case.
    SolanaConfig solana{"http://127.0.0.1:1", c.walletKey, c.apiKey, "http://127.0.0.1:1", "http://127.0.0.1:1"};
    auto m = std::make_shared<ExchangeManager>(BinanceConfig{}, solana);
    EXPECT_EQ(m->listExchanges(), c.names);
    EXPECT_EQ(m->getActiveExchangeName(), "binance");
    auto st = must_finish(m->setActiveExchange("jupiter"));
    if (c.names.size() == 1) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), "Exchange jupiter not supported");
    }
    // Expected in all four cases. Where Jupiter is absent the name is refused; where it is
    // registered, the connect has to fail against these endpoints, and a failed connect leaves the
    // active name alone.
    EXPECT_EQ(m->getActiveExchangeName(), "binance");
  }
}

TEST(ExchangeManager, SwitchingConnectsFirstAndAFailedConnectKeepsThePreviousExchange) {
  Fixture s;
  s.b->connectError = base::Error("Unable to verify connection.");
  auto st = must_finish(s.manager->setActiveExchange("jupiter"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "Unable to verify connection.");
  EXPECT_EQ(s.manager->getActiveExchangeName(), "binance");

  // Clearing the error lets the same client connect on the second try, which shows that an earlier
  // failure doesn't bar it from being chosen.
  s.b->connectError.reset();
  ASSERT_TRUE(must_finish(s.manager->setActiveExchange("jupiter")).ok());
  EXPECT_EQ(s.manager->getActiveExchangeName(), "jupiter");
  // One failed connect and one that succeeded.
  EXPECT_EQ(s.b->connects, 2);
  // Names are compared exactly.
  EXPECT_FALSE(must_finish(s.manager->setActiveExchange("Binance")).ok());
  EXPECT_EQ(s.manager->getActiveExchangeName(), "jupiter");
}

TEST(ExchangeManager, AClientLackingAnOperationGetsTheEmptyAnswerOrTheOperationsMessage) {
  Fixture s;
  // Marked as connected up front, so the switch below has nothing to connect.
  s.b->connected = true;
  ASSERT_TRUE(must_finish(s.manager->setActiveExchange("jupiter")).ok());
  auto& m = *s.manager;

  auto positions = must_finish(m.getPositions());
  ASSERT_TRUE(positions.ok());
  EXPECT_TRUE(positions->empty());
  auto perps = must_finish(m.getPerpsBalances());
  ASSERT_TRUE(perps.ok());
  EXPECT_EQ(perps->usdmTotalUsd, 0);
  EXPECT_TRUE(perps->coinmTotals.empty());

  // Generic because the results hold different types and setMarginType gives a Status. An
  // unexpected success turns into "ok" and fails the comparison.
  auto message = [](const auto& r) { return r.ok() ? std::string("ok") : r.error().message(); };
  struct Case {
    std::string got;
    const char* want;
  };
  // The calls all run while this list is built, with b active and offering nothing. The rows for
  // gainers and volume expect the market ticker message because both rankings fail through
  // getMarketTickers.
  std::vector<Case> cases = {
      {message(must_finish(m.getMarketTickers())), "market tickers"},
      {message(must_finish(m.getTopGainers())), "market tickers"},
      {message(must_finish(m.getHighestVolume(3))), "market tickers"},
      {message(must_finish(m.createPerpOrder("BTC/USDT:USDT", "market", "buy", 1, "usdm", {}))), "perpetual trading"},
      {message(must_finish(m.cancelPerpOrder("1", "BTC/USDT:USDT", "usdm"))), "perpetual trading"},
      {message(must_finish(m.setLeverage("BTC/USDT:USDT", 5, "usdm"))), "leverage settings"},
      {message(must_finish(m.getLeverage("BTC/USDT:USDT", "usdm"))), "leverage info"},
      {message(must_finish(m.setMarginType("BTC/USDT:USDT", "cross", "usdm"))), "margin type settings"},
      {message(must_finish(m.closePosition("BTC/USDT:USDT", "usdm", std::nullopt))), "position closing"},
      {message(must_finish(m.getFundingRate("BTC/USDT:USDT", "usdm"))), "funding rate"},
      {message(must_finish(m.getPerpTicker("BTC/USDT:USDT", "usdm"))), "perpetual ticker"},
      {message(must_finish(m.listPerpMarkets("usdm"))), "perpetual markets"},
      {message(must_finish(m.getPositionMode("BTC/USDT:USDT", "usdm"))), "position mode"},
      {message(must_finish(m.setPositionMode("BTC/USDT:USDT", "hedge", "usdm"))), "set position mode"},
      {message(must_finish(m.setStopLoss("BTC/USDT:USDT", 1, "usdm", {}))), "stop-loss orders"},
      {message(must_finish(m.setTakeProfit("BTC/USDT:USDT", 1, "usdm", {}))), "take-profit orders"},
      {message(must_finish(m.listSpotMarkets(std::nullopt))), "spot market listing"},
      {message(must_finish(m.getOpenOrders("BTC/USDT"))), "open orders"},
      {message(must_finish(m.getOrderHistory("BTC/USDT", std::nullopt))), "order history"},
      {message(must_finish(m.getPerpOpenOrders("usdm", std::nullopt))), "perp open orders"},
      {message(must_finish(m.getPerpOrderHistory("usdm", "BTC/USDT:USDT", 5))), "perp order history"},
      {message(must_finish(m.cancelAllOrders("BTC/USDT"))), "bulk order cancellation"},
      {message(must_finish(m.cancelAllPerpOrders("BTC/USDT:USDT", "usdm"))), "perp bulk order cancellation"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, std::string("Active exchange does not support ") + c.want);
}

TEST(ExchangeManager, ForwardersPassCallsThroughWithoutConnecting) {
  Fixture s;
  auto t = must_finish(s.manager->getTicker("BTC/USDT"));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(), "Not connected");
  // Zero connects shows that the error came from the client itself and not from a connect the
  // manager tried.
  EXPECT_EQ(s.a->connects, 0);

  ASSERT_TRUE(must_finish(s.manager->getChart("BTC/USDT", "1h")).ok());
  // 50 is the default argument in getChart's declaration. The call succeeds without a connection
  // because the scripted fetchChart doesn't check for one.
  EXPECT_EQ(s.a->chartLimit, 50);
  auto positions = must_finish(s.manager->getPositions());
  ASSERT_TRUE(positions.ok());
  EXPECT_EQ(positions->size(), 1u);
}

TEST(ExchangeManager, BalancesRetryATimeOutOnceAndHonourThePartialSwitch) {
  for (bool allowPartial : {false, true}) {
    SCOPED_TRACE(allowPartial);
    Fixture s;
    if (allowPartial) s.partial = "1";
    // Two errors use up both attempts. With only one queued, the retry would succeed and nothing
    // would be left to report.
    s.b->balanceErrors = {makeError(ErrorKind::RequestTimeout, "request timed out"),
                          makeError(ErrorKind::RequestTimeout, "request timed out")};
    auto r = must_finish(s.manager->getAllBalances());
    EXPECT_EQ(s.b->balanceCalls, 2);
    // One wait between two attempts, 400 ms * 1, and none after the last.
    EXPECT_EQ(s.clock.sleeps(), (std::vector<std::chrono::milliseconds>{400ms}));
    EXPECT_EQ(s.a->connects, 1);
    if (allowPartial) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      // Only the exchange that answered is in the list; the failed one is left out and gets no
      // empty entry.
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ((*r)[0].first, "binance");
    } else {
      ASSERT_FALSE(r.ok());
      // The text nests exchange name, error kind and message, as reasonOf and the notes build it.
      EXPECT_EQ(r.error().message(), "balances failed for: jupiter: RequestTimeout: request timed out");
    }
  }
}

TEST(ExchangeManager, BalanceFailuresThatAreNotTransientAreNotRetried) {
  Fixture s;
  s.partial = "0";  // only exactly "1" allows partial results
  s.b->balanceErrors = {makeError(ErrorKind::AuthenticationError, "binance GET /api/v3/account: HTTP 401, code -2015")};
  // This client fails before its balances are asked for, so its note carries the connect error. A
  // plain base::Error shows up with the kind "Error".
  s.a->connectError = base::Error("Binance clients failed to initialize after retries");
  auto r = must_finish(s.manager->getAllBalances());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "balances failed for all exchanges: binance: Error: Binance clients failed to initialize after retries | "
            "jupiter: AuthenticationError: binance GET /api/v3/account: HTTP 401, code -2015");
  // Neither the kind nor the message holds one of the retry words, so a single call is made and
  // the clock records no wait.
  EXPECT_EQ(s.b->balanceCalls, 1);
  EXPECT_TRUE(s.clock.sleeps().empty());
}

TEST(ExchangeManager, AllBalancesComeInRegistryOrder) {
  Fixture s;
  // A currency other than the default BTC shows that each list stayed with its own exchange.
  s.b->balances = {{"SOL", 2, 0, 2}};
  auto r = must_finish(s.manager->getAllBalances());
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].first, "binance");
  EXPECT_EQ((*r)[1].first, "jupiter");
  EXPECT_EQ((*r)[1].second.at(0).currency, "SOL");
}

TEST(ExchangeManager, HealthConnectsEachClientAndReportsInRegistryOrder) {
  Fixture s;
  s.a->connectError = base::Error("down");
  auto h = must_finish(s.manager->getHealth());
  // The failure of a is reported as false, and b is still tried after it.
  EXPECT_EQ(h, (HealthReport{{"binance", false}, {"jupiter", true}}));
  EXPECT_EQ(s.b->connects, 1);
  h = must_finish(s.manager->getHealth());  // connected clients are not connected again
  EXPECT_EQ(s.b->connects, 1);
}

TEST(ExchangeManager, WarmupConnectsEveryClientAndCloseDisconnectsTheConnectedOnes) {
  Fixture s;
  s.a->connectError = base::Error("down");
  // Client a fails to connect, yet the warmup finishes normally and b is connected.
  must_finish(s.manager->warmupAll());
  EXPECT_EQ(s.a->connects, 1);
  EXPECT_EQ(s.b->connects, 1);
  must_finish(s.manager->closeAll());
  // Client a was never connected, so closeAll passes over it.
  EXPECT_EQ(s.a->disconnects, 0);
  EXPECT_EQ(s.b->disconnects, 1);
}

TEST(TrendingService, RanksSpotUsdtMarketsAboveTheVolumeFloorWithStableTies) {
  // AAA lies exactly on the floor of 1'000'000 and passes, while BBB falls just short. The symbol
  // with ":USDT" and the pair quoted in BTC have the largest changes and volumes, so they would
  // lead the gainers and the volume ranking if they weren't filtered out.
  std::vector<MarketTicker> tickers = {
      {"AAA/USDT", 1, 5, 0, 1'000'000}, {"BBB/USDT", 1, 9, 0, 999'999.99}, {"CCC/USDT", 1, 5, 0, 2'000'000},
      {"BTC/USDT:USDT", 1, 50, 0, 9e9}, {"ETH/BTC", 1, 40, 0, 9e9},        {"DDD/USDT", 1, -7, 0, 3'000'000},
  };
  TrendingService t;
  auto names = [](const std::vector<TrendingToken>& v) {
    std::vector<std::string> out;
    for (const auto& x : v) out.push_back(x.symbol);
    return out;
  };
  // AAA and CCC tie at 5 and keep their input order, although CCC has twice the volume. DDD at -7
  // still appears, since gainers are sorted by change and not filtered by its sign.
  EXPECT_EQ(names(t.getTopGainers(tickers)), (std::vector<std::string>{"AAA/USDT", "CCC/USDT", "DDD/USDT"}));
  // The limit of 2 cuts off CCC, which ties with AAA but comes later in the input.
  EXPECT_EQ(names(t.getTopLosers(tickers, 2)), (std::vector<std::string>{"DDD/USDT", "AAA/USDT"}));
  // BBB is back here, because the floor doesn't apply to the volume ranking.
  EXPECT_EQ(names(t.getHighestVolume(tickers)),
            (std::vector<std::string>{"DDD/USDT", "CCC/USDT", "AAA/USDT", "BBB/USDT"}));
  auto top = t.getTopGainers(tickers, 1);
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].volume24h, 1'000'000);
  EXPECT_EQ(top[0].source, "exchange");
}

}  // namespace
}  // namespace exchange
