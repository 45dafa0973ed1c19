/*
 * Runs the four analysis tools from argument JSON to answer JSON, with the real Binance client
 * sending its requests to a fake exchange. A test loads random-walk candles into the fake through
 * a Rig, calls a tool by name and compares the answer with one put together from analyzeSnapshot,
 * consensusOf, indicatorResult or levelsAroundPrice over the same candles. What is pinned down is
 * therefore the tools' own part: the requests sent, the candle minimums, the shape and key order
 * of answers, and the error texts. The indicator values themselves are taken from those functions,
 * not checked against fixed numbers.
 */
#include <array>

#include <gtest/gtest.h>

#include "exchange/manager.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_exchange.hpp"
#include "support/http_async.hpp"
#include "trading_tools/technical_analysis.hpp"
#include "trading_tools/testing_binance.hpp"
#include "trading_tools/testing_candles.hpp"
#include "trading_tools/tool_sets.hpp"

namespace trading_tools {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Json = nlohmann::ordered_json;
using support::FakeExchange;
using Api = FakeExchange::Api;
using Rows = std::vector<std::array<double, 6>>;

std::vector<Candle> walk(size_t n, unsigned seed) { return testing::randomWalk(n, seed); }

// Puts each candle in the column order the fake takes: timestamp, open, high, low, close, volume.
// A double holds whole numbers exactly up to 2^53, so timestamps below that survive the cast.
Rows rowsOf(const std::vector<Candle>& cs) {
  Rows rows;
  for (const auto& c : cs) rows.push_back({double(c.timestamp), c.open, c.high, c.low, c.close, c.volume});
  return rows;
}

// The real exchange client against the fake exchange, reached through the manager as the tools
// reach it.
struct Rig {
  support::TestLoop loop;  // first: the client's kept connections belong to it
  FakeExchange fake;
  support::FakeClock clock;
  // Kept next to the tools, which hold it too, so that a test can call getChart directly and
  // compare its error with a tool's.
  std::shared_ptr<exchange::ExchangeManager> manager;
  deep_agent::ToolList tools;

  // Works in the body because the manager needs the loop, the fake and the clock to exist already.
  // The client connects here, so candles must be loaded afterwards but the markets are already
  // read.
  Rig() {
    manager = testing::fakeBinanceManager(loop, fake, clock);
    tools = getTechnicalAnalysisTools(manager);
  }

  // The reference points into `tools` and lives as long as the Rig. An unknown name throws, so a
  // typo fails the test with that name in the message.
  const deep_agent::Tool& tool(const std::string& name) const {
    for (const auto& t : tools)
      if (t.name == name) return t;
    throw std::runtime_error("no tool " + name);
  }
  // Drives the handler's awaitable to its end on the loop and returns the whole answer, with
  // `success` and `tool` around the data or the error.
  Json call(const std::string& name, json args) { return loop.must_finish(tool(name).handler(std::move(args))); }

  // Gives the query parameters of the candle requests recorded so far for one path. The record
  // grows over a test, so after several calls the latest request is at the back. The default path
  // is the spot one; futures tests pass their own.
  std::vector<std::map<std::string, std::string>> klines(const std::string& path = "/api/v3/klines") const {
    std::vector<std::map<std::string, std::string>> out;
    for (const auto& r : fake.requestsTo("GET", path)) out.push_back(FakeExchange::paramsOf(r));
    return out;
  }
};

// `head`'s keys followed by `tail`'s.
Json merged(Json head, const Json& tail) {
  // The order of insertion matters, since the answers are compared as dump() strings and an
  // ordered_json prints its keys in that order.
  for (const auto& item : tail.items()) head[item.key()] = item.value();
  return head;
}

// Lists the keys in the order the tools answer them. Comparing dumps of this checks the order as
// well as the values.
Json success(const std::string& tool, Json data) {
  return {{"success", true}, {"tool", tool}, {"data", std::move(data)}};
}
Json failure(const std::string& tool, const std::string& error) {
  return {{"success", false}, {"tool", tool}, {"error", error}};
}

// Spells out the texts and limits the tools publish, so any rewording in the schemas has to be
// repeated here. The cases stand in the order getTechnicalAnalysisTools returns the tools.
TEST(TechnicalAnalysisTools, NamesDescriptionsAndParameters) {
  Rig rig;
  struct Case {
    const char* name;
    const char* description;
    std::vector<std::string> required;
    const char* limitDescription;
    int limitMin;
  } cases[] = {
      {"technical_analysis",
       "Run complete technical analysis for a symbol using OHLCV candles. Returns trend, momentum, volatility, "
       "volume indicators, support/resistance levels, and an overall signal.",
       {"symbol"},
       "Number of candles to analyze (50-500). Default: 250",
       50},
      {"technical_analysis_multi_timeframe",
       "Run technical analysis across multiple timeframes for one symbol and return per-timeframe signals plus an "
       "aggregated consensus.",
       {"symbol"},
       "Candles to fetch per timeframe. Default: 250",
       80},
      {"get_indicator",
       "Calculate a specific technical indicator for a symbol (SMA, EMA, WMA, DEMA, RSI, MACD, Bollinger, ATR, ADX, "
       "CCI, PSAR, Stochastic, StochRSI, ROC, OBV, VWAP, Williams %R).",
       {"symbol", "indicator"},
       "Number of candles to fetch. Default: 250",
       30},
      {"find_support_resistance",
       "Find support and resistance levels using pivot highs/lows and clustered retests from OHLCV candle data.",
       {"symbol"},
       "Number of candles to fetch. Default: 250",
       40},
  };
  // An ASSERT, because the loop indexes both lists with the same `i` and a difference in length
  // would read past the end of `cases`.
  ASSERT_EQ(rig.tools.size(), std::size(cases));
  for (size_t i = 0; i < rig.tools.size(); ++i) {
    const auto& c = cases[i];
    const auto& t = rig.tools[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(t.name, c.name);
    EXPECT_EQ(t.description, c.description);
    const json& p = t.parameters["properties"];
    EXPECT_EQ(t.parameters["required"], json(c.required));
    EXPECT_EQ(p["symbol"]["description"], "Trading pair (e.g., 'BTC/USDT', 'ETH/USDT')");
    // Compares the whole object, so an extra or missing schema field fails as well as a wrong
    // bound.
    EXPECT_EQ(
        p["limit"],
        json({{"type", "integer"}, {"description", c.limitDescription}, {"minimum", c.limitMin}, {"maximum", 500}}));
    EXPECT_EQ(p["contractType"], json({{"type", "string"},
                                       {"description", "Futures contract type. Omit for spot data."},
                                       {"enum", {"usdm", "coinm"}}}));
    // The multi-timeframe tool has no `timeframe` property, and operator[] on a const json must
    // not be used with a key that is absent.
    if (t.name != "technical_analysis_multi_timeframe") {
      EXPECT_EQ(p["timeframe"]["description"], "Chart interval (e.g., '15m', '1h', '4h', '1d'). Default: 1h");
    }
  }
  // Built from the same list as the schemas, so a new indicator needs no edit here, while an enum
  // in another order would fail.
  const json keys(std::vector<std::string>(indicatorEnumValues.begin(), indicatorEnumValues.end()));
  const json& ta = rig.tools[0].parameters["properties"];
  EXPECT_EQ(ta["indicators"]["items"]["enum"], keys);
  EXPECT_EQ(ta["indicators"]["description"], "Optional indicator subset to include in output");
  const json& multi = rig.tools[1].parameters["properties"];
  EXPECT_EQ(multi["timeframes"]["minItems"], 2);
  EXPECT_EQ(multi["timeframes"]["maxItems"], 6);
  EXPECT_EQ(multi["timeframes"]["description"], "List of timeframes (2-6). Default: ['15m','1h','4h','1d']");
  EXPECT_EQ(multi["indicators"]["description"], "Optional indicator subset to include for each timeframe");
  const json& ind = rig.tools[2].parameters["properties"];
  EXPECT_EQ(ind["indicator"]["enum"], keys);
  EXPECT_EQ(ind["indicator"]["description"], "Indicator to calculate");
  EXPECT_EQ(ind["period"], json({{"type", "integer"},
                                 {"description", "Optional lookback period for applicable indicators"},
                                 {"minimum", 2},
                                 {"maximum", 400}}));
  const json& levels = rig.tools[3].parameters["properties"];
  EXPECT_EQ(levels["lookback"], json({{"type", "integer"},
                                      {"description", "Recent candles used for pivot detection. Default: 120"},
                                      {"minimum", 20},
                                      {"maximum", 400}}));
}

TEST(TechnicalAnalysisTools, AnalysisFetchesWithItsDefaultsAndAnswersTheSnapshot) {
  Rig rig;
  // As many candles as the default limit, so the tool receives the whole walk and the expected
  // snapshot can be computed from `cs` as it stands.
  const auto cs = walk(250, 1);
  rig.fake.setKlines(Api::Spot, "BTCUSDT", rowsOf(cs));
  const Json want = merged({{"symbol", "BTC/USDT"}, {"timeframe", "1h"}}, analyzeSnapshot(cs));
  EXPECT_EQ(rig.call("technical_analysis", {{"symbol", "BTC/USDT"}}).dump(),
            success("technical_analysis", want).dump());
  auto sent = rig.klines();
  // Stops the test if the count is wrong, since the lines after it read sent[0].
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["symbol"], "BTCUSDT");
  EXPECT_EQ(sent[0]["interval"], "1h");
  EXPECT_EQ(sent[0]["limit"], "250");

  // Futures candles with every parameter given; the subset changes only what is shown.
  rig.fake.setKlines(Api::UsdM, "BTCUSDT", rowsOf(cs));
  Json r = rig.call("technical_analysis", {{"symbol", "BTC/USDT:USDT"},
                                           {"timeframe", "4h"},
                                           {"limit", 60},
                                           {"indicators", {"willr", "rsi"}},
                                           {"contractType", "usdm"}});
  ASSERT_TRUE(r["success"]) << r.dump();
  // With a limit of 60 the fake serves the newest candles, here indexes 190 to 249 of the 250.
  const std::vector<Candle> last60(cs.end() - 60, cs.end());
  // The call names willr before rsi and this list has them the other way round. Equal dumps show
  // that the order of the request does not reach the output.
  const Json snap = analyzeSnapshot(last60, std::vector<std::string>{"rsi", "willr"});
  EXPECT_EQ(r["data"]["timeframe"], "4h");
  EXPECT_EQ(r["data"]["analysis"], snap["analysis"]);
  EXPECT_EQ(r["data"]["indicators"].dump(), snap["indicators"].dump());
  auto futures = rig.klines("/fapi/v1/klines");
  ASSERT_EQ(futures.size(), 1u);
  EXPECT_EQ(futures[0]["interval"], "4h");
  EXPECT_EQ(futures[0]["limit"], "60");
}

TEST(TechnicalAnalysisTools, TooFewCandlesAreRefusedWithTheirCounts) {
  // `enough` is the smallest count a tool accepts. Each case is run with one candle fewer and then
  // with exactly that many, so the minimum is tested from both sides.
  struct Case {
    const char* tool;
    json args;
    size_t enough;
    const char* message;
  } cases[] = {
      {"technical_analysis", {}, 50, "Not enough candles for technical analysis. Got 49, need at least 50"},
      {"get_indicator", {{"indicator", "rsi"}}, 30, "Not enough candles. Got 29, need at least 30"},
      {"find_support_resistance", {}, 40, "Not enough candles to detect levels. Got 39, need at least 40"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.tool);
    Rig rig;
    const auto cs = walk(c.enough, 2);
    // An empty `{}` in the table is a null json, which the assignment of `symbol` below turns into
    // an object.
    json args = c.args;
    args["symbol"] = "ETH/USDT";
    // Leaves out the oldest candle: for technical_analysis, 50 generated candles become 49 and the
    // message must say so.
    rig.fake.setKlines(Api::Spot, "ETHUSDT", rowsOf(std::vector<Candle>(cs.begin() + 1, cs.end())));
    EXPECT_EQ(rig.call(c.tool, args).dump(), failure(c.tool, c.message).dump());
    rig.fake.setKlines(Api::Spot, "ETHUSDT", rowsOf(cs));
    EXPECT_TRUE(rig.call(c.tool, args)["success"]);
  }
}

TEST(TechnicalAnalysisTools, AFailedFetchAnswersTheExchangesMessage) {
  for (const char* tool :
       {"technical_analysis", "technical_analysis_multi_timeframe", "get_indicator", "find_support_resistance"}) {
    SCOPED_TRACE(tool);
    Rig rig;
    // Enough candles for all four tools, so a failure can only come from the fault armed next and
    // not from a short history.
    rig.fake.setKlines(Api::Spot, "BTCUSDT", rowsOf(walk(100, 3)));
    // Armed for two requests: the direct getChart uses up one and the tool meets the other. The
    // multi-timeframe tool sends four, so this also shows that one failed fetch fails its whole
    // answer.
    rig.fake.failNext("GET", "/api/v3/klines", FakeExchange::Fault::venueError(-1100, "Illegal characters found."), 2);
    auto direct = rig.loop.must_finish(rig.manager->getChart("BTC/USDT", "1h", 250));
    ASSERT_FALSE(direct.ok());
    // `indicator` is there for get_indicator, which needs it; the other three tools do not read
    // it. The message must be the one getChart gave, with nothing added.
    EXPECT_EQ(rig.call(tool, {{"symbol", "BTC/USDT"}, {"indicator", "sma"}}).dump(),
              failure(tool, direct.error().message()).dump());
  }
}

TEST(TechnicalAnalysisTools, MultiTimeframeAnalysesEachTimeframeOnceAndAgrees) {
  Rig rig;
  // 120 hourly candles pass the minimum of 50, while the 40 four-hour ones below miss it, so one
  // call yields both a result and a failure.
  const auto hourly = walk(120, 4);
  rig.fake.setKlines(Api::Spot, "BTCUSDT", "1h", rowsOf(hourly));
  rig.fake.setKlines(Api::Spot, "BTCUSDT", "4h", rowsOf(walk(40, 5)));
  Json r = rig.call("technical_analysis_multi_timeframe",
                    {{"symbol", "BTC/USDT"}, {"timeframes", {"1h", "1h", "4h"}}, {"indicators", json::array()}});
  ASSERT_TRUE(r["success"]) << r.dump();
  const Json& d = r["data"];
  EXPECT_EQ(d["requestedTimeframes"], json({"1h", "4h"}));
  EXPECT_EQ(d["analyzedCount"], 1);
  EXPECT_EQ(d["failedCount"], 1);
  // The call passed an empty array, not a missing key, so the expected snapshot is made with an
  // empty subset.
  const Json snap = analyzeSnapshot(hourly, std::vector<std::string>{});
  // Only the hourly signal counts here, as the 4h timeframe was never analysed.
  EXPECT_EQ(d["consensus"].dump(), consensusOf({snap["analysis"]["signal"].get<std::string>()}).dump());
  const Json item = merged({{"timeframe", "1h"}, {"success", true}}, snap);
  EXPECT_EQ(d["timeframes"].dump(), Json::array({item}).dump());
  EXPECT_EQ(
      d["failures"].dump(),
      R"([{"timeframe":"4h","success":false,"error":"Not enough candles for analysis. Got 40, need at least 50"}])");
  // The fetches run together and may arrive in either order, so the intervals are sorted before
  // comparing. Two entries, not three, prove that the repeated 1h was requested once.
  std::vector<std::string> intervals;
  for (auto& k : rig.klines()) {
    intervals.push_back(k["interval"]);
    EXPECT_EQ(k["limit"], "250");
  }
  std::sort(intervals.begin(), intervals.end());
  EXPECT_EQ(intervals, (std::vector<std::string>{"1h", "4h"}));
}

TEST(TechnicalAnalysisTools, MultiTimeframeFailsWhenNoTimeframeCanBeAnalysed) {
  Rig rig;
  // These 45 candles answer for the intervals without candles of their own; 1d gets its own 10,
  // which is why its count differs in the message.
  rig.fake.setKlines(Api::Spot, "BTCUSDT", rowsOf(walk(45, 6)));
  rig.fake.setKlines(Api::Spot, "BTCUSDT", "1d", rowsOf(walk(10, 6)));
  EXPECT_EQ(rig.call("technical_analysis_multi_timeframe", {{"symbol", "BTC/USDT"}, {"limit", 80}}).dump(),
            failure("technical_analysis_multi_timeframe",
                    "All timeframe analyses failed. 15m: Not enough candles for analysis. Got 45, need at least 50; "
                    "1h: Not enough candles for analysis. Got 45, need at least 50; 4h: Not enough candles for "
                    "analysis. Got 45, need at least 50; 1d: Not enough candles for analysis. Got 10, need at least 50")
                .dump());
  std::vector<std::string> intervals;
  for (auto& k : rig.klines()) {
    intervals.push_back(k["interval"]);
    EXPECT_EQ(k["limit"], "80");
  }
  // Sorting is by text, which puts 1d ahead of 1h. The error message above keeps the order of the
  // default timeframes instead.
  std::sort(intervals.begin(), intervals.end());
  EXPECT_EQ(intervals, (std::vector<std::string>{"15m", "1d", "1h", "4h"}));
}

TEST(TechnicalAnalysisTools, OneIndicatorOverTheFetchedCandles) {
  Rig rig;
  const auto cs = walk(250, 7);
  rig.fake.setKlines(Api::Spot, "SOLUSDT", rowsOf(cs));
  // A period of 300 cannot be filled by the 250 candles of the default limit. The answer is still
  // a success, with the period echoed and a null value.
  EXPECT_EQ(rig.call("get_indicator", {{"symbol", "SOL/USDT"}, {"indicator", "sma"}, {"period", 300}}).dump(),
            success("get_indicator", {{"symbol", "SOL/USDT"},
                                      {"timeframe", "1h"},
                                      {"indicator", "sma"},
                                      {"candles", 250},
                                      {"result", {{"period", 300}, {"value", nullptr}}}})
                .dump());
  // No period is given, so the expected result is computed without one too.
  Json r = rig.call("get_indicator", {{"symbol", "SOL/USDT"}, {"indicator", "stochrsi"}, {"timeframe", "15m"}});
  EXPECT_EQ(r["data"]["result"].dump(), indicatorResult("stochrsi", cs).dump());
  // The second call's request is the last one recorded; the first call asked for 1h.
  EXPECT_EQ(rig.klines().back()["interval"], "15m");
}

TEST(TechnicalAnalysisTools, LevelsOverTheUsedLookback) {
  Rig rig;
  const auto cs = walk(200, 8);
  rig.fake.setKlines(Api::Spot, "BTCUSDT", rowsOf(cs));
  // Both numbers cut the history: the limit brings 100 of the 200 candles, and a lookback of 400
  // then covers all of them.
  Json r = rig.call("find_support_resistance", {{"symbol", "BTC/USDT"}, {"limit", 100}, {"lookback", 400}});
  const std::vector<Candle> last100(cs.end() - 100, cs.end());
  const Json want = merged({{"symbol", "BTC/USDT"}, {"timeframe", "1h"}}, levelsAroundPrice(last100, 400));
  EXPECT_EQ(r.dump(), success("find_support_resistance", want).dump());
  // The answer reports the lookback really used, 100, and not the 400 asked for.
  EXPECT_EQ(r["data"]["lookback"], 100);
  EXPECT_FALSE(r["data"]["supports"].empty());

  // With the default limit of 250 the fake has only 200 candles to give, still more than the
  // default lookback, so 120 is reported uncut.
  Json dflt = rig.call("find_support_resistance", {{"symbol", "BTC/USDT"}});
  EXPECT_EQ(dflt["data"]["lookback"], 120);
}

}  // namespace
}  // namespace trading_tools
