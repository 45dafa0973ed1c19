// The spot portfolio (what portfolio.getSpot answers) against the fake exchange with N assets
// held, each priced by its own ticker: cold (a new price service: no cached prices, markets not yet
// loaded) and warm (every price cached), with and without a simulated latency on each ticker
// answer. Concurrent lookups keep the cold cost near one ticker round trip whatever N is; the warm
// cost is the balance read alone. Args: assets, ticker latency in ms. Figures (this machine,
// RelWithDebInfo, ms): cold 10/20/50 assets 2.4/3.0/5.0, with 5 ms per ticker 8.2/8.4/9.8; warm
// 0.3/0.4/0.5.

#include <cstdio>
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "exchange/binance/binance_client.hpp"
#include "exchange/portfolio/portfolio_service.hpp"
#include "support/fake_exchange.hpp"
#include "support/http_async.hpp"

namespace exchange {
namespace {

using support::FakeExchange;

struct Bench {
  support::TestLoop loop;  // first: the clients' kept connections belong to it
  FakeExchange fake;
  std::shared_ptr<ExchangeManager> manager;

  Bench(int assets, int latencyMs) {
    for (int i = 0; i < assets; ++i) {
      std::string base = "COIN" + std::to_string(i);
      FakeExchange::Market m;
      m.id = base + "USDT";
      m.base = base;
      m.quote = "USDT";
      fake.addMarket(m);
      fake.setTicker(FakeExchange::Api::Spot, m.id, {1.0 + i, 0, 0, 1, 1, 0});
      fake.setSpotBalance(base, 1, 0);
    }
    if (latencyMs > 0)
      fake.failNext("GET", "/api/v3/ticker/24hr", FakeExchange::Fault::delayed(std::chrono::milliseconds(latencyMs)),
                    1 << 30);
    BinanceClientOptions o;
    o.config.apiKey = "test-key";
    o.config.secret = "test-secret";
    o.config.spotBaseUrl = o.config.usdmBaseUrl = o.config.coinmBaseUrl = fake.url();
    manager = std::make_shared<ExchangeManager>(std::vector<ExchangeClientPtr>{std::make_shared<BinanceClient>(o)});
    // Figures against a client that never connected would measure nothing.
    if (auto connected = run(manager->getActiveExchange()->connect()); !connected.ok()) {
      std::fprintf(stderr, "connect failed: %s\n", connected.error().message().c_str());
      std::abort();
    }
  }

  std::shared_ptr<PriceService> prices(int64_t ttlMs) {
    PriceServiceOptions p;
    p.binance.spotBaseUrl = fake.url();
    p.solana.jupiterBaseUrl = "http://127.0.0.1:9";
    p.cacheTtlMs = ttlMs;
    return std::make_shared<PriceService>(p);
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return loop.must_finish(std::move(task));
  }

  bool spot(PortfolioService& portfolio, size_t assets) {
    auto r = run(portfolio.getSpotPortfolio());
    return r.ok() && r->assets.size() == assets && r->totalUsd > 0;
  }
};

void BM_SpotPortfolioCold(benchmark::State& state) {
  const int assets = static_cast<int>(state.range(0));
  Bench b(assets, static_cast<int>(state.range(1)));
  for (auto _ : state) {
    PortfolioService portfolio(b.manager, b.prices(5000));
    if (!b.spot(portfolio, assets)) {
      state.SkipWithError("portfolio failed");
      break;
    }
  }
}

void BM_SpotPortfolioWarm(benchmark::State& state) {
  const int assets = static_cast<int>(state.range(0));
  Bench b(assets, static_cast<int>(state.range(1)));
  // Long-lived prices, so no iteration of the run meets an expired entry.
  PortfolioService portfolio(b.manager, b.prices(3'600'000));
  if (!b.spot(portfolio, assets)) state.SkipWithError("portfolio failed");
  for (auto _ : state) {
    if (!b.spot(portfolio, assets)) {
      state.SkipWithError("portfolio failed");
      break;
    }
  }
}

// 20 iterations keep each run inside the client's own request-weight budget (6,000 a minute): past
// it the rate limiter spaces requests out, which would be measured instead.
BENCHMARK(BM_SpotPortfolioCold)
    ->ArgsProduct({{10, 20, 50}, {0, 5}})
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SpotPortfolioWarm)
    ->ArgsProduct({{10, 20, 50}, {0, 5}})
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace exchange

BENCHMARK_MAIN();
