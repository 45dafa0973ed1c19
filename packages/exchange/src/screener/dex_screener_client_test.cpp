/*
 * Runs the real client against a local fake screener and checks both the records it returns and
 * the requests the fake received. The first cases take the two plain fetches through incomplete
 * entries, bad statuses, bodies that are not lists, and a stall. The trending case then checks
 * merging, order, the limit and that requests overlap. The last two go through ExchangeManager,
 * which gets the client wrapped in a shared TrendingService. Each case builds its own fakes, so
 * request counts start at zero.
 */
#include "exchange/screener/dex_screener_client.hpp"

#include <gtest/gtest.h>

#include "exchange/manager.hpp"
#include "exchange/solana/tokens.hpp"
#include "support/fake_dex_screener.hpp"
#include "support/fake_jupiter.hpp"
#include "support/fake_solana_rpc.hpp"
#include "support/http_async.hpp"

namespace exchange {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using support::FakeDexScreener;

// Drives one coroutine to its end and hands back its result. A task still unfinished after 10 s
// throws, so a hang fails the case instead of blocking the run.
template <class T>
T run(boost::asio::awaitable<T> task) {
  auto out = support::run_for(std::move(task), 10s);
  if (!out) throw std::runtime_error("task did not finish");
  return std::move(*out);
}

json boost(const std::string& chain, const std::string& token) {
  return {{"url", "https://dexscreener.com/" + chain + "/" + token},
          {"chainId", chain},
          {"tokenAddress", token},
          {"amount", 100},
          {"totalAmount", 500}};
}

// Reduces pairs to their addresses, so one comparison checks membership, order and count together.
std::vector<std::string> addresses(const std::vector<DexPair>& pairs) {
  std::vector<std::string> out;
  for (const auto& p : pairs) out.push_back(p.pairAddress);
  return out;
}

TEST(DexScreenerClient, BoostedTokensSkipIncompleteEntriesAndStopAtTheLimit) {
  FakeDexScreener fake;
  // Between the complete entries stand one without an address, one without a chain and one whose
  // chain id is a number, which is not taken as text. With limit 2, "A" and "D" are accepted and
  // reading stops before "E".
  fake.setBoosts({boost("solana", "A"),
                  {{"chainId", "solana"}},
                  {{"tokenAddress", "B"}},
                  {{"chainId", 5}, {"tokenAddress", "C"}},
                  boost("base", "D"),
                  boost("solana", "E")});
  DexScreenerClient client(fake.url());
  auto r = run(client.fetchTopBoostedTokens(2));
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].chainId, "solana");
  EXPECT_EQ((*r)[0].tokenAddress, "A");
  EXPECT_EQ((*r)[1].chainId, "base");
  EXPECT_EQ((*r)[1].tokenAddress, "D");
  auto reqs = fake.server().requests();
  // Skipped entries cause no further request; the one list is all there is to choose from.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/token-boosts/top/v1");
}

TEST(DexScreenerClient, PairsAreReadLenientlyWithTheirDefaults) {
  FakeDexScreener fake;
  auto full = FakeDexScreener::pair("solana", "P1", "BONK", "SOL", 1234.5, "0.0000251");
  // No chain, exchange or quote token, so those defaults apply. The volume is a numeric text and
  // is parsed; the unreadable price, the null liquidity and the overflowing change each become 0.
  auto bare = json{{"pairAddress", "P2"},
                   {"baseToken", {{"symbol", "WIF"}}},
                   {"priceUsd", "not a number"},
                   {"volume", {{"h24", "98765.25"}}},
                   {"liquidity", {{"usd", nullptr}}},
                   {"priceChange", {{"h24", "1e999"}}}};
  // No base token, and a boolean volume, which is neither a number nor a text and so counts 0.
  auto noBase = json{{"chainId", "base"},
                     {"dexId", "aerodrome"},
                     {"pairAddress", "P3"},
                     {"quoteToken", {{"symbol", "WETH"}}},
                     {"volume", {{"h24", true}}}};
  // Four elements go in and three records come out: the bare string is not an object and is
  // dropped, while incomplete objects are kept.
  fake.setPairs("solana", "mint/with space", {full, bare, noBase, "not a pair"});
  // The extra slash must be stripped by the constructor, or the target checked at the end would
  // start with two.
  DexScreenerClient client(fake.url() + "/");
  auto r = run(client.fetchTokenPairs("solana", "mint/with space"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 3u);

  const auto& a = (*r)[0];
  EXPECT_EQ(a.symbol, "BONK/SOL");
  EXPECT_EQ(a.chainId, "solana");
  EXPECT_EQ(a.dexId, "raydium");
  EXPECT_EQ(a.pairAddress, "P1");
  EXPECT_DOUBLE_EQ(a.priceUsd, 0.0000251);
  EXPECT_DOUBLE_EQ(a.change24h, 12.5);
  EXPECT_DOUBLE_EQ(a.volume24h, 1234.5);
  EXPECT_DOUBLE_EQ(a.liquidityUsd, 250000.5);
  EXPECT_EQ(a.url, std::optional<std::string>("https://dexscreener.com/solana/P1"));

  const auto& b = (*r)[1];
  EXPECT_EQ(b.symbol, "WIF/USD");
  EXPECT_EQ(b.chainId, "solana");  // the requested chain when the pair names none
  EXPECT_EQ(b.dexId, "unknown");
  EXPECT_EQ(b.priceUsd, 0);
  EXPECT_DOUBLE_EQ(b.volume24h, 98765.25);
  EXPECT_EQ(b.liquidityUsd, 0);
  EXPECT_EQ(b.change24h, 0);  // an overflowing text is no number
  EXPECT_FALSE(b.url.has_value());

  const auto& c = (*r)[2];
  EXPECT_EQ(c.symbol, "/WETH");
  EXPECT_EQ(c.chainId, "base");
  EXPECT_EQ(c.dexId, "aerodrome");
  EXPECT_EQ(c.volume24h, 0);

  auto reqs = fake.server().requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/token-pairs/v1/solana/mint%2Fwith%20space");
}

TEST(DexScreenerClient, AnswersThatAreNotSuccessesFailWithTheirStatus) {
  FakeDexScreener fake;
  // Both error bodies are objects, so they would fail the list check as well. The expected
  // messages name the status, which shows that it is checked first.
  fake.setBoosts(json{{"error", "busy"}}, 503);
  fake.setPairs("solana", "A", json{{"error", "nope"}}, 429);
  DexScreenerClient client(fake.url());
  auto boosts = run(client.fetchTopBoostedTokens());
  ASSERT_FALSE(boosts.ok());
  EXPECT_EQ(boosts.error().message(), "DexScreener boosts request failed: 503");
  auto pairs = run(client.fetchTokenPairs("solana", "A"));
  ASSERT_FALSE(pairs.ok());
  EXPECT_EQ(pairs.error().message(), "DexScreener token-pairs request failed: 429");
  // The boosts failure comes through with its message unchanged, and no pairs are asked for.
  auto trending = run(client.fetchTrendingPairs());
  ASSERT_FALSE(trending.ok());
  EXPECT_EQ(trending.error().message(), "DexScreener boosts request failed: 503");
}

TEST(DexScreenerClient, AnswersThatAreNotListsFail) {
  FakeDexScreener fake;
  DexScreenerClient client(fake.url());
  // The status is 200, so only the check on the body's form can turn this page down.
  fake.server().enqueue(support::HttpReply::text(200, "<html><body>Maintenance</body></html>", "text/html"));
  auto boosts = run(client.fetchTopBoostedTokens());
  ASSERT_FALSE(boosts.ok());
  EXPECT_EQ(boosts.error().message(), "DexScreener boosts request failed: the answer is not a list");
  // A list wrapped in an object is not unwrapped; the body itself has to be the array.
  fake.setPairs("solana", "A", json{{"pairs", json::array()}});
  auto pairs = run(client.fetchTokenPairs("solana", "A"));
  ASSERT_FALSE(pairs.ok());
  EXPECT_EQ(pairs.error().message(), "DexScreener token-pairs request failed: the answer is not a list");
}

TEST(DexScreenerClient, AStalledScreenerFailsAtTheTimeLimit) {
  FakeDexScreener fake;
  fake.setBoosts({boost("solana", "A")});
  // The 30 s delay is longer than the 10 s that `run` waits, so the case can only pass if the
  // client's own 200 ms limit ends the request.
  fake.delayPairs("solana", "A", 30s);
  DexScreenerClient client(fake.url(), 200ms);
  auto pairs = run(client.fetchTokenPairs("solana", "A"));
  ASSERT_FALSE(pairs.ok());
  EXPECT_EQ(pairs.error().code(), base::Errc::TimedOut) << pairs.error().message();
  // In the trending list the stalled token only contributes nothing.
  auto trending = run(client.fetchTrendingPairs());
  // The boosts answer in time and the only token's pairs time out, so the result is a success with
  // nothing in it.
  ASSERT_TRUE(trending.ok()) << trending.error().message();
  EXPECT_TRUE(trending->empty());
}

TEST(DexScreenerClient, TrendingPairsJoinInBoostOrderKeepTheLargerVolumeAndSortByVolume) {
  FakeDexScreener fake;
  json boosts = json::array();
  // 25 tokens are more than the 2 x 10 the client asks for, so the last five must stay untouched.
  for (int i = 0; i < 25; ++i) boosts.push_back(boost("solana", "T" + std::to_string(i)));
  fake.setBoosts(boosts);
  // T0 answers last, yet its pairs come first in the join.
  fake.delayPairs("solana", "T0", 500ms);
  fake.setPairs("solana", "T0",
                {FakeDexScreener::pair("solana", "SHARED", "AAA", "SOL", 100),
                 FakeDexScreener::pair("solana", "EQ1", "EEE", "SOL", 50)});
  // "SHARED" at 300 replaces T0's 100 but keeps its place in the join. The pair without an address
  // has the largest volume among the tokens asked, so it would lead the list if it were not
  // dropped.
  fake.setPairs("solana", "T1",
                {FakeDexScreener::pair("solana", "SHARED", "AAA", "USDC", 300),
                 FakeDexScreener::pair("solana", "", "NOADDR", "SOL", 1e9),
                 FakeDexScreener::pair("solana", "EQ2", "FFF", "SOL", 50)});
  // One failing token must not fail the list or lose the pairs of the others.
  fake.setPairs("solana", "T2", json{{"error", "down"}}, 500);
  // "SHARED" at 200 is below the 300 already held, so this sighting changes nothing.
  fake.setPairs("solana", "T3",
                {FakeDexScreener::pair("solana", "SHARED", "AAA", "USDT", 200),
                 FakeDexScreener::pair("solana", "BIG", "BBB", "SOL", 1000)});
  // Beyond the first 20 boosted tokens nothing is asked.
  fake.setPairs("solana", "T24", {FakeDexScreener::pair("solana", "LATE", "ZZZ", "SOL", 1e12)});

  DexScreenerClient client(fake.url());
  auto r = run(client.fetchTrendingPairs(10));
  ASSERT_TRUE(r.ok()) << r.error().message();
  // By volume 1000, 300, 50, 50. The tie shows the stable sort: "EQ1" from T0 stays before "EQ2"
  // from T1, although T0 answered later.
  EXPECT_EQ(addresses(*r), (std::vector<std::string>{"BIG", "SHARED", "EQ1", "EQ2"}));
  EXPECT_EQ((*r)[1].symbol, "AAA/USDC");  // T1's sighting, the largest volume
  EXPECT_EQ((*r)[1].volume24h, 300);

  // Taken before the second fetch below, whose requests would add to the count.
  auto arrivals = fake.arrivals();
  ASSERT_EQ(arrivals.size(), 21u);  // the boosts, then 20 tokens
  size_t pairRequests = 0;
  std::chrono::steady_clock::time_point t0, t1;
  for (const auto& [target, at] : arrivals) {
    // rfind with start position 0 matches only at the beginning, so this is a prefix test.
    if (target.rfind("/token-pairs/v1/solana/", 0) == 0) ++pairRequests;
    if (target == "/token-pairs/v1/solana/T0") t0 = at;
    if (target == "/token-pairs/v1/solana/T1") t1 = at;
  }
  EXPECT_EQ(pairRequests, 20u);
  // Asked at once: T1's request came while T0's answer was still held back.
  EXPECT_LT(t1 - t0, 500ms);

  // Limit 1 asks the first two boosted tokens only, so T3's larger pair is not among them.
  auto one = run(client.fetchTrendingPairs(1));
  ASSERT_TRUE(one.ok());
  // T0 and T1 give "SHARED" at 300 and two pairs at 50, and the cut to one leaves "SHARED". Had T3
  // been asked, "BIG" at 1000 would have won.
  EXPECT_EQ(addresses(*one), (std::vector<std::string>{"SHARED"}));
}

TEST(DexScreenerClient, TheManagerHandsTrendingPairsThroughWithoutAClient) {
  FakeDexScreener fake;
  fake.setBoosts({boost("solana", "A")});
  fake.setPairs("solana", "A", {FakeDexScreener::pair("solana", "P", "JUP", "SOL", 7)});
  auto trending = std::make_shared<TrendingService>(std::make_shared<DexScreenerClient>(fake.url()));
  // Both configurations are left at their defaults and no exchange is made active, so the pairs
  // can only come from the trending service.
  ExchangeManager manager(BinanceConfig{}, SolanaConfig{}, trending);
  auto r = run(manager.getDexTrendingPairs(5));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(addresses(*r), (std::vector<std::string>{"P"}));
}

TEST(DexScreenerClient, TheAggregatorClientTakesItsVolumesFromTheSameScreener) {
  FakeDexScreener screener;
  support::FakeJupiter jupiter;
  support::FakeSolanaRpc rpc;
  jupiter.setPrice(solana::kSolMint, {{"usdPrice", 150.0}, {"priceChange24h", 2.0}});
  jupiter.setPrice(*solana::tokenMint("USDC"), {{"usdPrice", 1.0}, {"priceChange24h", 0.0}});
  // This volume is set nowhere else, so finding it in the ticker below shows that it came from the
  // screener.
  screener.setPairs("solana", solana::kSolMint, {FakeDexScreener::pair("solana", "P", "SOL", "USDC", 4242.5)});
  SolanaConfig config;
  config.rpcUrl = rpc.url();
  config.jupiterApiKey = "jup-key";
  config.jupiterBaseUrl = jupiter.url();
  config.jupiterTokensBaseUrl = jupiter.tokensUrl();
  auto trending = std::make_shared<TrendingService>(std::make_shared<DexScreenerClient>(screener.url()));
  ExchangeManager manager(BinanceConfig{}, config, trending);
  // The exchange has to be chosen first, since getTicker goes to the active one.
  auto st = run(manager.setActiveExchange("jupiter"));
  ASSERT_TRUE(st.ok()) << st.error().message();
  auto t = run(manager.getTicker("SOL/USDC"));
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(t->volume, 4242.5);
  // A single request, for the base token's mint: neither the quote token nor the boosts list is
  // asked for.
  ASSERT_EQ(screener.server().request_count(), 1u);
  EXPECT_EQ(screener.server().requests()[0].target, std::string("/token-pairs/v1/solana/") + solana::kSolMint);
}

}  // namespace
}  // namespace exchange
