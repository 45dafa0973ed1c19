#include "exchange/pricing/price_service.hpp"

#include <set>

#include <gtest/gtest.h>

#include "exchange/solana/tokens.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_exchange.hpp"
#include "support/fake_jupiter.hpp"
#include "support/http_async.hpp"

namespace exchange {
namespace {

using namespace std::chrono_literals;
using support::FakeExchange;
using Api = FakeExchange::Api;
using Prices = std::map<std::string, double>;

constexpr const char* kListedMint = "Listd1111111111111111111111111111111111111";

std::string mintOf(const char* symbol) { return *solana::tokenMint(symbol); }

// The real price service against the fake exchange and the fake aggregator, on a fake clock.
struct Rig {
  support::TestLoop loop;
  FakeExchange fake;
  support::FakeJupiter jupiter;
  support::FakeClock clock;
  solana::TokenCaches caches;
  std::unique_ptr<PriceService> prices;

  explicit Rig(std::string aggregatorKey = "") {
    fake.setTicker(Api::Spot, "BTCUSDT", {60000, 0, 0, 10, 600000, 1.5});
    fake.setTicker(Api::Spot, "ETHUSDT", {3000, 0, 0, 10, 30000, -2});
    jupiter.setPrice(mintOf("JUP"), {{"usdPrice", 0.8}});
    jupiter.setPrice(kListedMint, {{"usdPrice", 0.25}});
    PriceServiceOptions o;
    // A trading key and the test network are configured; the price service uses neither.
    o.binance.apiKey = "trading-key";
    o.binance.secret = "trading-secret";
    o.binance.sandbox = true;
    o.binance.spotBaseUrl = fake.url();
    o.solana.jupiterBaseUrl = jupiter.url();
    o.solana.jupiterApiKey = std::move(aggregatorKey);
    o.clock = clock.clock();
    o.caches = &caches;
    prices = std::make_unique<PriceService>(std::move(o));
  }

  Prices get(std::vector<std::string> codes) { return loop.must_finish(prices->getPrices(std::move(codes))); }
  size_t tickers() const { return fake.requestsTo("GET", "/api/v3/ticker/24hr").size(); }
  std::vector<support::HttpRequestRecord> priceRequests() {
    std::vector<support::HttpRequestRecord> out;
    for (const auto& r : jupiter.api().requests())
      if (r.path == "/price/v3") out.push_back(r);
    return out;
  }
  void listToken(std::string symbol, std::string mint, std::optional<int> decimals) {
    if (!caches.tokenListCache) caches.tokenListCache.emplace();
    caches.tokenListCache->tokens.push_back({std::move(mint), std::move(symbol), decimals});
  }
};

TEST(PriceService, PricesEachCodeByItsRoute) {
  Rig rig("agg-key");
  rig.listToken("LISTED", kListedMint, 9);
  auto p = rig.get({"BTC", "usdt", "USDC", "JUP", "LISTED", "NOLIST", "MISSING1", "ETH", "BTC"});
  EXPECT_EQ(p, (Prices{{"BTC", 60000},
                       {"usdt", 1},
                       {"USDC", 1},
                       {"JUP", 0.8},
                       {"LISTED", 0.25},
                       {"NOLIST", 0},
                       {"MISSING1", 0},
                       {"ETH", 3000}}));
  // The exchange's tickers, keyless, against USDT; a code asked twice is asked once.
  auto tickers = rig.fake.requestsTo("GET", "/api/v3/ticker/24hr");
  std::set<std::string> asked;
  for (const auto& r : tickers) {
    asked.insert(r.query("symbol").value_or(""));
    EXPECT_FALSE(r.header("X-MBX-APIKEY"));
  }
  EXPECT_EQ(asked, (std::set<std::string>{"BTCUSDT", "ETHUSDT"}));
  EXPECT_EQ(tickers.size(), 2u);
  // JUP has no market against USDT: the aggregator prices its mint. The six-character name goes
  // only to the aggregator, by the listed token's mint; a name not in the list asks nothing.
  std::set<std::string> ids;
  for (const auto& r : rig.priceRequests()) {
    ids.insert(r.query("ids").value_or(""));
    EXPECT_EQ(r.header("x-api-key"), "agg-key");
  }
  EXPECT_EQ(ids, (std::set<std::string>{mintOf("JUP"), kListedMint}));
  EXPECT_EQ(rig.caches.tokenMetaCache.at(kListedMint).symbol, "LISTED");
  EXPECT_EQ(rig.caches.tokenMetaCache.at(kListedMint).decimals, 9);
}

TEST(PriceService, SixCharacterCodesNeverAskTheExchange) {
  Rig rig;
  // The exchange lists a six-letter coin, but such a code is taken for a Solana token name.
  FakeExchange::Market m;
  m.id = "BANANAUSDT";
  m.base = "BANANA";
  m.quote = "USDT";
  rig.fake.addMarket(m);
  rig.fake.setTicker(Api::Spot, "BANANAUSDT", {12, 0, 0, 1, 1, 0});
  EXPECT_EQ(rig.get({"BANANA"}), (Prices{{"BANANA", 0}}));  // no token list cached
  rig.listToken("banana", kListedMint, std::nullopt);       // the symbol must match exactly
  EXPECT_EQ(rig.get({"BANANA"}), (Prices{{"BANANA", 0}}));
  EXPECT_EQ(rig.tickers(), 0u);
  EXPECT_TRUE(rig.priceRequests().empty());
  rig.listToken("BANANA", kListedMint, std::nullopt);
  EXPECT_EQ(rig.get({"BANANA"}), (Prices{{"BANANA", 0.25}}));
  EXPECT_EQ(rig.caches.tokenMetaCache.at(kListedMint).decimals, 6);  // missing decimals default
  EXPECT_EQ(rig.tickers(), 0u);
}

TEST(PriceService, CachesFoundPricesForTheirLifetimeOnly) {
  Rig rig;
  EXPECT_TRUE(rig.get({}).empty());
  EXPECT_EQ(rig.fake.requests().size(), 0u);  // not even the markets

  rig.get({"BTC", "usdt", "NOPE"});
  EXPECT_EQ(rig.tickers(), 1u);
  rig.fake.setTicker(Api::Spot, "BTCUSDT", {61000, 0, 0, 10, 600000, 1.5});
  rig.clock.advance(4999ms);
  // Still fresh: BTC from the cache; the priceless code is asked again (it failed locally: no
  // market, so no request either).
  EXPECT_EQ(rig.get({"BTC", "usdt", "NOPE"}), (Prices{{"BTC", 60000}, {"usdt", 1}, {"NOPE", 0}}));
  EXPECT_EQ(rig.tickers(), 1u);
  rig.clock.advance(1ms);
  EXPECT_EQ(rig.get({"BTC"}), (Prices{{"BTC", 61000}}));
  EXPECT_EQ(rig.tickers(), 2u);
  // Markets were loaded once for all of it.
  EXPECT_EQ(rig.fake.requestsTo("GET", "/api/v3/exchangeInfo").size(), 1u);
}

TEST(PriceService, FailuresBecomeZeroAndAreAskedAgain) {
  Rig rig;
  rig.fake.failNext("GET", "/api/v3/ticker/24hr", FakeExchange::Fault::httpStatus(503));
  rig.jupiter.setPriceStatus(500);
  EXPECT_EQ(rig.get({"BTC", "JUP"}), (Prices{{"BTC", 0}, {"JUP", 0}}));
  rig.jupiter.setPriceStatus(200);
  EXPECT_EQ(rig.get({"BTC", "JUP"}), (Prices{{"BTC", 60000}, {"JUP", 0.8}}));
  // A market list that cannot be loaded leaves the known tokens to the aggregator.
  Rig down;
  down.fake.failNext("GET", "/api/v3/exchangeInfo", FakeExchange::Fault::httpStatus(503));
  EXPECT_EQ(down.get({"BTC", "JUP"}), (Prices{{"BTC", 0}, {"JUP", 0.8}}));
  EXPECT_EQ(down.tickers(), 0u);
}

TEST(PriceService, TheTickersOfOneCallGoOutAtOnce) {
  Rig rig;
  std::vector<std::string> codes;
  for (int i = 0; i < 8; ++i) {
    std::string base = "COIN" + std::to_string(i);
    FakeExchange::Market m;
    m.id = base + "USDT";
    m.base = base;
    m.quote = "USDT";
    rig.fake.addMarket(m);
    rig.fake.setTicker(Api::Spot, m.id, {1.0 + i, 0, 0, 1, 1, 0});
    codes.push_back(base);
  }
  auto p = rig.get(codes);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(p.at(codes[i]), 1.0 + i);
  // Asked one after another they would share one kept-alive connection; at once, each ticker
  // needs a connection of its own (plus the one that loaded the markets, reused by one of them).
  EXPECT_GE(rig.fake.server().connection_count(), 8u);
}

}  // namespace
}  // namespace exchange
