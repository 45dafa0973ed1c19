#include "core/server/agent_runtime.hpp"

#include <algorithm>
#include <cctype>

#include "base/spawn.hpp"
#include "exchange/manager.hpp"
#include "exchange/portfolio/portfolio_service.hpp"
#include "trading_tools/tool_sets.hpp"

namespace core {
namespace {

boost::asio::awaitable<base::Result<AgentServicePtr>> failUnavailable(deep_agent::ToolSets) {
  co_return base::fail(kAgentEngineUnavailable, base::Errc::Unavailable);
}

void append(deep_agent::ToolList& to, deep_agent::ToolList from) {
  for (auto& t : from) to.push_back(std::move(t));
}

boost::asio::awaitable<void> createAgent(deep_agent::ToolSets toolSets, AgentFactory factory,
                                         std::function<void(base::Result<AgentServicePtr>)> settle) {
  settle(co_await factory(std::move(toolSets)));
}

}  // namespace

AgentFactory unavailableAgentFactory() { return failUnavailable; }

deep_agent::ToolSets buildToolSets(std::shared_ptr<ExchangeManager> em, std::shared_ptr<PortfolioService> ps) {
  std::vector<std::string> names = em ? em->listExchanges() : std::vector<std::string>{};
  for (auto& n : names) std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
  auto has = [&](const char* name) { return std::find(names.begin(), names.end(), name) != names.end(); };

  deep_agent::ToolSets sets;
  append(sets.research, trading_tools::getTrendingTools(em));
  append(sets.research, trading_tools::getSmartMoneyTools());
  append(sets.research, trading_tools::getMemeRushTools());
  append(sets.research, trading_tools::getMarketTools(em));
  append(sets.research, trading_tools::getTechnicalAnalysisTools(em));
  append(sets.research, trading_tools::getWebfetchTools());
  append(sets.portfolio, trading_tools::getPortfolioTools(ps));
  append(sets.portfolio, trading_tools::getTrackingTools());
  append(sets.trading, trading_tools::getTradingTools(em));
  if (has("binance")) append(sets.trading, trading_tools::getBinanceTools(em));
  if (has("jupiter")) append(sets.trading, trading_tools::getJupiterTools(em));
  append(sets.trading, trading_tools::getPerpetualTools(em));
  return sets;
}

boost::asio::awaitable<base::Status> AgentRuntime::close() {
  if (!service_) co_return base::Status{};
  co_return co_await service_->close();
}

std::shared_ptr<AgentRuntime> initAgentRuntime(boost::asio::any_io_executor ex, deep_agent::ToolSets toolSets,
                                               AgentFactory factory) {
  auto runtime = std::make_shared<AgentRuntime>();
  std::weak_ptr<AgentRuntime> weak = runtime;
  auto settle = [weak](base::Result<AgentServicePtr> r) {
    auto rt = weak.lock();
    if (!rt) return;
    if (r.ok() && *r) {
      rt->service_ = std::move(*r);
    } else if (r.ok()) {
      rt->initError_ = "agent service creation returned no service";
    } else {
      rt->initError_ = r.error().message();
    }
  };
  base::spawn(ex, "agent service creation", createAgent(std::move(toolSets), std::move(factory), settle));
  return runtime;
}

AgentAccess agentAccess(std::shared_ptr<AgentRuntime> runtime) {
  return AgentAccess{[runtime] { return runtime->getService(); }, [runtime] { return runtime->getInitError(); }};
}

std::string agentUnavailableMessage(const AgentAccess& access) {
  auto err = access.getAgentInitError ? access.getAgentInitError() : std::nullopt;
  return "Agent unavailable: " + err.value_or(kAgentStillInitializing);
}

}  // namespace core
