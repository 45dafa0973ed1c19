/*
 * Starts one creation coroutine for the agent service and records its outcome in a shared runtime
 * that callers poll through two accessors. The factory's awaitable goes to base::spawn, and the
 * settle callback fills in either the service or the error text, so both stay empty until then.
 */
#include "core/server/agent_runtime.hpp"

#include "base/spawn.hpp"

namespace core {
namespace {

boost::asio::awaitable<base::Result<AgentServicePtr>> failUnavailable(deep_agent::ToolSets) {
  co_return base::fail(kAgentEngineUnavailable, base::Errc::Unavailable);
}

boost::asio::awaitable<void> createAgent(deep_agent::ToolSets toolSets, AgentFactory factory,
                                         std::function<void(base::Result<AgentServicePtr>)> settle) {
  settle(co_await factory(std::move(toolSets)));
}

}  // namespace

AgentFactory unavailableAgentFactory() { return failUnavailable; }

boost::asio::awaitable<base::Status> AgentRuntime::close() {
  if (!service_) co_return base::Status{};
  co_return co_await service_->close();
}

std::shared_ptr<AgentRuntime> initAgentRuntime(boost::asio::any_io_executor ex, deep_agent::ToolSets toolSets,
                                               AgentFactory factory) {
  auto runtime = std::make_shared<AgentRuntime>();
  std::weak_ptr<AgentRuntime> weak = runtime;
  // Holds only a weak reference, so a creation in flight does not keep a dropped runtime alive;
  // the callback then returns without touching it.
  auto settle = [weak](base::Result<AgentServicePtr> r) {
    auto rt = weak.lock();
    if (!rt) return;
    // An ok result with a null pointer counts as a failure; otherwise callers would read "still
    // initializing" for good.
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

// Both closures share ownership, so the runtime lives as long as either accessor.
AgentAccess agentAccess(std::shared_ptr<AgentRuntime> runtime) {
  return AgentAccess{[runtime] { return runtime->getService(); }, [runtime] { return runtime->getInitError(); }};
}

std::string agentUnavailableMessage(const AgentAccess& access) {
  auto err = access.getAgentInitError ? access.getAgentInitError() : std::nullopt;
  return "Agent unavailable: " + err.value_or(kAgentStillInitializing);
}

}  // namespace core
