/*
 * Runs the runtime on a local io_context, so each test decides when the background creation
 * happens: what is read before io.run() is the creating state, what is read after it is the
 * settled one. One test uses the unavailable factory, the other a factory that builds a test
 * service.
 */
#include "core/server/agent_runtime.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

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
  // The test below sends two research tools, so a count of 2 shows that the tool sets reached the
  // factory.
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
  // The first run() ran out of work and left the context stopped; without restart() the next run()
  // would return at once and close() would not execute.
  io.restart();
  io.run();
  EXPECT_TRUE(closed);
  auto calls = std::static_pointer_cast<testing::TestAgentService>(rt->getService())->calls();
  EXPECT_EQ(calls.back().method, "close");
}

}  // namespace
}  // namespace core
