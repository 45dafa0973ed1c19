#pragma once
// What the key handler hands the run loop: a quit request and at most one submission. A
// submission is a typed value, never a text with a magic prefix, so nothing the user types or
// pastes into the chat can be taken for an internal command (approve a trade, delete a session).

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rpc/records.hpp"

namespace tavik {

// A chat message as typed (not trimmed).
struct ChatSubmission {
  std::string text;
  bool operator==(const ChatSubmission&) const = default;
};

// Switch the LLM provider and model (model picker or custom model entry).
struct SwitchProviderSubmission {
  std::string provider;
  std::string model;
  bool operator==(const SwitchProviderSubmission&) const = default;
};

// Store an API key for a provider (key entry). The key is as typed.
struct SetApiKeySubmission {
  std::string provider;
  std::string api_key;
  bool operator==(const SetApiKeySubmission&) const = default;
};

// The user's decision on a pending order. The request and its session travel along so that a
// decision that cannot be sent can be put back before the user instead of being lost.
struct TradeDecisionSubmission {
  std::string thread_id;  // the session whose turn raised the request
  TradeApprovalRequest request;
  bool approved = false;
};

// Delete a stored session (session picker). The approval ids are the trade requests of its turn
// that were still open; they are to be answered as rejected.
struct DeleteSessionSubmission {
  std::string thread_id;
  std::vector<std::string> rejected_approvals;
  bool operator==(const DeleteSessionSubmission&) const = default;
};

// Load a session's history after switching to it (session picker).
struct LoadSessionHistorySubmission {
  std::string thread_id;
  bool operator==(const LoadSessionHistorySubmission&) const = default;
};

using Submission = std::variant<ChatSubmission, SwitchProviderSubmission, SetApiKeySubmission, TradeDecisionSubmission,
                                DeleteSessionSubmission, LoadSessionHistorySubmission>;

struct KeyOutcome {
  bool quit = false;
  std::optional<Submission> submit;
};

}  // namespace tavik
