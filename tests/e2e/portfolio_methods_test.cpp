// portfolio.getSpot, portfolio.getPerps and market.getWatchlist answered over TCP by the real
// tavik-core, its exchange and Solana clients pointed at the fakes by their host variables.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent_core_process.hpp"
#include "support/fake_exchange.hpp"
#include "support/fake_jupiter.hpp"
#include "support/fake_solana_rpc.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using support::FakeExchange;
using Api = FakeExchange::Api;

// RFC 8032 test 1, and its public key.
constexpr const char* kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* kWallet = "FVen3X669xLzsi6N2V91DoiyzHzg1uAgqiT8jZ9nS96Z";
constexpr const char* kUsdcMint = "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v";

// The fakes, filled with one account, and the environment that points a core at them.
struct Venues {
  FakeExchange exchange;
  support::FakeJupiter jupiter;
  support::FakeSolanaRpc rpc;

  Venues() {
    exchange.setSpotBalance("BTC", 0.5, 0.25);
    exchange.setSpotBalance("ETH", 0, 0);
    exchange.setSpotBalance("USDT", 120, 0);
    exchange.setTicker(Api::Spot, "BTCUSDT", {60000, 59990, 60010, 1200, 72'000'000, 2.5});
    exchange.setTicker(Api::Spot, "ETHUSDT", {3000, 2999, 3001, 9000, 27'000'000, -1.25});
    exchange.setTicker(Api::Spot, "SOLUSDT", {150, 149.9, 150.1, 50000, 7'500'000, 4});
    exchange.setTicker(Api::Spot, "ETHBTC", {0.05, 0.05, 0.05, 100, 5, 0});
    exchange.setLeverage(Api::UsdM, "BTCUSDT", 10);
    exchange.setPosition(Api::UsdM, "BTCUSDT", {"BOTH", 0.02, 60000, 61000, 20});
    exchange.setLeverage(Api::CoinM, "ETHUSD_PERP", 4);
    exchange.setPosition(Api::CoinM, "ETHUSD_PERP", {"BOTH", -3, 3100, 3000, 0.01});
    exchange.setFuturesAsset(Api::UsdM, "USDT", 500);
    exchange.setFuturesAsset(Api::CoinM, "BTC", 0.01);
    rpc.setBalance(kWallet, 2'000'000'000);
    rpc.addTokenAccount(kWallet, {"A1", kUsdcMint, "5000000", 6, "5"});
  }

  std::map<std::string, std::string> env(bool withWallet = true) const {
    std::map<std::string, std::string> e = {
        {"BINANCE_API_KEY", "test-key"},
        {"BINANCE_SECRET", "test-secret"},
        {"TAVIK_BINANCE_SPOT_BASE_URL", exchange.url()},
        {"TAVIK_BINANCE_USDM_BASE_URL", exchange.url()},
        {"TAVIK_BINANCE_COINM_BASE_URL", exchange.url()},
        {"TAVIK_JUPITER_BASE_URL", jupiter.url()},
        {"TAVIK_JUPITER_TOKENS_BASE_URL", jupiter.tokensUrl()},
        {"TAVIK_DEXSCREENER_BASE_URL", "http://127.0.0.1:9"},
        {"TAVIK_BINANCE_WEB3_BASE_URL", "http://127.0.0.1:9"},
        {"SOLANA_RPC_URL", rpc.url()},
    };
    if (withWallet) e["SOLANA_PRIVATE_KEY"] = kSeedHex;
    return e;
  }
};

// The reply's result, or its error, as ordered JSON text (the key order the front end sees).
std::string answer(const agent_e2e::CoreProcess& core, const std::string& method, nlohmann::json params) {
  auto client = core.connect();
  if (!client.connected()) return "no connection";
  nlohmann::json req = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", std::move(params)}};
  if (!client.send(req.dump() + "\n")) return "not sent";
  auto line = client.readLine(10s);
  if (!line) return "no answer";
  auto j = ordered_json::parse(*line, nullptr, false);
  if (j.is_discarded()) return "not JSON: " + *line;
  return j.contains("result") ? j["result"].dump() : j["error"].dump();
}

// The perpetual portfolio needs the futures instances, which the warm-up connects.
bool warmedUp(const agent_e2e::CoreProcess& core) {
  return support::eventually(
      [&] { return answer(core, "portfolio.getPerps", nlohmann::json::array()).rfind("{\"total_pnl\"", 0) == 0; }, 10s);
}

TEST(PortfolioMethods, SpotPerpsAndWatchlistOverTcpFromTheRealCore) {
  Venues v;
  agent_e2e::CoreProcess core("http://127.0.0.1:9", v.env());
  ASSERT_TRUE(core.start()) << core.logs();
  ASSERT_TRUE(warmedUp(core)) << core.logs();

  // Exchange rows first, then the wallet's; USDT is 1, the rest priced by the live tickers.
  EXPECT_EQ(
      answer(core, "portfolio.getSpot", nlohmann::json::array()),
      R"({"total_usd":45425.0,"assets":[)"
      R"({"symbol":"BTC","amount":0.75,"value_usd":45000.0,"network":"BSC","exchange":"binance","change_24h":null},)"
      R"({"symbol":"USDT","amount":120.0,"value_usd":120.0,"network":"BSC","exchange":"binance","change_24h":null},)"
      R"({"symbol":"SOL","amount":2.0,"value_usd":300.0,"network":"SOL","exchange":"jupiter","change_24h":null},)"
      R"({"symbol":"USDC","amount":5.0,"value_usd":5.0,"network":"SOL","exchange":"jupiter","change_24h":null}]})")
      << core.logs();

  auto perps = ordered_json::parse(answer(core, "portfolio.getPerps", nlohmann::json::array()), nullptr, false);
  ASSERT_TRUE(perps.is_object());
  EXPECT_EQ(perps["total_pnl"], 20.01);
  EXPECT_EQ(perps["usdm_total_usd"], 500.0);
  EXPECT_EQ(perps["coinm_total_usd"], 600.0);  // 0.01 BTC at 60,000
  ASSERT_EQ(perps["positions"].size(), 2u) << perps.dump();
  EXPECT_EQ(perps["positions"][0].dump(),
            R"({"symbol":"BTC/USDT:USDT [USDM]","side":"long","size":0.02,"entry_price":60000.0,"mark_price":61000.0,)"
            R"("pnl":20.0,"pnl_percent":)" +
                perps["positions"][0]["pnl_percent"].dump() + R"(,"leverage":10.0,"exchange":"binance"})");
  EXPECT_EQ(perps["positions"][1]["symbol"], "ETH/USD:ETH [COINM]");
  EXPECT_EQ(perps["positions"][1]["side"], "short");
  EXPECT_EQ(perps["positions"][1]["size"], 3.0);
  EXPECT_EQ(perps["positions"][1]["leverage"], 4.0);

  // Requested symbols come back as sent, in order, twice when asked twice; unknown ones drop out.
  EXPECT_EQ(answer(core, "market.getWatchlist", {{"symbols", {"BTC/USDT", "NOPE/USDT", "eth/usdt", "BTC/USDT"}}}),
            R"({"tickers":[{"symbol":"BTC/USDT","last":60000.0,"change_24h":2.5,"volume":1200.0},)"
            R"({"symbol":"eth/usdt","last":3000.0,"change_24h":-1.25,"volume":9000.0},)"
            R"({"symbol":"BTC/USDT","last":60000.0,"change_24h":2.5,"volume":1200.0}]})");
  // Without symbols: the most traded spot markets, by quote volume.
  EXPECT_EQ(answer(core, "market.getWatchlist", {{"symbols", {" ", ""}}}),
            R"({"tickers":[{"symbol":"BTC/USDT","last":60000.0,"change_24h":2.5,"volume":72000000.0},)"
            R"({"symbol":"ETH/USDT","last":3000.0,"change_24h":-1.25,"volume":27000000.0},)"
            R"({"symbol":"SOL/USDT","last":150.0,"change_24h":4.0,"volume":7500000.0},)"
            R"({"symbol":"ETH/BTC","last":0.05,"change_24h":0.0,"volume":5.0}]})");
}

TEST(PortfolioMethods, AFailingWalletFailsTheSpotPortfolioUnlessPartialBalancesAreAllowed) {
  for (bool allowPartial : {false, true}) {
    SCOPED_TRACE(allowPartial ? "partial allowed" : "partial refused");
    Venues v;
    v.rpc.setFault("getBalance", support::FakeSolanaRpc::Fault::HttpError);
    auto env = v.env();
    if (allowPartial) env["TAVIK_ALLOW_PARTIAL_BALANCES"] = "1";
    agent_e2e::CoreProcess core("http://127.0.0.1:9", env);
    ASSERT_TRUE(core.start()) << core.logs();
    auto spot = ordered_json::parse(answer(core, "portfolio.getSpot", nlohmann::json::array()), nullptr, false);
    ASSERT_TRUE(spot.is_object()) << core.logs();
    if (allowPartial) {
      ASSERT_TRUE(spot.contains("assets")) << spot.dump();
      EXPECT_EQ(spot["total_usd"], 45120.0);
      for (const auto& a : spot["assets"]) EXPECT_EQ(a["exchange"], "binance");
    } else {
      EXPECT_EQ(spot["code"], -32000);
      EXPECT_EQ(spot["message"].get<std::string>().rfind("Error: balances failed for: jupiter: ", 0), 0u)
          << spot.dump();
    }
  }
}

}  // namespace
