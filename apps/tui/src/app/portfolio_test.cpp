/*
 * Tests symbol normalising, the watchlist edits with their saves, and the conversion of spot and
 * perps answers into rows and totals. Each App test drives a TestApp and checks the App's fields;
 * the watchlist tests also read the recorded saves from its world.
 */
#include "app/portfolio.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "app/test_services.hpp"

namespace tavik {
namespace {

using testing::TestApp;

TEST(Watchlist, NormalizeSymbol) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Covers a bare symbol, a pair with spaces around it, empty and blank text, and a symbol with a
  // settlement suffix, which must pass through unchanged.
  for (Case c : {Case{"btc", "BTC/USDT"}, Case{" eth/btc ", "ETH/BTC"}, Case{"", ""}, Case{"   ", ""},
                 Case{"BTC/USDT:USDT", "BTC/USDT:USDT"}, Case{"sol", "SOL/USDT"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_symbol(c.in), c.out);
  }
}

TEST(Watchlist, AddIgnoresDuplicatesAndSelectsTheNewSymbol) {
  TestApp t({"BTC/USDT"});
  t->add_watchlist_symbol("btc");
  EXPECT_EQ(t->watchlist, std::vector<std::string>{"BTC/USDT"});
  // A rejected duplicate must not cause a save either.
  EXPECT_TRUE(t.world->saved_watchlists.empty());
  t->add_watchlist_symbol("ETH");
  EXPECT_EQ(t->watchlist, (std::vector<std::string>{"BTC/USDT", "ETH/USDT"}));
  EXPECT_EQ(t->market_selected, 1u);
  EXPECT_EQ(t.world->saved_watchlists.back(), t->watchlist);
  t->add_watchlist_symbol("  ");
  EXPECT_EQ(t->watchlist.size(), 2u);
}

TEST(Watchlist, UpdateAndRemove) {
  TestApp t({"BTC/USDT", "ETH/USDT"});
  t.world->saves_fail = true;  // the in-memory list still changes
  update_watchlist_symbol(t->watchlist, 1, "   ", t->services.save_watchlist);
  EXPECT_EQ(t->watchlist[1], "ETH/USDT");
  update_watchlist_symbol(t->watchlist, 5, "x", t->services.save_watchlist);
  update_watchlist_symbol(t->watchlist, 1, "btc", t->services.save_watchlist);  // no duplicate test
  EXPECT_EQ(t->watchlist, (std::vector<std::string>{"BTC/USDT", "BTC/USDT"}));

  t->market_selected = 1;
  t->remove_selected_symbol();
  EXPECT_EQ(t->market_selected, 0u);
  t->remove_selected_symbol();
  EXPECT_TRUE(t->watchlist.empty());
  EXPECT_EQ(t->market_selected, 0u);
  t->remove_selected_symbol();  // nothing left: nothing happens
  // One save from the accepted update and two from the removals. The blank text, the index out of
  // range and the removal from an empty list add none. Failing saves are recorded too.
  EXPECT_EQ(t.world->saved_watchlists.size(), 3u);
}

TEST(Portfolio, SpotRowsAndSelectionClamp) {
  TestApp t;
  // Both start beyond the two rows that arrive, so each must be pulled back to index 1.
  t->portfolio_selected = 5;
  t->portfolio_scroll = 4;
  PortfolioResponse r;
  r.total_usd = 123.5;
  r.assets = {AssetBalance{"BTC", 0.5, 100, "bitcoin", std::string("binance"), 1.0},
              AssetBalance{"SOL", 2, 23.5, "solana", std::nullopt, std::nullopt}};
  t->apply_spot(r);
  EXPECT_FALSE(t->spot_loading);
  EXPECT_EQ(t->spot_total, 123.5);
  EXPECT_EQ(t->spot_rows, (std::vector<HoldingRow>{{"BTC", "bitcoin", 0.5, 100}, {"SOL", "solana", 2, 23.5}}));
  EXPECT_EQ(t->portfolio_selected, 1u);
  EXPECT_EQ(t->portfolio_scroll, 1u);
  // An empty answer must bring the selection to 0, not to a wrapped-around last index.
  t->apply_spot(PortfolioResponse{});
  EXPECT_EQ(t->portfolio_selected, 0u);
}

TEST(Portfolio, PerpsRowsTotalsAndAverages) {
  TestApp t;
  PerpsResponse r;
  r.total_pnl = 12;
  r.usdm_total_usd = 1000;
  r.coinm_total_usd = 50;
  r.positions = {PerpsPosition{"BTC/USDT:USDT", "long", 0.01, 0, 0, 5, 10, 5, "binance-usdm"},
                 PerpsPosition{"ETH/USD:ETH", "short", 1, 0, 0, 7, -4, 2, "binance-coinm"}};
  t->apply_perps(r);
  EXPECT_FALSE(t->perps_loading);
  EXPECT_EQ(t->perps_total, 1050);
  // The mean of 10 and -4. Averaging the neighbouring profit amounts, 5 and 7, would give 6, so a
  // mixed-up field would show.
  EXPECT_EQ(t->perps_pnl_percent_avg, 3);
  ASSERT_EQ(t->perps_rows.size(), 2u);
  EXPECT_EQ(t->perps_rows[0], (HoldingRow{"BTC/USDT:USDT (long)", "binance-usdm", 0.01, 10}));

  // No positions and an infinite total: the average must not divide by zero, and the sum falls
  // back to 0 while the received part stays infinite.
  r.positions.clear();
  r.usdm_total_usd = std::numeric_limits<double>::infinity();
  t->apply_perps(r);
  EXPECT_EQ(t->perps_total, 0);
  EXPECT_EQ(t->perps_pnl_percent_avg, 0);
  EXPECT_EQ(t->perps_usdm_total, std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace tavik
