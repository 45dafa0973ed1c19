#pragma once
// The method table: the core's answer to every protocol method but the streamed chat call
// outside a batch. Handlers check their params, forward to the agent service or the portfolio
// service and rename the services' camelCase values into the protocol records' keys.

#include <memory>

#include "core/server/agent_runtime.hpp"
#include "core/server/json_rpc.hpp"

namespace exchange {
class PortfolioService;
}

namespace core {

using exchange::PortfolioService;

struct RpcContext {
  std::shared_ptr<PortfolioService> portfolioService;
  AgentAccess agent;
};

// The 17 handlers, in protocol table order.
MethodTable createRpcMethods(RpcContext ctx);

// Timing hooks around every handler; they do nothing yet.
void logRpcSuccess(const std::string& method, int64_t startedAt);
void logRpcError(const std::string& method, int64_t startedAt, const std::string& error);

}  // namespace core
