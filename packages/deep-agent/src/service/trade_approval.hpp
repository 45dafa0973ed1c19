#pragma once
// The gate that holds gated order tools until the user's decision arrives over
// `agent.resumeTradeApproval`. Orders register pending approvals once the order tools exist; until
// then no approval is ever pending, so every decision finds nothing to resolve.

#include <string>

namespace deep_agent {

class TradeApprovalGate {
 public:
  // Hands a decision to the pending approval with that id and returns true; when none is pending
  // (unknown, expired or already resolved) logs a warning and returns false. Never fails.
  bool resolveApproval(const std::string& approvalId, bool approved);
};

}  // namespace deep_agent
