/*
 * Checks the tool lists by exact name and order, the envelope by its exact text, the argument
 * readers by their default rules, and the exchange guards and switch tool by the messages they
 * give. The list test builds managers from credentials, while the guard and switch tests use
 * scripted clients behind a real manager, so no network is needed there. Tool bodies run through
 * testing::call, which waits for the finished envelope.
 */
#include "trading_tools/tool_sets.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "exchange/config.hpp"
#include "exchange/manager.hpp"
#include "trading_tools/exchange_guard.hpp"
#include "trading_tools/testing_exchange.hpp"
#include "trading_tools/tool_params.hpp"
#include "trading_tools/tool_response.hpp"

namespace trading_tools {
namespace {

using nlohmann::json;
using V = std::vector<std::string>;

// Reduces a list to its names in order, so one comparison catches a missing, extra, renamed or
// moved tool and prints both lists when it fails.
V names(const ToolList& tools) {
  V out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

// In the order in which buildToolSets appends the research families; adding a tool means adding
// its name at the same position here.
const V kResearch = {"get_top_gainers",
                     "get_top_losers",
                     "get_highest_volume",
                     "get_dex_trending_pairs",
                     "get_smart_money_signals",
                     "get_filtered_smart_money_signals",
                     "get_active_smart_money_signals",
                     "get_smart_money_top_gainers",
                     "get_smart_money_buy_signals",
                     "get_smart_money_sell_signals",
                     "get_meme_rush_tokens",
                     "get_filtered_meme_tokens",
                     "get_new_meme_launches",
                     "get_finalizing_memes",
                     "get_migrated_memes",
                     "get_safe_meme_tokens",
                     "get_topic_rush",
                     "get_filtered_topic_rush",
                     "get_viral_topics",
                     "get_pumpfun_tokens",
                     "get_fourmeme_tokens",
                     "get_ticker",
                     "get_chart",
                     "list_exchanges",
                     "health_check",
                     "technical_analysis",
                     "technical_analysis_multi_timeframe",
                     "get_indicator",
                     "find_support_resistance",
                     "webfetch"};

const V kPortfolio = {"get_spot_portfolio",   "get_perps_positions", "get_total_value",      "track_wallet_address",
                      "audit_token_security", "search_tokens",       "get_token_market_info"};

// Eight names come first and nineteen perpetual ones last, 27 in all. The two swap tools go
// between them, as in buildToolSets, which makes 29.
V tradingNames(bool jupiter) {
  V out = {"switch_exchange",     "place_market_order", "place_limit_order", "cancel_order",
           "search_spot_markets", "list_open_orders",   "cancel_all_orders", "list_spot_order_history"};
  if (jupiter) out.insert(out.end(), {"preview_swap_by_mint", "swap_by_mint"});
  out.insert(out.end(),
             {"place_perp_market_order", "place_perp_limit_order", "cancel_perp_order", "add_stop_loss_to_position",
              "add_take_profit_to_position", "close_perp_position", "get_perp_positions", "reduce_perp_position",
              "set_perp_leverage", "get_perp_leverage", "set_perp_margin_type", "get_perp_ticker", "get_funding_rate",
              "search_perp_markets", "get_position_mode", "set_position_mode", "list_perp_open_orders",
              "cancel_all_perp_orders", "list_perp_order_history"});
  return out;
}

TEST(ToolSets, ListsHoldTheirToolsInOrderAndSwapsOnlyWithTheAggregator) {
  struct Case {
    const char* label;
    exchange::SolanaConfig solana;
    bool jupiter;
    size_t trading;
  };
  // Either Solana key alone is enough to bring in the aggregator. The wallet key has spaces around
  // it and still counts, while a key of spaces only counts as none, so that case expects the same
  // 27 tools as no key at all.
  exchange::SolanaConfig none, walletKey, aggregatorKey, blanks;
  walletKey.privateKey = "  key  ";
  aggregatorKey.jupiterApiKey = "k";
  blanks.jupiterApiKey = "   ";
  for (const auto& c : {Case{"exchange credentials only", none, false, 27}, Case{"wallet key", walletKey, true, 29},
                        Case{"aggregator key", aggregatorKey, true, 29}, Case{"blank key", blanks, false, 27}}) {
    SCOPED_TRACE(c.label);
    auto em = std::make_shared<exchange::ExchangeManager>(exchange::BinanceConfig{}, c.solana);
    // No portfolio service is needed because the test only reads names and sizes and calls no
    // handler.
    auto sets = buildToolSets(em, nullptr);
    EXPECT_EQ(names(sets.research), kResearch);
    EXPECT_EQ(sets.research.size(), 30u);
    EXPECT_EQ(names(sets.portfolio), kPortfolio);
    EXPECT_EQ(sets.trading.size(), c.trading);
    EXPECT_EQ(names(sets.trading), tradingNames(c.jupiter));
  }
}

TEST(ToolSets, EveryToolHasADescriptionAndAnObjectSchemaOfDescribedParameters) {
  testing::Venues venues;
  auto sets = buildToolSets(venues.manager, nullptr);
  // Goes through all three lists with jupiter registered, so the swap tools are covered too.
  for (const auto* list : {&sets.research, &sets.portfolio, &sets.trading}) {
    for (const auto& t : *list) {
      SCOPED_TRACE(t.name);
      EXPECT_FALSE(t.description.empty());
      EXPECT_EQ(t.parameters["type"], "object");
      // The tool is const here, and a const lookup requires the key to exist. That holds for
      // schemas from schema::object, which writes "properties" even for a tool without parameters.
      for (const auto& [key, p] : t.parameters["properties"].items()) EXPECT_TRUE(p.contains("description")) << key;
    }
  }
}

TEST(ToolResponse, EnvelopesAreCompactWithKeysInTheOrderBuilt) {
  // "zeta" before "alpha" is deliberate input: a JSON type that sorts its keys would swap them,
  // and the text comparison would fail.
  ToolData data = {{"zeta", 1}, {"alpha", "a"}, {"nested", {{"y", true}, {"x", nullptr}}}};
  EXPECT_EQ(successResponse("t", data).dump(),
            R"({"success":true,"tool":"t","data":{"zeta":1,"alpha":"a","nested":{"y":true,"x":null}}})");
  EXPECT_EQ(errorResponse("t", base::Error("Not connected")).dump(),
            R"({"success":false,"tool":"t","error":"Not connected"})");
  EXPECT_EQ(errorResponse("t", "plain text").dump(), R"({"success":false,"tool":"t","error":"plain text"})");
}

TEST(ToolResponse, AbsentKeysAreLeftOutAtAnyDepthAndNonFiniteNumbersAreNull) {
  std::optional<double> none;
  double inf = std::numeric_limits<double>::infinity();
  // The two optional helpers side by side: "a" disappears from the output, "b" stays as null.
  // Below them, "deep" shows the removal inside a nested object, and the list shows an absent key
  // dropped within an item while an absent item itself turns into null.
  ToolData data = {{"a", orAbsent(none)},
                   {"b", orNull(none)},
                   {"c", {{"deep", absent()}, {"kept", 1}}},
                   {"list", {ToolData{{"x", absent()}, {"y", 2}}, absent()}},
                   {"pct", 0.0 / 0.0},
                   {"big", -inf}};
  EXPECT_EQ(
      successResponse("t", data).dump(),
      R"({"success":true,"tool":"t","data":{"b":null,"c":{"kept":1},"list":[{"y":2},null],"pct":null,"big":null}})");
}

// A body that throws where a free coroutine would fail: the call still answers its envelope.
boost::asio::awaitable<base::Result<ToolData>> throwingBody(json args) {
  // at() throws because the test passes an empty object. The exception leaves the coroutine where
  // runTool awaits it, inside its try block.
  int n = args.at("missing").get<int>();
  co_return ToolData{{"n", n}};
}
// The ordinary way for a tool to fail: an error is returned and nothing is thrown.
boost::asio::awaitable<base::Result<ToolData>> failingBody(json) { co_return base::fail("Exchange said no"); }

TEST(ToolResponse, EveryFailureOfAToolBodyBecomesItsErrorEnvelope) {
  auto thrown = testing::call(makeTool("boom", "d", schema::object({}), throwingBody), json::object());
  EXPECT_EQ(thrown["success"], false);
  EXPECT_EQ(thrown["tool"], "boom");
  // Only checked for being there, since the wording comes from the JSON library.
  EXPECT_FALSE(thrown["error"].get<std::string>().empty());
  auto failed = testing::call(makeTool("nope", "d", schema::object({}), failingBody), json::object());
  EXPECT_EQ(failed.dump(), R"({"success":false,"tool":"nope","error":"Exchange said no"})");
}

TEST(ToolParams, PlainAndFallbackDefaults) {
  json args = {{"zero", 0}, {"empty", ""}, {"no", false}, {"five", 5}, {"text", "x"}, {"yes", true}};
  struct Case {
    const char* key;
    double plain;     // numberArg(...).value_or(7)
    double fallback;  // fallbackNumber(..., 7)
  };
  // The two rules part only at "zero": the plain default keeps 0, the fallback gives 7. The text
  // "x" is not a number, so it reads as absent and both give 7.
  for (const auto& c : {Case{"absent", 7, 7}, Case{"zero", 0, 7}, Case{"five", 5, 5}, Case{"text", 7, 7}}) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(numberArg(args, c.key).value_or(7), c.plain);
    EXPECT_EQ(fallbackNumber(args, c.key, 7), c.fallback);
  }
  EXPECT_EQ(textArg(args, "empty").value_or("d"), "");
  EXPECT_EQ(fallbackText(args, "empty", "d"), "d");
  EXPECT_EQ(fallbackText(args, "text", "d"), "x");
  // A false that was sent gives way to the fallback of true, just as 0 and "" do above.
  EXPECT_EQ(fallbackBool(args, "no", true), true);
  EXPECT_EQ(fallbackBool(args, "yes", false), true);
  EXPECT_EQ(fallbackInteger(args, "zero", 10), 10);
  EXPECT_EQ(integerArg(json{{"n", 5.0}}, "n"), std::optional<int64_t>(5));
  EXPECT_EQ(integerArg(json{{"n", 5.5}}, "n"), std::nullopt);
  // The product overflows a double to infinity, which is a number to JSON and above 0, so only the
  // finite check turns it away.
  EXPECT_EQ(positiveFiniteArg(json{{"a", 1e308 * 10}}, "a"), std::nullopt);
  EXPECT_EQ(positiveFiniteArg(json{{"a", -1}}, "a"), std::nullopt);
  EXPECT_EQ(positiveFiniteArg(json{{"a", 0.001}}, "a"), std::optional<double>(0.001));
}

TEST(ExchangeGuard, NamesTheActiveExchangeAndTheOneToSwitchTo) {
  testing::Venues venues;
  // Binance is active from the start, so its guard passes and the other one names both the active
  // exchange and the one to switch to.
  EXPECT_TRUE(ensureBinance(*venues.manager).ok());
  EXPECT_EQ(ensureJupiter(*venues.manager).error().message(),
            "Error: Active exchange is 'binance'. Switch to jupiter first.");
  // An assertion, not an expectation, because the checks after it mean nothing if the switch did
  // not happen.
  ASSERT_TRUE(support::run_for(venues.manager->setActiveExchange("jupiter"))->ok());
  EXPECT_TRUE(ensureJupiter(*venues.manager).ok());
  EXPECT_EQ(ensureBinance(*venues.manager).error().message(),
            "Error: Active exchange is 'jupiter'. Switch to binance first.");
}

TEST(SwitchExchange, SwitchesOrAnswersTheManagersMessageAndKeepsTheActiveExchange) {
  testing::Venues withJupiter;
  // Relies on switch_exchange being the first tool of the trading family, which the next line
  // confirms.
  auto tool = getTradingTools(withJupiter.manager).at(0);
  EXPECT_EQ(tool.name, "switch_exchange");
  EXPECT_EQ(tool.description, "Switch to a different exchange.");
  // A flat list of two strings makes a JSON array, while the nested pair in the call below makes
  // the object {"exchange":"jupiter"}.
  EXPECT_EQ(tool.parameters["properties"]["exchange"]["enum"], json({"binance", "jupiter"}));
  EXPECT_EQ(testing::call(tool, {{"exchange", "jupiter"}}).dump(),
            R"({"success":true,"tool":"switch_exchange","data":{"exchange":"jupiter"}})");
  EXPECT_EQ(withJupiter.manager->getActiveExchangeName(), "jupiter");

  testing::Venues binanceOnly(false);
  auto lone = getTradingTools(binanceOnly.manager).at(0);
  // No schema check stands before the handler here, so the request reaches the manager and its own
  // message comes back in the envelope.
  EXPECT_EQ(testing::call(lone, {{"exchange", "jupiter"}}).dump(),
            R"({"success":false,"tool":"switch_exchange","error":"Exchange jupiter not supported"})");
  EXPECT_EQ(binanceOnly.manager->getActiveExchangeName(), "binance");

  testing::Venues refusing;
  // Both settings are needed: the client reports itself as not connected, and the attempt to
  // connect then fails with the scripted error.
  refusing.jupiter->connected = false;
  refusing.jupiter->connectError = base::Error("RPC endpoint unreachable");
  auto t = getTradingTools(refusing.manager).at(0);
  EXPECT_EQ(testing::call(t, {{"exchange", "jupiter"}})["error"], "RPC endpoint unreachable");
  // A failed switch leaves the earlier exchange active, so the next tool call still goes to
  // binance.
  EXPECT_EQ(refusing.manager->getActiveExchangeName(), "binance");
}

}  // namespace
}  // namespace trading_tools
