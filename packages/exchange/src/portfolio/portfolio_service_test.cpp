/*
 * Runs the portfolio service through real clients, manager and price service against local fakes,
 * and checks the rows, totals and requests that come out. A test first sets balances, positions
 * and tickers on the fakes, then drives a portfolio coroutine on the rig's loop. Expected tables
 * are written as JSON, so that a whole portfolio is compared at once. The perpetual tests also
 * need the active exchange connected first, which the spot tests do not.
 */
#include "exchange/portfolio/portfolio_service.hpp"

#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "exchange/binance/binance_client.hpp"
#include "exchange/solana/jupiter_client.hpp"
#include "exchange/solana/tokens.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_exchange.hpp"
#include "support/fake_jupiter.hpp"
#include "support/fake_solana_rpc.hpp"
#include "support/http_async.hpp"

namespace exchange {
namespace {

using namespace std::chrono_literals;
using support::FakeExchange;
using Api = FakeExchange::Api;

// RFC 8032 test 1, and its public key.
constexpr const char* kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* kWallet = "FVen3X669xLzsi6N2V91DoiyzHzg1uAgqiT8jZ9nS96Z";
constexpr const char* kUsdcMint = "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v";
constexpr const char* kListedMint = "7GCihgDB8fe6KNjn2MYtkzZcRjQy3t9GHdC8uHYmW2hr";
// Left out of the token list below, so its row is named by the mint's first six characters,
// "9xQeWv".
constexpr const char* kUnlistedMint = "9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin";

// The real exchange and aggregator clients under the real manager and services, against the
// fakes, on one fake clock.
struct Rig {
  // Declared first and so destroyed last, after the clients and services that run on it.
  support::TestLoop loop;
  FakeExchange fake;
  support::FakeJupiter jupiter;
  support::FakeSolanaRpc rpc;
  support::FakeClock clock;
  // Must stay declared above the manager and the price service: both are given its address, and
  // members are destroyed in reverse order.
  solana::TokenCaches caches;
  std::optional<std::string> partial;
  std::shared_ptr<ExchangeManager> manager;
  std::shared_ptr<PriceService> prices;
  std::shared_ptr<PortfolioService> portfolio;

  // Without Jupiter, Binance is the only client, which is enough for tests of the active exchange.
  // With it, Binance is still registered first, so its rows come first. The environment callback
  // captures `this`, so a Rig must stay where it was built.
  explicit Rig(bool withJupiter = true) {
    fake.setClock(clock.reader());
    BinanceClientOptions b;
    b.config.apiKey = "test-key";
    b.config.secret = "test-secret";
    b.config.spotBaseUrl = b.config.usdmBaseUrl = b.config.coinmBaseUrl = fake.url();
    b.clock = clock.clock();
    b.requestTimeout = 5s;
    std::vector<ExchangeClientPtr> clients{std::make_shared<BinanceClient>(b)};
    if (withJupiter) {
      solana::JupiterClientOptions j;
      j.endpoints.baseUrl = jupiter.url();
      j.endpoints.tokensBaseUrl = jupiter.tokensUrl();
      j.endpoints.timeout = 5s;
      j.rpcUrl = rpc.url();
      j.privateKey = kSeedHex;
      j.clock = clock.clock();
      j.caches = &caches;
      clients.push_back(std::make_shared<solana::JupiterClient>(j));
    }
    ManagerOptions m;
    m.clock = clock.clock();
    m.env = [this](const char* name) -> std::optional<std::string> {
      // Reads `partial` at the time of the call, so a test can change the setting after the
      // manager exists. Any other variable reads as unset.
      return std::string(name) == "TAVIK_ALLOW_PARTIAL_BALANCES" ? partial : std::nullopt;
    };
    manager = std::make_shared<ExchangeManager>(std::move(clients), nullptr, m);
    PriceServiceOptions p;
    p.binance.spotBaseUrl = fake.url();
    p.solana.jupiterBaseUrl = jupiter.url();
    p.clock = clock.clock();
    // The same caches as the Jupiter client: the price service never fetches the token list itself
    // and finds only what the wallet read has left there.
    p.caches = &caches;
    prices = std::make_shared<PriceService>(p);
    portfolio = std::make_shared<PortfolioService>(manager, prices);
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return loop.must_finish(std::move(task));
  }
};

// Each push_back appends one nested array of five values, in the order symbol, amount, USD value,
// network, exchange. change24h is left out and has to be checked separately.
nlohmann::json rowsOf(const SpotPortfolio& p) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& a : p.assets) out.push_back({a.symbol, a.amount, a.valueUsd, a.network, a.exchange});
  return out;
}

TEST(SpotPortfolio, PricesEveryHoldingOfEveryExchange) {
  Rig rig;
  // The two amounts add up to the row's 0.75, worth 45000 at 60000.
  rig.fake.setSpotBalance("BTC", 0.5, 0.25);
  rig.fake.setSpotBalance("ETH", 0, 0);  // nothing held: no row
  rig.fake.setSpotBalance("USDC", 100, 0);
  rig.fake.setSpotBalance("DOGE", 10, 0);  // no market against USDT: listed at 0
  rig.fake.setTicker(Api::Spot, "BTCUSDT", {60000, 0, 0, 1, 1, 0});
  rig.fake.setTicker(Api::Spot, "SOLUSDT", {150, 0, 0, 1, 1, 0});
  // In lamports, 1'000'000'000 to one SOL: 2.5 SOL, worth 375 at 150.
  rig.rpc.setBalance(kWallet, 2'500'000'000);
  // The raw amount with 6 decimals: 12500000 is 12.5 USDC.
  rig.rpc.addTokenAccount(kWallet, {"A1", kUsdcMint, "12500000", 6, "12.5"});
  rig.rpc.addTokenAccount(kWallet, {"A2", kListedMint, "3000000", 6, "3"});
  rig.rpc.addTokenAccount(kWallet, {"A3", kUnlistedMint, "42", 0, "42"});
  rig.jupiter.setTokenList(200,
                           nlohmann::json::array({{{"address", kListedMint}, {"symbol", "POPCAT"}, {"decimals", 6}}}));
  // 3 tokens at 0.5 give the 1.5 of the POPCAT row.
  rig.jupiter.setPrice(kListedMint, {{"usdPrice", 0.5}});

  auto p = rig.run(rig.portfolio->getSpotPortfolio());
  ASSERT_TRUE(p.ok()) << p.error().message();
  // USDC on both exchanges gives a row each; the token the wallet named from the token list is
  // priced through it; the unlisted mint's six-character name has no price.
  EXPECT_EQ(rowsOf(*p), nlohmann::json::parse(R"([
    ["BTC", 0.75, 45000.0, "BSC", "binance"],
    ["USDC", 100.0, 100.0, "BSC", "binance"],
    ["DOGE", 10.0, 0.0, "BSC", "binance"],
    ["SOL", 2.5, 375.0, "SOL", "jupiter"],
    ["USDC", 12.5, 12.5, "SOL", "jupiter"],
    ["POPCAT", 3.0, 1.5, "SOL", "jupiter"],
    ["9xQeWv", 42.0, 0.0, "SOL", "jupiter"]])"));
  // DOGE and the unlisted mint have no price and add 0.
  EXPECT_DOUBLE_EQ(p->totalUsd, 45000 + 100 + 375 + 12.5 + 1.5);
  for (const auto& a : p->assets) EXPECT_FALSE(a.change24h);
  // One price per distinct currency; USDC needs none.
  std::set<std::string> asked;
  for (const auto& r : rig.fake.requestsTo("GET", "/api/v3/ticker/24hr")) asked.insert(*r.query("symbol"));
  EXPECT_EQ(asked, (std::set<std::string>{"BTCUSDT", "SOLUSDT"}));
  // The set above would hide a symbol asked for twice; the count shows that each was requested
  // once.
  EXPECT_EQ(rig.fake.requestsTo("GET", "/api/v3/ticker/24hr").size(), 2u);
}

// The exchange does list BTC here, but with a zero balance, so the row is filtered out and the
// method returns before any ticker is requested.
TEST(SpotPortfolio, NothingHeldIsAnEmptyPortfolio) {
  Rig rig(false);
  rig.fake.setSpotBalance("BTC", 0, 0);
  auto p = rig.run(rig.portfolio->getSpotPortfolio());
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->totalUsd, 0);
  EXPECT_TRUE(p->assets.empty());
  EXPECT_TRUE(rig.fake.requestsTo("GET", "/api/v3/ticker/24hr").empty());
}

TEST(SpotPortfolio, OneExchangeFailingFailsUnlessPartialBalancesAreAllowed) {
  Rig rig;
  rig.fake.setSpotBalance("BTC", 1, 0);
  rig.fake.setTicker(Api::Spot, "BTCUSDT", {60000, 0, 0, 1, 1, 0});
  rig.rpc.setFault("getBalance", support::FakeSolanaRpc::Fault::HttpError);
  auto refused = rig.run(rig.portfolio->getSpotPortfolio());
  ASSERT_FALSE(refused.ok());
  // rfind from position 0 compares the start only, so the text after the exchange's name may vary.
  EXPECT_EQ(refused.error().message().rfind("balances failed for: jupiter: ", 0), 0u) << refused.error().message();
  // The same rig and the same fault: only the setting changes, and the failed exchange's rows are
  // now left out instead of failing the call.
  rig.partial = "1";
  auto partial = rig.run(rig.portfolio->getSpotPortfolio());
  ASSERT_TRUE(partial.ok()) << partial.error().message();
  EXPECT_EQ(rowsOf(*partial), nlohmann::json::parse(R"([["BTC", 1.0, 60000.0, "BSC", "binance"]])"));
}

// One account setup and the portfolio expected from it. The USD-M and COIN-M positions are keyed
// by the exchange's market id, such as "BTCUSDT", while the expected rows carry the unified
// symbol.
struct PerpsCase {
  const char* name;
  bool hedge;
  std::vector<std::pair<std::string, FakeExchange::Position>> usdm;
  std::vector<std::pair<std::string, FakeExchange::Position>> coinm;
  nlohmann::json rows;  // symbol, side, size, entry, mark, pnl, leverage
  double totalPnl;
};

FakeExchange::Position pos(std::string side, double amount, double entry, double mark, double pnl) {
  return FakeExchange::Position{std::move(side), amount, entry, mark, pnl};
}

// The one-way total mixes units: 10 - 200 in USDT plus 0.0002 in BTC, added as plain numbers.
TEST(PerpsPortfolio, PositionsInOneWayAndHedgeMode) {
  const PerpsCase cases[] = {
      {"one-way",
       false,
       {{"BTCUSDT", pos("BOTH", 0.01, 60000, 61000, 10)}, {"ETHUSDT", pos("BOTH", -2, 3000, 3100, -200)}},
       {{"BTCUSD_PERP", pos("BOTH", 5, 59000, 61000, 0.0002)}},
       nlohmann::json::parse(R"([
         ["BTC/USDT:USDT [USDM]", "long", 0.01, 60000.0, 61000.0, 10.0, 5.0],
         ["ETH/USDT:USDT [USDM]", "short", 2.0, 3000.0, 3100.0, -200.0, 3.0],
         ["BTC/USD:BTC [COINM]", "long", 5.0, 59000.0, 61000.0, 0.0002, 20.0]])"),
       10 - 200 + 0.0002},
      {"hedge",
       true,
       {{"BTCUSDT", pos("LONG", 0.02, 60000, 61000, 20)}, {"BTCUSDT", pos("SHORT", -0.01, 62000, 61000, 10)}},
       {},
       nlohmann::json::parse(R"([
         ["BTC/USDT:USDT [USDM]", "long", 0.02, 60000.0, 61000.0, 20.0, 5.0],
         ["BTC/USDT:USDT [USDM]", "short", 0.01, 62000.0, 61000.0, 10.0, 5.0]])"),
       30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case, so positions, hedge mode and cached prices do not carry over.
    Rig rig(false);
    rig.fake.setHedgeMode(Api::UsdM, c.hedge);
    rig.fake.setLeverage(Api::UsdM, "BTCUSDT", 5);
    rig.fake.setLeverage(Api::UsdM, "ETHUSDT", 3);
    rig.fake.setLeverage(Api::CoinM, "BTCUSD_PERP", 20);
    // The hedge case sets BTCUSDT twice, once per side, and expects both positions to be kept as
    // separate rows.
    for (const auto& [id, p] : c.usdm) rig.fake.setPosition(Api::UsdM, id, p);
    for (const auto& [id, p] : c.coinm) rig.fake.setPosition(Api::CoinM, id, p);
    rig.fake.setFuturesAsset(Api::UsdM, "USDT", 1000);
    // USDC counts one to one with USDT: 1000 + 250 gives the expected 1250.
    rig.fake.setFuturesAsset(Api::UsdM, "USDC", 250);
    rig.fake.setFuturesAsset(Api::CoinM, "BTC", 0.5);
    rig.fake.setTicker(Api::Spot, "BTCUSDT", {60000, 0, 0, 1, 1, 0});
    // Has to come before the positions are read; the last test shows the failure without it.
    ASSERT_TRUE(rig.run(rig.manager->getActiveExchange()->connect()).ok());

    auto p = rig.run(rig.portfolio->getPerpsPositions());
    ASSERT_TRUE(p.ok()) << p.error().message();
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& x : p->positions) {
      // pnlPercent is not part of the row, so these cases do not check it.
      rows.push_back({x.symbol, x.side, x.size, x.entryPrice, x.markPrice, x.pnl, x.leverage});
      EXPECT_EQ(x.exchange, "binance");
    }
    EXPECT_EQ(rows, c.rows);
    EXPECT_DOUBLE_EQ(p->totalPnl, c.totalPnl);
    EXPECT_EQ(p->usdmTotalUsd, 1250);
    EXPECT_EQ(p->coinmTotalUsd, 30000);  // 0.5 BTC at the spot price

    auto total = rig.run(rig.portfolio->getTotalValue());
    ASSERT_TRUE(total.ok()) << total.error().message();
    EXPECT_EQ(*total, 1250 + 30000);  // no spot holdings
  }
}

// The perpetual read does not connect the client on its own: the client's error reaches the caller
// unchanged.
TEST(PerpsPortfolio, BeforeTheClientConnectsItFails) {
  Rig rig(false);
  auto p = rig.run(rig.portfolio->getPerpsPositions());
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "Not connected");
}

}  // namespace
}  // namespace exchange
