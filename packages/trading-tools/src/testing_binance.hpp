#pragma once
// For the tools' tests that run the real exchange client: a Binance client whose three hosts are
// the fake venue, on the fake's clock, behind an exchange manager; connected (markets read) unless
// the test wants the markets unread.

#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "exchange/binance/binance_client.hpp"
#include "exchange/manager.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_exchange.hpp"
#include "support/http_async.hpp"

namespace trading_tools::testing {

inline std::shared_ptr<exchange::ExchangeManager> fakeBinanceManager(support::TestLoop& loop,
                                                                     support::FakeExchange& fake,
                                                                     support::FakeClock& clock, bool connect = true) {
  fake.setClock(clock.reader());
  exchange::BinanceClientOptions o;
  o.config.apiKey = "test-key";
  o.config.secret = "test-secret";
  o.config.spotBaseUrl = o.config.usdmBaseUrl = o.config.coinmBaseUrl = fake.url();
  o.clock = clock.clock();
  o.requestTimeout = std::chrono::seconds(5);
  auto client = std::make_shared<exchange::BinanceClient>(o);
  if (connect) {
    auto st = loop.must_finish(client->connect());
    EXPECT_TRUE(st.ok()) << st.error().message();
  }
  return std::make_shared<exchange::ExchangeManager>(std::vector<exchange::ExchangeClientPtr>{client});
}

}  // namespace trading_tools::testing
