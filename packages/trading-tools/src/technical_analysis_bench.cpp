// The cost of an analysis: the indicator pass over a series alone, the whole snapshot, and the
// multi-timeframe tool fetching four timeframes of 1,000 candles from the fake exchange.
#include <array>

#include <benchmark/benchmark.h>

#include "exchange/binance/binance_client.hpp"
#include "exchange/manager.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_exchange.hpp"
#include "support/http_async.hpp"
#include "trading_tools/technical_analysis.hpp"
#include "trading_tools/testing_candles.hpp"
#include "trading_tools/tool_sets.hpp"

namespace {

using namespace trading_tools;
using namespace std::chrono_literals;

// The constant second argument makes repeated runs measure the same series, so timings stay
// comparable between builds.
std::vector<Candle> walk(size_t n) { return trading_tools::testing::randomWalk(n, 42); }

// The candles are built before the loop, so the timing holds the pass alone. Items processed
// counts candles, which makes the rates of the 1,000 and 10,000 candle runs comparable: a pass
// linear in the candles shows about the same rate for both.
void BM_IndicatorPass(benchmark::State& state) {
  const auto cs = walk(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(readIndicators(cs));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_IndicatorPass)->Arg(1000)->Arg(10000);

void BM_Snapshot(benchmark::State& state) {
  const auto cs = walk(static_cast<size_t>(state.range(0)));
  // Turning the result into text is timed too, as the JSON is built to be handed on as text.
  for (auto _ : state) benchmark::DoNotOptimize(analyzeSnapshot(cs).dump());
}
BENCHMARK(BM_Snapshot)->Arg(1000);

void BM_MultiTimeframeTool(benchmark::State& state) {
  support::TestLoop loop;
  support::FakeExchange fake;
  support::FakeClock clock;
  fake.setClock(clock.reader());
  std::vector<std::array<double, 6>> rows;
  // The casts matter: braces refuse the narrowing from an integer timestamp to the row's double.
  for (const auto& c : walk(1000)) rows.push_back({double(c.timestamp), c.open, c.high, c.low, c.close, c.volume});
  fake.setKlines(support::FakeExchange::Api::Spot, "BTCUSDT", rows);
  exchange::BinanceClientOptions o;
  o.config.apiKey = "bench-key";
  o.config.secret = "bench-secret";
  // All three base URLs point at the fake server, whichever market the client asks for.
  o.config.spotBaseUrl = o.config.usdmBaseUrl = o.config.coinmBaseUrl = fake.url();
  o.clock = clock.clock();
  auto client = std::make_shared<exchange::BinanceClient>(o);
  // A failed connection must end the benchmark before its loop starts, since SkipWithError marks
  // the run but does not leave the function.
  if (!loop.must_finish(client->connect()).ok()) {
    state.SkipWithError("connect failed");
    return;
  }
  auto manager = std::make_shared<exchange::ExchangeManager>(std::vector<exchange::ExchangeClientPtr>{client});
  auto tools = getTechnicalAnalysisTools(manager);
  // The tool is picked by its position in the returned list, so reordering that list would measure
  // another tool.
  const auto& multi = tools.at(1);
  // Two timeframes against four shows whether the fetches overlap.
  const std::vector<std::string> all = {"15m", "1h", "4h", "1d"};
  const nlohmann::json args = {{"symbol", "BTC/USDT"},
                               {"timeframes", std::vector<std::string>(all.begin(), all.begin() + state.range(0))},
                               {"limit", 1000}};
  for (auto _ : state) {
    auto r = loop.must_finish(multi.handler(args));
    // A failed fetch returns quickly and would pass for a fast run, so it stops the benchmark with
    // the tool's own answer as the message.
    if (!r["success"].get<bool>()) {
      state.SkipWithError(r.dump().c_str());
      return;
    }
    benchmark::DoNotOptimize(r.dump());
  }
}
BENCHMARK(BM_MultiTimeframeTool)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
