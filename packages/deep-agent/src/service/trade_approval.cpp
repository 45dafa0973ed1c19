#include "deep_agent/service/trade_approval.hpp"

#include "deep_agent/logger.hpp"

namespace deep_agent {

bool TradeApprovalGate::resolveApproval(const std::string& approvalId, bool approved) {
  createLogger("trade-approval")
      .warn({{"approvalId", approvalId}, {"approved", approved}},
            "Trade approval not found (may have expired or already resolved)");
  return false;
}

}  // namespace deep_agent
