#include "core/server/agent_runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/config.hpp"
#include "exchange/manager.hpp"
#include "exchange/portfolio/portfolio_service.hpp"
#include "core/server/test_agent_service.hpp"

namespace core {
namespace {

TEST(AgentRuntime, CreatingThenFailedForGoodWithTheFactoryMessage) {
  boost::asio::io_context io;
  auto rt = initAgentRuntime(io.get_executor(), {}, unavailableAgentFactory());
  AgentAccess access = agentAccess(rt);
  EXPECT_EQ(rt->getService(), nullptr);
  EXPECT_EQ(rt->getInitError(), std::nullopt);
  EXPECT_EQ(agentUnavailableMessage(access), "Agent unavailable: agent service is still initializing");
  io.run();
  EXPECT_EQ(rt->getService(), nullptr);
  EXPECT_EQ(rt->getInitError(), std::optional<std::string>(kAgentEngineUnavailable));
  EXPECT_EQ(agentUnavailableMessage(access), "Agent unavailable: agent engine is not available in this build");
}

boost::asio::awaitable<base::Result<AgentServicePtr>> makeTestAgent(deep_agent::ToolSets sets) {
  auto agent = std::make_shared<testing::TestAgentService>();
  agent->tools = static_cast<int64_t>(sets.research.size() + sets.portfolio.size() + sets.trading.size());
  co_return AgentServicePtr(agent);
}

TEST(AgentRuntime, ReadyServiceIsClosedByClose) {
  boost::asio::io_context io;
  deep_agent::ToolSets sets;
  sets.research.resize(2);
  auto rt = initAgentRuntime(io.get_executor(), std::move(sets), makeTestAgent);
  io.run();
  ASSERT_NE(rt->getService(), nullptr);
  EXPECT_EQ(rt->getService()->toolsCount(), 2);
  bool closed = false;
  boost::asio::co_spawn(io, rt->close(), [&](std::exception_ptr, base::Status st) { closed = st.ok(); });
  io.restart();
  io.run();
  EXPECT_TRUE(closed);
  auto calls = std::static_pointer_cast<testing::TestAgentService>(rt->getService())->calls();
  EXPECT_EQ(calls.back().method, "close");
}

std::vector<std::string> names(const deep_agent::ToolList& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

TEST(AgentRuntime, ToolSetsHoldJupiterToolsOnlyWhenJupiterIsConfigured) {
  Config plain;
  Config withKey;
  withKey.solana.privateKey = "  key  ";
  Config blankKey;
  blankKey.solana.jupiterApiKey = "   ";
  struct Case {
    const Config* config;
    bool jupiter;
  };
  for (const auto& c : {Case{&plain, false}, Case{&withKey, true}, Case{&blankKey, false}}) {
    auto em = std::make_shared<ExchangeManager>(c.config->binance, c.config->solana);
    auto sets = buildToolSets(em, nullptr);
    auto trading = names(sets.trading);
    EXPECT_EQ(trading.front(), "switch_exchange");
    EXPECT_EQ(trading.at(1), "place_market_order");
    EXPECT_EQ(std::count(trading.begin(), trading.end(), "swap_by_mint"), c.jupiter ? 1 : 0);
    EXPECT_EQ(trading.size(), 1u + 7u + (c.jupiter ? 2u : 0u) + 19u);
    EXPECT_EQ(sets.research.size(), 4u + 6u + 11u + 4u + 4u + 1u);
    EXPECT_EQ(names(sets.research).back(), "webfetch");
    EXPECT_EQ(names(sets.portfolio), (std::vector<std::string>{"get_spot_portfolio", "get_perps_positions",
                                                                "get_total_value", "track_wallet_address",
                                                                "audit_token_security", "search_tokens",
                                                                "get_token_market_info"}));
  }
}

}  // namespace
}  // namespace core
