// What the perpetual read tools tell the model, from the real exchange client against the fake
// exchange, which answers as the venue does (a futures 24-hour ticker carries no bid or ask).
#include <gtest/gtest.h>

#include "exchange/manager.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_exchange.hpp"
#include "support/http_async.hpp"
#include "trading_tools/testing_binance.hpp"
#include "trading_tools/tool_sets.hpp"

namespace trading_tools {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using support::FakeExchange;
using Api = FakeExchange::Api;

struct Rig {
  support::TestLoop loop;  // first: the client's kept connections belong to it
  FakeExchange fake;
  support::FakeClock clock;
  deep_agent::ToolList tools;

  Rig() {
    auto manager = testing::fakeBinanceManager(loop, fake, clock);
    tools = getPerpetualTools(manager);
  }

  json call(const std::string& name, json args) {
    for (const auto& t : tools)
      if (t.name == name) return json::parse(loop.must_finish(t.handler(std::move(args))).dump());
    throw std::runtime_error("no tool " + name);
  }
};

TEST(PerpetualReads, TickerWithoutBookPricesWritesNullNotZero) {
  Rig rig;
  for (const char* type : {"usdm", "coinm"}) {
    SCOPED_TRACE(type);
    const char* symbol = std::string(type) == "usdm" ? "BTC/USDT:USDT" : "BTC/USD:BTC";
    json r = rig.call("get_perp_ticker", {{"symbol", symbol}, {"contract_type", type}});
    ASSERT_EQ(r["success"], true) << r.dump();
    const json& d = r["data"];
    EXPECT_DOUBLE_EQ(d["last"].get<double>(), 67000);
    // No bid or ask is known: a 0 would read as a quote of nothing.
    EXPECT_TRUE(d["bid"].is_null()) << d.dump();
    EXPECT_TRUE(d["ask"].is_null()) << d.dump();
    EXPECT_DOUBLE_EQ(d["change24h"].get<double>(), -0.5);
  }
}

}  // namespace
}  // namespace trading_tools
