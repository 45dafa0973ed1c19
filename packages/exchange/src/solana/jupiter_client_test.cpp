/*
 * Drives a real JupiterClient against in-process fakes of the aggregator, the token list and the
 * Solana RPC endpoint, and judges it by its results, its log text and the requests the fakes
 * recorded. A Fixture owns the fakes, a settable clock, token caches and the screener's pairs, and
 * builds client options that point at them. Tests set up the fakes, run one coroutine at a time to
 * its end, and then inspect the outcome. Since the client keeps the fixture's addresses and
 * pointers, the fixture must outlive it. The swap tests also check that a refused order leaves no
 * execute request behind.
 */
#include "exchange/solana/jupiter_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "exchange/errors.hpp"
#include "exchange/solana/base58.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_jupiter.hpp"
#include "support/fake_solana_rpc.hpp"
#include "support/http_async.hpp"

namespace {

using namespace exchange;
using namespace exchange::solana;
using namespace std::chrono_literals;
using nlohmann::json;
using support::FakeJupiter;
using support::FakeSolanaRpc;

// RFC 8032 test 1.
constexpr const char* kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The Base58 public key that belongs to kSeedHex. The two must change together: the connect test
// expects this address in the log after loading that seed, and the fake aggregator is given it as
// the wallet.
constexpr const char* kWallet = "FVen3X669xLzsi6N2V91DoiyzHzg1uAgqiT8jZ9nS96Z";
// Both are in the client's table of known tokens, so they resolve without a connect. USDC has 6
// decimals, hence 12.5 becomes 12500000 atomic units below.
constexpr const char* kUsdcMint = "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v";
constexpr const char* kJupMint = "JUPyiwrYJFskUPiHa7hkeR8VUtAeFoSYbKedZNsDvCN";
// Two mints outside the known tokens: one on the token list, one not.
constexpr const char* kListedMint = "7GCihgDB8fe6KNjn2MYtkzZcRjQy3t9GHdC8uHYmW2hr";
// A valid public key that no fake knows: the balance test expects it named by its first six
// characters, and the quote test expects its decimals to be unresolvable.
constexpr const char* kUnlistedMint = "9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin";

// The fakes take raw 32-byte keys, the client's API takes PublicKey. The dereference needs no
// check because kWallet is a constant that decodes.
support::Key32 walletBytes() {
  support::Key32 k;
  auto pk = *PublicKey::fromBase58(kWallet);
  std::copy(pk.bytes.begin(), pk.bytes.end(), k.begin());
  return k;
}

// Blocks until the coroutine ends and hands back what it produced, which for client calls is a
// Result that may itself hold an error. The deadline must stay above the request time limits used
// here, or a timeout the client should report would be cut off first.
template <class T>
T run(boost::asio::awaitable<T> task, std::chrono::milliseconds deadline = 10s) {
  auto r = support::run_for(std::move(task), deadline);
  // A hang is thrown rather than returned, so a test that expects a failed Result cannot pass
  // because of it.
  if (!r) throw std::runtime_error("did not finish");
  return std::move(*r);
}

// Each fixture has its own caches and clock, so token metadata learned in one test cannot spare
// another its request. Declare it before the clients that use it, so that it is destroyed after
// them.
struct Fixture {
  FakeJupiter jupiter;
  FakeSolanaRpc rpc;
  support::FakeClock clock;
  TokenCaches caches;
  std::vector<DexPair> pairs;
  std::vector<std::string> pairLookups;

  // Only SOL and USDC get prices. Tests rely on JUP and USDT being known tokens without one, so
  // adding a default price for either would break the failure cases.
  Fixture() {
    jupiter.setWallet(walletBytes());
    jupiter.setPrice(kSolMint, {{"usdPrice", 150.0}, {"priceChange24h", 10.0}, {"decimals", 9}});
    jupiter.setPrice(kUsdcMint, {{"usdPrice", 0.9998}, {"priceChange24h", -0.02}, {"decimals", 6}});
  }

  // An empty apiKey or privateKey stands for one that is not configured. The time limit is 2
  // seconds; tests that let a request stall lower it to 300 ms.
  JupiterClientOptions options(std::string apiKey = "jup-key", std::string privateKey = kSeedHex) {
    JupiterClientOptions o;
    o.endpoints.baseUrl = jupiter.url();
    o.endpoints.tokensBaseUrl = jupiter.tokensUrl();
    o.endpoints.apiKey = std::move(apiKey);
    o.endpoints.timeout = 2s;
    o.rpcUrl = rpc.url();
    o.privateKey = std::move(privateKey);
    o.clock = clock.clock();
    // Replaces the process-wide default caches, which would carry entries from one test to the
    // next.
    o.caches = &caches;
    // Records each lookup as chain:mint and answers with the pairs as they are at that moment, so
    // a test may fill them after the client is built. The captured pointer lives in the closure,
    // not in the coroutine frame, so the function object has to outlive the call.
    o.tokenPairs = [this](std::string chain, std::string mint) -> Task<std::vector<DexPair>> {
      pairLookups.push_back(chain + ":" + mint);
      co_return pairs;
    };
    return o;
  }

  // Uses EXPECT because ASSERT cannot leave a function that returns a value. A failed connect
  // therefore marks the test as failed, but the client is still returned.
  std::shared_ptr<JupiterClient> connected(JupiterClientOptions o) {
    auto c = std::make_shared<JupiterClient>(std::move(o));
    auto st = run(c->connect());
    EXPECT_TRUE(st.ok()) << st.error().message();
    return c;
  }
  std::shared_ptr<JupiterClient> connected() { return connected(options()); }

  // Copies the requests whose path matches exactly, in the order they were recorded, so index 0 is
  // the first. Requests to the token list are not among them: those are counted through
  // jupiter.tokens().
  std::vector<support::HttpRequestRecord> aggregator(const std::string& path) {
    std::vector<support::HttpRequestRecord> out;
    for (auto& r : jupiter.api().requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
};

struct Logs {
  std::string out, err;
};
// Runs f with both output streams redirected and returns what was written. An ASSERT inside f
// leaves only f, so the caller goes on with the captured text; results that f produces have to be
// passed out by reference.
template <class F>
Logs captured(F f) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  f();
  Logs l;
  l.out = testing::internal::GetCapturedStdout();
  l.err = testing::internal::GetCapturedStderr();
  return l;
}

// With a key the price API is asked first, and a failure there falls back to the RPC slot. Without
// a key the price API is skipped. Connecting fails only when neither way gives an answer.
TEST(JupiterConnect, VerifiesThroughThePriceApiWithAKeyElseThroughTheSlot) {
  struct Case {
    const char* name;
    std::string apiKey;
    int priceStatus;
    bool rpcUp;
    bool connected;
    std::string verifiedLine;
  };
  const Case cases[] = {
      {"key and price", "jup-key", 200, true, true, "[Jupiter] Verified via Price API\n"},
      {"key, price down", "jup-key", 500, true, true, "[Jupiter] Verified via Solana RPC (slot: 301000000)\n"},
      {"no key", "", 200, true, true, "[Jupiter] Verified via Solana RPC (slot: 301000000)\n"},
      {"nothing answers", "", 200, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.jupiter.setPriceStatus(c.priceStatus);
    // Breaking getSlot alone is enough, because the slot is the only check left when there is no
    // key.
    if (!c.rpcUp) f.rpc.setFault("getSlot", FakeSolanaRpc::Fault::RpcError);
    JupiterClient client(f.options(c.apiKey));
    base::Status st;
    Logs logs = captured([&] { st = run(client.connect()); });
    EXPECT_EQ(client.isConnected(), c.connected);
    // rfind from position 0 that yields 0 means "starts with". The wallet lines must come first in
    // every case, also in the one where verification then fails.
    EXPECT_EQ(logs.out.rfind(std::string("[Jupiter] Loaded wallet from 32-byte seed (hex string): ") + kWallet + "\n" +
                                 "[Jupiter] Wallet loaded: " + kWallet + "\n",
                             0),
              0u)
        << logs.out;
    if (c.connected) {
      ASSERT_TRUE(st.ok());
      EXPECT_NE(logs.out.find(c.verifiedLine + "[Jupiter] Connected to Solana via Jupiter API\n"), std::string::npos)
          << logs.out;
      // The warning must appear exactly when the key is empty, so both its absence and its
      // presence are tested.
      EXPECT_EQ(logs.err.find("JUPITER_API_KEY not set") != std::string::npos, c.apiKey.empty());
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), "Unable to verify connection. Check JUPITER_API_KEY and SOLANA_RPC_URL.");
      EXPECT_NE(logs.err.find("[Jupiter] Failed to connect: Unable to verify connection."), std::string::npos);
    }
    // In the keyless cases this loop must find nothing: a request sent without a key would fail
    // the comparison.
    for (const auto& r : f.jupiter.api().requests()) EXPECT_EQ(r.header("x-api-key"), "jup-key");
    // One request is expected for the 500 case too, so a failed price check is not repeated before
    // the fallback.
    EXPECT_EQ(f.aggregator("/price/v3").size(), c.apiKey.empty() ? 0u : 1u);
  }
}

TEST(JupiterConnect, AnUnreadableKeyLeavesNoWalletAndIsNeverLogged) {
  Fixture f;
  // 60 digits of the real seed plus "zz" make 62 characters. The z is no hex digit and the 0
  // inside is no Base58 digit, so the text resembles a key yet cannot be read as one.
  std::string key = std::string(kSeedHex).substr(0, 60) + "zz";
  JupiterClient client(f.options("jup-key", key));
  Logs logs = captured([&] { ASSERT_TRUE(run(client.connect()).ok()); });
  EXPECT_FALSE(client.walletPublicKey());
  EXPECT_NE(logs.err.find("[Jupiter] Failed to load wallet private key (Invalid private key format."),
            std::string::npos);
  EXPECT_NE(logs.err.find("Supported formats: JSON array, hex, base64, base58. Balances will be empty."),
            std::string::npos);
  // Searches both streams for every run of 8 characters, 55 of them for this key, because a logged
  // fragment would be a leak as well. Writing i + 8 on the left avoids an unsigned underflow for
  // short keys.
  for (size_t i = 0; i + 8 <= key.size(); ++i)
    ASSERT_EQ((logs.out + logs.err).find(key.substr(i, 8)), std::string::npos);
  // Usable for tickers, with an empty balance.
  EXPECT_TRUE(run(client.fetchTicker("SOL/USDC")).ok());
  // Having no wallet gives a successful empty list. It differs from a configured wallet whose
  // holdings cannot be read, which must be an error.
  auto balances = run(client.fetchBalance());
  ASSERT_TRUE(balances.ok());
  EXPECT_TRUE(balances->empty());
}

TEST(JupiterConnect, AnEndpointThatIsNoUrlFailsWithoutNamingIt) {
  Fixture f;
  auto o = f.options();
  // The scheme is not HTTP, so connecting must fail. Endpoint URLs often carry an access key in
  // their query, hence neither the log nor the returned error may quote the URL.
  o.rpcUrl = "wss://rpc.example/?api-key=secret";
  JupiterClient client(o);
  base::Status st;
  Logs logs = captured([&] { st = run(client.connect()); });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(logs.err.find("secret"), std::string::npos);
  EXPECT_EQ(st.error().message().find("secret"), std::string::npos);
  EXPECT_NE(logs.err.find("[Jupiter] Failed to connect: "), std::string::npos);
}

TEST(JupiterTicker, PricesTheBaseInTheQuoteOrInUsd) {
  Fixture f;
  JupiterClient client(f.options());  // tickers need no connect
  // The volumes are chosen to tell the rules apart. For SOL/USDC the larger of 2,000,000 and
  // 5,000,000 counts, although the JUP/SOL pair has 9,000,000; that one may win only when no pair
  // matches the quote.
  f.pairs = {{"SOL/USDC", "solana", "raydium", "p1", 150, 1, 2'000'000, 1, {}},
             {"SOL/USDC", "solana", "orca", "p2", 150, 1, 5'000'000, 1, {}},
             {"SOL/EUR", "solana", "x", "p3", 150, 1, 700, 1, {}},
             {"JUP/SOL", "solana", "x", "p4", 1, 1, 9'000'000, 1, {}}};

  auto t = run(client.fetchTicker("sol/usdc"));
  ASSERT_TRUE(t.ok()) << t.error().message();
  // The symbol comes back as the caller wrote it, although the lookup ignores case.
  EXPECT_EQ(t->symbol, "sol/usdc");
  // 150 / 0.9998 is about 150.03: the quote's own USD price is divided out instead of being taken
  // as 1.
  EXPECT_DOUBLE_EQ(t->last, 150.0 / 0.9998);
  // The price API gives one price and no order book, so bid and ask equal the last price.
  EXPECT_EQ(t->bid, t->last);
  EXPECT_EQ(t->ask, t->last);
  // The changes are combined as a ratio: the base rose by 10% and the quote fell by 0.02%, so 1.10
  // / 0.9998 - 1 is about 10.022%. Plain subtraction would give 10.02 and fail here.
  EXPECT_DOUBLE_EQ(t->change24h, (1.10 / (1 - 0.0002) - 1) * 100);
  EXPECT_EQ(t->volume, 5'000'000);
  EXPECT_EQ(t->timestamp, f.clock.now());
  auto price = f.aggregator("/price/v3");
  ASSERT_EQ(price.size(), 1u);
  // Base and quote are priced by a single request, base first.
  EXPECT_EQ(price[0].query("ids"), std::string(kSolMint) + "," + kUsdcMint);
  EXPECT_EQ(f.pairLookups, std::vector<std::string>{std::string("solana:") + kSolMint});

  // EUR is no known token: the USD price, and volumes of the pairs quoted in EUR.
  auto eur = run(client.fetchTicker("SOL/EUR"));
  ASSERT_TRUE(eur.ok());
  EXPECT_EQ(eur->last, 150.0);
  EXPECT_EQ(eur->change24h, 10.0);
  EXPECT_EQ(eur->volume, 700);
  // No pair qualifies: the largest of all.
  auto usdt = run(client.fetchTicker("SOL/USDT"));
  EXPECT_FALSE(usdt.ok());  // USDT is known but has no price here
  EXPECT_EQ(usdt.error().message(), "No price data for USDT");
  // This row has price in place of usdPrice and no 24-hour change. The ticker must still succeed
  // with it.
  f.jupiter.setPrice("Es9vMFrzaCERmJfrF4H2FYD4KCoNkY11McCe8BenwNYB", {{"price", 1.0}});
  auto usdt2 = run(client.fetchTicker("SOL/USDT"));
  ASSERT_TRUE(usdt2.ok());
  EXPECT_EQ(usdt2->volume, 9'000'000);
  EXPECT_EQ(usdt2->change24h, 10.0);  // the quote has no change: the base's
}

TEST(JupiterTicker, FailuresNameTheToken) {
  struct Case {
    std::string symbol;
    int priceStatus;
    std::string message;
  };
  // An unknown base is an error, while an unknown quote such as EUR falls back to USD. A quote
  // that is known but has no price, as in SOL/JUP, must fail too, since a USD price would pass for
  // one in JUP. JUP alone is a valid symbol and fails only for lack of a price.
  const Case cases[] = {
      {"BTC/USDT", 200, "Unknown token: BTC"},
      {"/USDC", 200, "Invalid symbol: /USDC"},
      {"SOL/USDC", 503, "Failed to fetch ticker for SOL: HTTP 503"},
      {"JUP", 200, "No price data for JUP"},
      {"SOL/JUP", 200, "No price data for JUP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    Fixture f;
    f.jupiter.setPriceStatus(c.priceStatus);
    JupiterClient client(f.options());
    auto t = run(client.fetchTicker(c.symbol));
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), c.message);
  }
}

TEST(JupiterChart, MapsHistoryRowsAfterConnectAndKeepsTheLastLimit) {
  Fixture f;
  // Each row holds time, open, high, low, close and volume in that order; the last row must
  // therefore give close 3 and volume 30.
  f.jupiter.setHistory({{"data", {{1000, 1, 2, 0.5, 1.5, 10}, {2000, 1.5, 3, 1, 2, 20}, {3000, 2, 4, 1.5, 3, 30}}}});
  JupiterClient cold(f.options());
  // Charts need a connected client, unlike tickers. This refused call must send no request, which
  // the count of two further down confirms.
  auto notYet = run(cold.fetchChart("SOL/USDC", "", 0, std::nullopt));
  ASSERT_FALSE(notYet.ok());
  EXPECT_EQ(notYet.error().message(), "Not connected");

  auto client = f.connected();
  // An empty timeframe means 1h and a limit of 0 means all rows.
  auto all = run(client->fetchChart("sol/usdc", "", 0, std::nullopt));
  ASSERT_TRUE(all.ok()) << all.error().message();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].timestamp, 1000);
  EXPECT_EQ((*all)[2].close, 3);
  EXPECT_EQ((*all)[2].volume, 30);
  // The limit keeps the newest rows: with 2 of 3 the first one left is 2000. A symbol without a
  // quote is accepted, as only the base is charted.
  auto last2 = run(client->fetchChart("SOL", "4h", 2, std::nullopt));
  ASSERT_TRUE(last2.ok());
  ASSERT_EQ(last2->size(), 2u);
  EXPECT_EQ((*last2)[0].timestamp, 2000);
  auto history = f.aggregator("/v2/history");
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].query("mint"), kSolMint);
  EXPECT_EQ(history[0].query("interval"), "1h");
  EXPECT_EQ(history[1].query("interval"), "4h");

  auto unknown = run(client->fetchChart("btc/USDT", "1h", 0, std::nullopt));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "Unknown token: btc");
  // An answer without rows of data is a failure, not an empty chart.
  f.jupiter.setHistory({{"error", "no data"}});
  EXPECT_FALSE(run(client->fetchChart("SOL", "1h", 0, std::nullopt)).ok());
}

TEST(JupiterBalance, ListsSolAndTokenAccountsNamedByTheTokenList) {
  Fixture f;
  // Lamports: 2,500,000,000 / 10^9 is the 2.5 SOL expected in the first row.
  f.rpc.setBalance(kWallet, 2'500'000'000);
  f.rpc.addTokenAccount(kWallet, {"A1", kUsdcMint, "12500000", 6, "12.5"});
  f.rpc.addTokenAccount(kWallet, {"A2", kListedMint, "0", 6, "0"});  // empty: not listed
  f.rpc.addTokenAccount(kWallet, {"A3", kUnlistedMint, "42", 0, "42"});
  f.rpc.addTokenAccount(kWallet, {"A4", kListedMint, "3000000", 6, "3"});
  // A token account of the SOL mint stays a row of its own, so SOL appears twice, as 2.5 and as 1,
  // and the two are not summed.
  f.rpc.addTokenAccount(kWallet, {"A5", kSolMint, "1000000000", 9, "1"});
  // The list claims 9 decimals for a mint whose account says 6. The balance must follow the
  // account, 3000000 / 10^6 = 3; the list's figure would give 0.003. The cache keeps the list's 9
  // all the same.
  f.jupiter.setTokenList(200, json::array({{{"address", kListedMint}, {"symbol", "POPCAT"}, {"decimals", 9}},
                                           {{"address", kUsdcMint}, {"symbol", "USDC"}, {"decimals", 6}}}));
  auto client = f.connected();
  auto rows = run(client->fetchBalance());
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  std::vector<std::pair<std::string, double>> got;
  for (const auto& r : *rows) {
    got.emplace_back(r.currency, r.total);
    EXPECT_EQ(r.free, r.total);
    EXPECT_EQ(r.used, 0);
  }
  // Native SOL comes first, then the accounts in the endpoint's order without the empty one. A
  // mint with no symbol anywhere shows its first six characters.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, double>>{
                     {"SOL", 2.5}, {"USDC", 12.5}, {"9xQeWv", 42}, {"POPCAT", 3}, {"SOL", 1}}));
  // Two unknown mints, one token-list request; the metadata stays for later calls.
  EXPECT_EQ(f.jupiter.tokens().request_count(), 1u);
  EXPECT_EQ(f.jupiter.tokens().requests()[0].header("x-api-key"), "jup-key");
  EXPECT_EQ(f.caches.tokenMetaCache.at(kListedMint).decimals, 9);
  ASSERT_TRUE(run(client->fetchBalance()).ok());
  EXPECT_EQ(f.jupiter.tokens().request_count(), 1u);  // fresh for ten minutes
  // Advancing by exactly the cache lifetime already makes the list stale, so an entry is fresh
  // only while its age is below that.
  f.clock.advance(std::chrono::milliseconds(TOKEN_LIST_CACHE_TTL));
  ASSERT_TRUE(run(client->fetchBalance()).ok());
  EXPECT_EQ(f.jupiter.tokens().request_count(), 2u);  // the unlisted mint asks again once stale
}

// A configured wallet whose holdings cannot be read is a failure, never an empty wallet.
TEST(JupiterBalance, FailsWhenTheEndpointFailsForAConfiguredWallet) {
  struct Case {
    const char* method;
    FakeSolanaRpc::Fault fault;
    std::string message;
  };
  const Case cases[] = {
      {"getBalance", FakeSolanaRpc::Fault::RpcError, "Solana RPC getBalance failed: Node is behind by 42 slots"},
      {"getTokenAccountsByOwner", FakeSolanaRpc::Fault::HttpError,
       "Solana RPC getTokenAccountsByOwner failed: HTTP 503"},
      {"getBalance", FakeSolanaRpc::Fault::Stall,
       "Solana RPC getBalance failed: read response from 127.0.0.1: timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Fixture f;
    auto o = f.options();
    // Keeps the stalled case short; it ends when this limit passes.
    o.endpoints.timeout = 300ms;
    auto client = f.connected(o);
    // Set after connecting, so that the fault hits fetchBalance and not the setup.
    f.rpc.setFault(c.method, c.fault);
    // Starts as a success on purpose: if the call never assigned it, the next check would fail.
    base::Result<std::vector<ExchangeBalance>> rows = std::vector<ExchangeBalance>{};
    Logs logs = captured([&] { rows = run(client->fetchBalance()); });
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error().message(), c.message);
    EXPECT_NE(logs.err.find("[Jupiter] fetchBalance failed: " + c.message), std::string::npos);
  }
}

TEST(JupiterBalance, WithoutAWalletIsEmpty) {
  Fixture f;
  auto client = f.connected(f.options("jup-key", ""));
  Logs logs = captured([&] {
    auto rows = run(client->fetchBalance());
    ASSERT_TRUE(rows.ok());
    EXPECT_TRUE(rows->empty());
  });
  EXPECT_NE(logs.err.find("[Jupiter] Balance fetching requires Solana wallet configuration"), std::string::npos);
  // The missing wallet is noticed before anything is sent to the endpoint.
  EXPECT_TRUE(f.rpc.calls("getBalance").empty());
}

TEST(JupiterSwap, SignsTheOrderExecutesItAndAnswersTheClosedOrder) {
  Fixture f;
  // Differs from the signature the client computes itself, which shows that the order's id is
  // taken from the execute answer.
  f.jupiter.setExecuteSignature("5sigOfTheLandedSwap");
  auto client = f.connected();
  auto order = run(client->createSwapByMint({"sol", "usdc", 0.1, std::nullopt}));
  ASSERT_TRUE(order.ok()) << order.error().message();
  EXPECT_EQ(f.jupiter.verifiedExecutes(), 1u) << f.jupiter.lastExecuteFault();
  EXPECT_EQ(order->id, "5sigOfTheLandedSwap");
  EXPECT_EQ(order->symbol, std::string(kSolMint) + "/" + kUsdcMint);
  EXPECT_EQ(order->type, "market");
  EXPECT_EQ(order->side, "sell");
  // A swap by mint reports no price, so 0 stands for "not given". The filled amount is the amount
  // that was asked for.
  EXPECT_EQ(order->price, 0);
  EXPECT_EQ(order->amount, 0.1);
  EXPECT_EQ(order->filled, 0.1);
  EXPECT_EQ(order->status, "closed");
  EXPECT_EQ(order->timestamp, f.clock.now());

  auto orders = f.aggregator("/ultra/v1/order");
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].query("inputMint"), kSolMint);
  EXPECT_EQ(orders[0].query("outputMint"), kUsdcMint);
  // 0.1 SOL x 10^9. Since 0.1 has no exact binary form, this also checks that the conversion gives
  // neither 99999999 nor an exponent such as 1e8.
  EXPECT_EQ(orders[0].query("amount"), "100000000");
  // The request left the slippage out, so the default of 50 basis points is sent.
  EXPECT_EQ(orders[0].query("slippageBps"), "50");
  EXPECT_EQ(orders[0].query("taker"), kWallet);
  auto exec = f.aggregator("/ultra/v1/execute");
  ASSERT_EQ(exec.size(), 1u);
  EXPECT_EQ(exec[0].header("Content-Type"), "application/json");
  EXPECT_EQ(exec[0].header("x-api-key"), "jup-key");
  // The id from the order's answer has to come back with the signed transaction, as it ties the
  // execute to that order.
  EXPECT_EQ(exec[0].json()["requestId"], "req-1");
}

TEST(JupiterSwap, RefusesToSignATransactionItDoesNotPay) {
  struct Case {
    const char* name;
    // Builds the transaction the fake hands out, given the wallet's key as taker. In Solana the
    // first account key of a message is the fee payer, so the cases vary who is at index 0.
    std::function<support::TxLayout(const support::Key32&)> layout;
    std::string message;
  };
  const std::string ours = kWallet;
  const Case cases[] = {
      {"another fee payer",
       [](const support::Key32& taker) {
         auto t = support::TxLayout::swapFor(support::key32(0x66));
         t.keys[1] = taker;  // the wallet is in the message, but only as an account
         return t;
       },
       "Refusing to sign the Jupiter Ultra order: its fee payer is " + PublicKey{support::key32(0x66)}.toBase58() +
           ", not the configured wallet " + ours},
      {"a co-signer pays",
       [](const support::Key32& taker) {
         auto t = support::TxLayout::swapFor(support::key32(0x66));
         // With two required signatures the wallet at index 1 is a genuine signer, so signing
         // would be technically possible. It is refused because being a signer is not enough; the
         // wallet has to be the payer.
         t.requiredSignatures = 2;
         t.readonlyUnsigned = 1;
         t.keys[1] = taker;
         return t;
       },
       "Refusing to sign the Jupiter Ultra order: its fee payer is " + PublicKey{support::key32(0x66)}.toBase58() +
           ", not the configured wallet " + ours},
      {"a message that does not parse",
       [](const support::Key32& taker) {
         auto t = support::TxLayout::swapFor(taker);
         // Here the wallet does pay, so only the parse can refuse it: an instruction refers to
         // account 200, which the message does not have.
         t.instructions[1].accounts.push_back(200);
         return t;
       },
       "Refusing to sign the Jupiter Ultra order"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.jupiter.setOrderLayout(c.layout);
    auto client = f.connected();
    auto order = run(client->createSwapByMint({"SOL", "USDC", 1, std::nullopt}));
    ASSERT_FALSE(order.ok());
    EXPECT_EQ(order.error().message(), c.message);
    // Nothing may be posted after a refusal, so the error alone is not sufficient proof.
    EXPECT_TRUE(f.aggregator("/ultra/v1/execute").empty());
  }
}

// The order names the swap it built; the wallet signs only the swap that was asked for.
TEST(JupiterSwap, RefusesToSignAnOrderForAnotherSwapThanAsked) {
  struct Case {
    nlohmann::json fields;
    std::string message;
  };
  // Each case alters one field of an otherwise matching answer. The request is for 1 SOL, or
  // 1000000000 atomic units, and an inAmount that is one unit higher is already refused: there is
  // no tolerance.
  const Case cases[] = {
      {{{"inputMint", kUsdcMint}},
       fmt::format("Refusing to sign the Jupiter Ultra order: its inputMint is {}, not the {} asked for", kUsdcMint,
                   kSolMint)},
      {{{"outputMint", kSolMint}},
       fmt::format("Refusing to sign the Jupiter Ultra order: its outputMint is {}, not the {} asked for", kSolMint,
                   kUsdcMint)},
      {{{"inAmount", "1000000001"}},
       "Refusing to sign the Jupiter Ultra order: its inAmount is 1000000001, not the 1000000000 asked for"},
      {{{"swapMode", "ExactOut"}},
       "Refusing to sign the Jupiter Ultra order: its swapMode is ExactOut, not the ExactIn asked for"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields.dump());
    Fixture f;
    f.jupiter.setOrderFields(c.fields);
    auto client = f.connected();
    auto order = run(client->createSwapByMint({"SOL", "USDC", 1, std::nullopt}));
    ASSERT_FALSE(order.ok());
    EXPECT_EQ(order.error().message(), c.message);
    EXPECT_TRUE(f.aggregator("/ultra/v1/execute").empty());
  }
}

TEST(JupiterSwap, AnExecuteWithoutAFinalAnswerIsAnUnknownOutcomeWithTheSignature) {
  struct Case {
    FakeJupiter::ExecuteMode mode;
    std::optional<std::string> message;  // none: outcome unknown
  };
  // Fail is a definite answer, so it is reported as an ordinary failure that may be tried again. A
  // server error or a stall says nothing about whether the transaction landed, so both must be
  // unknown outcomes.
  const Case cases[] = {
      {FakeJupiter::ExecuteMode::Fail, "Jupiter Ultra swap failed: Slippage tolerance exceeded"},
      {FakeJupiter::ExecuteMode::ServerError, std::nullopt},
      {FakeJupiter::ExecuteMode::Stall, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.mode));
    Fixture f;
    f.jupiter.setExecuteMode(c.mode);
    auto o = f.options();
    o.endpoints.timeout = 300ms;
    auto client = f.connected(o);
    auto order = run(client->createSwapByMint({"SOL", "USDC", 1, std::nullopt}));
    ASSERT_FALSE(order.ok());
    auto exec = f.aggregator("/ultra/v1/execute");
    // Exactly one execute: an unclear answer must not make the client post the transaction again.
    ASSERT_EQ(exec.size(), 1u);
    if (c.message) {
      EXPECT_EQ(order.error().message(), *c.message);
      EXPECT_FALSE(hasKind(order.error(), ErrorKind::OrderOutcomeUnknown));
      continue;
    }
    EXPECT_TRUE(hasKind(order.error(), ErrorKind::OrderOutcomeUnknown));
    // The signature named is the one the posted transaction carries.
    auto wire = base::base64_decode(exec[0].json()["signedTransaction"].get<std::string>());
    std::vector<std::string> sigs;
    std::string message;
    ASSERT_TRUE(support::splitTransaction(*wire, sigs, message));
    // The first signature of a Solana transaction is the fee payer's and serves as the
    // transaction's id, so it is the one a user can look up on chain.
    std::string signature = base58Encode(toBytes(sigs[0]));
    // Only the start is compared, which leaves room for the cause that may follow and differs
    // between the two modes.
    EXPECT_EQ(
        order.error().message().rfind("Jupiter Ultra swap outcome unknown: the signed transaction " + signature +
                                          " was sent and may have landed. Check it on chain before swapping again.",
                                      0),
        0u)
        << order.error().message();
  }
}

TEST(JupiterSwap, OrderFailuresAreReportedBeforeAnythingIsSigned) {
  Fixture f;
  auto client = f.connected();
  f.jupiter.setOrderReply(400, {{"error", "Insufficient funds"}});
  auto refused = run(client->createSwapByMint({"SOL", "USDC", 1, std::nullopt}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Jupiter Ultra order failed: HTTP 400 Insufficient funds");
  // HTTP 200 alone does not make an order: without a transaction there is nothing to sign, and the
  // answer's error text has to reach the caller.
  f.jupiter.setOrderReply(200, {{"requestId", "r"}, {"transaction", nullptr}, {"error", "Route not found"}});
  auto empty = run(client->createSwapByMint({"SOL", "USDC", 1, std::nullopt}));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "Jupiter Ultra order missing transaction/requestId: Route not found");
  EXPECT_TRUE(f.aggregator("/ultra/v1/execute").empty());
}

TEST(JupiterSwap, TimesOutAStalledOrder) {
  Fixture f;
  auto o = f.options();
  o.endpoints.timeout = 300ms;
  auto client = f.connected(o);
  support::HttpReply stall = support::HttpReply::json(200, json::object());
  // Far longer than the client's 300 ms and the 10 seconds of run, so only the client's own time
  // limit can produce the expected error. The reply is queued after connecting, which makes the
  // order the next request.
  stall.head_delay = std::chrono::minutes(5);
  f.jupiter.api().enqueue(stall);
  auto order = run(client->createSwapByMint({"SOL", "USDC", 1, std::nullopt}));
  ASSERT_FALSE(order.ok());
  // A stalled order is a plain timeout, unlike a stalled execute: nothing was signed yet, so no
  // swap can have landed.
  EXPECT_EQ(order.error().code(), base::Errc::TimedOut);
  EXPECT_TRUE(f.aggregator("/ultra/v1/execute").empty());
}

TEST(JupiterCreateOrder, SellsTheBaseAndRefusesABuyWhoseAmountItCannotHonour) {
  Fixture f;
  auto client = f.connected();
  // Type and side are accepted in any case, and the side comes back in lower case. The price is
  // only carried over to the returned order.
  auto sell = run(client->createOrder("SOL/USDC", "MARKET", "Sell", 10, 150.5));
  ASSERT_TRUE(sell.ok()) << sell.error().message();
  EXPECT_EQ(sell->side, "sell");
  EXPECT_EQ(sell->price, 150.5);
  EXPECT_EQ(sell->amount, 10);
  auto orders = f.aggregator("/ultra/v1/order");
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].query("amount"), "10000000000");  // 10 SOL
  EXPECT_EQ(orders[0].query("inputMint"), kSolMint);

  struct Case {
    std::string symbol, type, side;
    double amount;
    std::string message;
  };
  // Every case must be refused before a request goes out. EUR fails here although the ticker
  // accepts it, because a swap needs a mint for both sides.
  const Case cases[] = {
      {"SOL/USDC", "market", "buy", 10,
       "Jupiter cannot buy an exact amount of SOL: a swap spends an exact amount of its input. Swap USDC for SOL with "
       "swap_by_mint, giving the amount of USDC to spend."},
      {"SOL/USDC", "limit", "sell", 10, "Jupiter Ultra only supports market-style swaps via createOrder"},
      {"SOL/USDC", "market", "sell", 0, "Order amount must be greater than 0"},
      {"SOL", "market", "sell", 1, "Invalid symbol format for Jupiter: SOL"},
      {"SOL/EUR", "market", "sell", 1, "Unsupported token pair for Jupiter: SOL/EUR"},
      {"SOL/USDC", "market", "hold", 1, "Unsupported order side for Jupiter: hold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = run(client->createOrder(c.symbol, c.type, c.side, c.amount, std::nullopt));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Still only the order of the sale above, so none of the refused cases reached the aggregator.
  EXPECT_EQ(f.aggregator("/ultra/v1/order").size(), 1u);

  auto walletless = f.connected(f.options("jup-key", ""));
  auto noWallet = run(walletless->createOrder("SOL/USDC", "market", "sell", 1, std::nullopt));
  ASSERT_FALSE(noWallet.ok());
  EXPECT_EQ(noWallet.error().message(), "Jupiter order creation requires a configured Solana wallet");
  // Cancelling is answered with a successful false, not an error: a swap comes back already
  // closed, which leaves nothing to cancel.
  EXPECT_FALSE(run(client->cancelOrder("x", "SOL/USDC")).value());
}

TEST(JupiterQuote, ConvertsAmountsBothWaysWithoutSigning) {
  Fixture f;
  // This mint is not a known token, so its 9 decimals can only come from the mint account. They
  // turn outAmount 2500000000 into 2.5.
  f.rpc.setMint(kListedMint, 9);
  f.jupiter.setOutAmount("2500000000");
  auto client = f.connected();
  auto q = run(client->getSwapQuoteByMint({"usdc", kListedMint, 12.5, 0.7}));
  ASSERT_TRUE(q.ok()) << q.error().message();
  EXPECT_EQ(q->inputMint, kUsdcMint);
  EXPECT_EQ(q->outputMint, kListedMint);
  EXPECT_EQ(q->inputAmount, 12.5);
  EXPECT_EQ(q->outputAmount, 2.5);
  // The requested slippage of 0.7 basis points must become 1. Cutting off the fraction would send
  // 0 and allow no slippage at all.
  EXPECT_EQ(q->slippageBps, 1);
  EXPECT_EQ(q->requestId, "req-1");
  auto orders = f.aggregator("/ultra/v1/order");
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].query("amount"), "12500000");
  EXPECT_EQ(orders[0].query("slippageBps"), "1");
  EXPECT_EQ(orders[0].query("taker"), kWallet);
  EXPECT_TRUE(f.aggregator("/ultra/v1/execute").empty());
  // One lookup, for the output mint; the decimals of USDC are known without asking.
  EXPECT_EQ(f.rpc.calls("getAccountInfo").size(), 1u);

  auto defaults = run(client->getSwapQuoteByMint({"SOL", "USDC", 1, std::nullopt}));
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->slippageBps, 50);
  EXPECT_EQ(f.aggregator("/ultra/v1/order")[1].query("slippageBps"), "50");
}

TEST(JupiterQuote, FailuresOfTheArgumentsAndTheAnswer) {
  Fixture f;
  JupiterClient cold(f.options("jup-key", ""));
  // The decimals of an unknown mint need the endpoint, so this quote requires a connect, while the
  // next one does not.
  auto notConnected = run(cold.getSwapQuoteByMint({"SOL", kListedMint, 1, std::nullopt}));
  ASSERT_FALSE(notConnected.ok());
  EXPECT_EQ(notConnected.error().message(), "Jupiter client is not connected");
  // Known tokens quote before any connect, and without a wallet there is no taker.
  auto known = run(cold.getSwapQuoteByMint({"SOL", "USDC", 1, std::nullopt}));
  ASSERT_TRUE(known.ok()) << known.error().message();
  EXPECT_FALSE(f.aggregator("/ultra/v1/order")[0].query("taker"));

  auto client = f.connected();
  struct Case {
    SwapRequest request;
    std::string message;
  };
  // The first case gives SOL once as a symbol and once as its mint, so the comparison has to
  // follow the resolving. The last is a valid key without a mint account: quoting with guessed
  // decimals would misstate the amounts.
  const Case cases[] = {
      {{"SOL", kSolMint, 1, std::nullopt}, "Input and output token must be different"},
      {{"SOL", "USDC", 0, std::nullopt}, "Quote amount must be greater than 0"},
      {{"SOL", "not-a-mint", 1, std::nullopt}, "Invalid Solana mint address or unsupported symbol: not-a-mint"},
      {{"SOL", kUnlistedMint, 1, std::nullopt},
       std::string("Unable to resolve token decimals for mint: ") + kUnlistedMint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto q = run(client->getSwapQuoteByMint(c.request));
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error().message(), c.message);
  }
  // An output of 0 is treated like a missing one, so a caller never gets a quote that promises
  // nothing.
  f.jupiter.setOrderReply(200, {{"inAmount", "1000000000"}, {"outAmount", "0"}, {"requestId", "r"}});
  auto noOut = run(client->getSwapQuoteByMint({"SOL", "USDC", 1, std::nullopt}));
  ASSERT_FALSE(noOut.ok());
  EXPECT_EQ(noOut.error().message(), "Jupiter quote missing outAmount");
}

TEST(JupiterResolve, SymbolsInAnyCaseAndCanonicalMints) {
  Fixture f;
  JupiterClient client(f.options());
  // Surrounding spaces and letter case are ignored for symbols. A mint is trimmed too, but its
  // case has to stay, since Base58 distinguishes it.
  EXPECT_EQ(client.resolveMint(" Bonk ").value(), "DezXAZ8z7PnrnRJjz3wXBoRgixCa6xjnB7YaB1pPB263");
  EXPECT_EQ(client.resolveMint(kJupMint).value(), kJupMint);
  EXPECT_EQ(client.resolveMint(std::string(" ") + kListedMint).value(), kListedMint);
  // Every character is valid Base58, so only the decoded length, which must be 32 bytes, rules it
  // out.
  auto bad = client.resolveMint("o11111111111111111111111111111111111111112");  // 31 bytes
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "Invalid Solana mint address or unsupported symbol: o11111111111111111111111111111111111111112");
  // A known symbol gives its decimals without a connect, as this client never had one.
  EXPECT_EQ(run(client.resolveTokenDecimals("bonk")).value(), 5);
}

}  // namespace
