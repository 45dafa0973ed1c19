// The sidebar of the real `tavik` in tmux, filled by the real core it starts from the fake
// exchange's accounts.

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "e2e/tmux_session.hpp"
#include "support/fake_exchange.hpp"
#include "support/startup_temp_home.hpp"

#ifdef TAVIK_BINARY

namespace {

using namespace std::chrono_literals;
using e2e::run;
using e2e::Tmux;

// The real tavik starts its own core, which reaches the fake exchange and wallet through the host
// variables tavik passes on; the sidebar shows the balances, positions and watchlist they hold.
TEST(Screen, SidebarShowsBalancesPositionsAndWatchlistFromTheRealCore) {
  if (run("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  support::StartupTempHome home;
  home.write_settings(R"({"binance": {"api_key": "test-key", "secret": "test-secret"}, "agent": {"openai_api_key": "k"},
                          "watchlist_symbols": ["BTC/USDT", "ETH/USDT"]})");
  support::FakeExchange exchange;
  using Api = support::FakeExchange::Api;
  exchange.setSpotBalance("BTC", 0.5, 0.25);
  exchange.setSpotBalance("USDT", 120, 0);
  exchange.setTicker(Api::Spot, "BTCUSDT", {60000, 59990, 60010, 1200, 72'000'000, 2.5});
  exchange.setTicker(Api::Spot, "ETHUSDT", {3000, 2999, 3001, 9000, 27'000'000, -1.25});
  exchange.setLeverage(Api::UsdM, "BTCUSDT", 10);
  exchange.setPosition(Api::UsdM, "BTCUSDT", {"BOTH", 0.02, 60000, 61000, 20});
  exchange.setFuturesAsset(Api::UsdM, "USDT", 500);
  std::string env;
  for (const char* name :
       {"TAVIK_BINANCE_SPOT_BASE_URL", "TAVIK_BINANCE_USDM_BASE_URL", "TAVIK_BINANCE_COINM_BASE_URL"})
    env += fmt::format("{}={} ", name, exchange.url());
  for (const char* name : {"TAVIK_OPENAI_BASE_URL", "TAVIK_DEXSCREENER_BASE_URL", "TAVIK_BINANCE_WEB3_BASE_URL"})
    env += fmt::format("{}=http://127.0.0.1:9 ", name);

  Tmux tmux(home.root().string(), 160, 45, env);
  ASSERT_TRUE(tmux.wait_for({"Total: $45120.00", "● BTC     0.7500 $45000.00", "● USDT  120.0000 $120.00",
                             "│BTC                      60000 ▲2.5% │", "│ETH                     3000.0 ▼1.2% │"},
                            30s))
      << tmux.screen();
  // Tab leaves the input line; Right turns to the perpetuals tab.
  tmux.keys("Tab");
  tmux.keys("Right");
  ASSERT_TRUE(tmux.wait_for({"PERPS  Total: $500.00", "● BTC/USDT:USDT […    0.020"}, 10s)) << tmux.screen();
  tmux.keys("Tab");
  tmux.type("/quit");
  tmux.keys("Enter");
  ASSERT_TRUE(tmux.wait_dead()) << tmux.screen();
  // The portfolio and market rows came from the fake's accounts, read with the configured key.
  EXPECT_FALSE(exchange.requestsTo("GET", "/api/v3/account").empty());
  EXPECT_FALSE(exchange.requestsTo("GET", "/fapi/v2/positionRisk").empty());
}

}  // namespace

#endif
