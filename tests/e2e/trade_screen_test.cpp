// The whole product in tmux: the real `tavik` starts its own embedded core, whose model is the fake
// LLM and whose exchange is the fake venue. The approval overlay must show the order the trading
// subagent is about to place; Execute by keys places it once, Cancel places nothing.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e/tmux_session.hpp"
#include "support/fake_exchange.hpp"
#include "support/llm_fake_server.hpp"
#include "support/startup_temp_home.hpp"

#ifdef TAVIK_BINARY

namespace {

using namespace std::chrono_literals;
using e2e::eventually;
using e2e::run;
using e2e::Tmux;
using nlohmann::json;
using support::FakeExchange;

void scriptOrder(support::FakeLlmServer& llm, const json& args) {
  json task = {{"description", "Place the user's order"}, {"subagent_type", "trading"}};
  llm.enqueue(support::LlmTurnScript::calls({{"toolu_task", "task", task.dump(), 1}}));
  llm.enqueue(support::LlmTurnScript::calls({{"toolu_order", "place_market_order", args.dump(), 2}}));
  llm.enqueue(support::LlmTurnScript::says({"Order handled."}));
  llm.enqueue(support::LlmTurnScript::says({"All done here."}));
}

TEST(TradeScreen, TheOverlayShowsTheRealOrderExecutePlacesItOnceCancelPlacesNone) {
  if (run("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  support::StartupTempHome home;
  home.write_settings(R"({"binance": {"api_key": "venue-key", "secret": "venue-secret"},
                          "agent": {"provider": "anthropic", "anthropic_api_key": "sk-ant-screen"}})");
  FakeExchange::Options o;
  o.apiKey = "venue-key";
  o.secret = "venue-secret";
  FakeExchange venue(o);
  venue.setTicker(FakeExchange::Api::Spot, "ETHUSDT", {3500, 3499, 3501, 100, 350000, 0.5});
  venue.setSpotBalance("USDT", 10000, 0);
  support::FakeLlmServer llm;
  // The first turn of a session also asks for its title, beside the turn.
  llm.setRouter([](const json& body) -> std::optional<support::LlmTurnScript> {
    if (body.dump().find("Generate a concise session title") != std::string::npos)
      return support::LlmTurnScript::says({"Ether order"});
    return std::nullopt;
  });

  const std::string env = fmt::format(
      "TAVIK_ANTHROPIC_BASE_URL={0} TAVIK_BINANCE_SPOT_BASE_URL={1} TAVIK_BINANCE_USDM_BASE_URL={1} "
      "TAVIK_BINANCE_COINM_BASE_URL={1}",
      llm.url(), venue.url());
  Tmux tmux(home.root().string(), 160, 45, env);
  ASSERT_TRUE(tmux.wait_for({"> Type a message or use / for commands..."})) << tmux.screen();
  // The order tools never connect the exchange client: the core's start-up warm-up does.
  const auto coreLog = home.tavik() / "logs" / "core.log";
  ASSERT_TRUE(eventually([&] {
    return support::StartupTempHome::read(coreLog).find("warmup ok: binance") != std::string::npos;
  })) << support::StartupTempHome::read(coreLog);

  auto orderPosts = [&] { return venue.requestsTo("POST", "/api/v3/order").size(); };

  // Execute: the overlay names side, size and symbol; Left then Enter places exactly one order.
  scriptOrder(llm, {{"symbol", "ETH/USDT"}, {"side", "sell"}, {"amount", 0.25}});
  tmux.type("sell 0.25 ETH at market");
  tmux.keys("Enter");
  ASSERT_TRUE(
      tmux.wait_for({"Trade Approval", "ETH/USDT", "SELL", "0.25", "place_market_order", " Execute ", " Cancel "}))
      << tmux.screen();
  EXPECT_EQ(orderPosts(), 0u) << "nothing is placed before the decision";
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // its keys act once it has been up 500 ms
  tmux.keys("Left");
  tmux.keys("Enter");
  ASSERT_TRUE(eventually([&] { return orderPosts() == 1; })) << tmux.screen();
  ASSERT_TRUE(tmux.wait_for({"All done here."})) << tmux.screen();
  auto params = FakeExchange::paramsOf(venue.requestsTo("POST", "/api/v3/order")[0]);
  EXPECT_EQ(params["symbol"], "ETHUSDT");
  EXPECT_EQ(params["side"], "SELL");
  EXPECT_EQ(params["quantity"], "0.25");

  // Cancel (the overlay's default button): Enter sends the rejection; the venue hears nothing.
  scriptOrder(llm, {{"symbol", "ETH/USDT"}, {"side", "buy"}, {"amount", 0.5}});
  tmux.type("buy 0.5 ETH at market");
  tmux.keys("Enter");
  ASSERT_TRUE(tmux.wait_for({"Trade Approval", "BUY", "0.5"})) << tmux.screen();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // its keys act once it has been up 500 ms
  tmux.keys("Enter");
  ASSERT_TRUE(eventually([&] { return llm.chatRequests().size() >= 8; })) << tmux.screen();
  bool cancelled = false;
  for (const auto& r : llm.chatRequests())
    cancelled = cancelled || r.body.find("Trade cancelled by user") != std::string::npos;
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(orderPosts(), 1u);

  tmux.keys("Escape");
  tmux.type("/quit");
  tmux.keys("Enter");
  EXPECT_TRUE(tmux.wait_dead()) << tmux.screen();
  for (const char* secret : {"venue-secret", "sk-ant-screen"})
    EXPECT_EQ(support::StartupTempHome::read(coreLog).find(secret), std::string::npos) << secret;
}

}  // namespace

#endif
