#pragma once
// The agent runtime: creates the agent service in the background and tells the method table and
// the streaming handler whether it exists yet or why its creation failed. The creation runs once;
// a failure stays until the process restarts. All members run on the event-loop thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "deep_agent/agent_service.hpp"
#include "deep_agent/tools/tool.hpp"

namespace core {

inline constexpr const char* kAgentStillInitializing = "agent service is still initializing";
inline constexpr const char* kAgentEngineUnavailable = "agent engine is not available in this build";

using AgentServicePtr = std::shared_ptr<deep_agent::AgentService>;
// Builds the agent service from the tool sets; the agent engine plugs its creation in here.
using AgentFactory = std::function<boost::asio::awaitable<base::Result<AgentServicePtr>>(deep_agent::ToolSets)>;

// The factory of this build: fails with kAgentEngineUnavailable.
AgentFactory unavailableAgentFactory();

class AgentRuntime {
 public:
  // Null while creating and after a failed creation.
  AgentServicePtr getService() const { return service_; }
  // The failed creation's message; none while creating or once ready.
  std::optional<std::string> getInitError() const { return initError_; }
  // Closes the agent service when there is one; does nothing while creating.
  boost::asio::awaitable<base::Status> close();

 private:
  friend std::shared_ptr<AgentRuntime> initAgentRuntime(boost::asio::any_io_executor, deep_agent::ToolSets,
                                                        AgentFactory);
  AgentServicePtr service_;
  std::optional<std::string> initError_;
};

// Returns at once; the factory runs on the executor afterwards.
std::shared_ptr<AgentRuntime> initAgentRuntime(boost::asio::any_io_executor ex, deep_agent::ToolSets toolSets,
                                               AgentFactory factory);

// The two accessors that the method table and the streaming handler read on every request.
struct AgentAccess {
  std::function<AgentServicePtr()> getAgentService;
  std::function<std::optional<std::string>()> getAgentInitError;
};
AgentAccess agentAccess(std::shared_ptr<AgentRuntime> runtime);

// "Agent unavailable: " and the init error, or "agent service is still initializing".
std::string agentUnavailableMessage(const AgentAccess& access);

}  // namespace core
