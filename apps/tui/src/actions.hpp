#pragma once
// Short tasks the run loop starts so that the screen never waits for a reply: the provider action
// (switch provider and model, or set an API key), history saves with a time limit, trade decisions
// and session deletions. Each makes its own client and so its own connection.
//
// Reports: the provider action sends exactly one ProviderSwitched or ApiKeySet; a save ignored as
// stale and a trade decision that could not be sent are LoopNotices; a save that fails or times
// out writes its line through error_lines().

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/input.hpp"
#include "app/loop_events.hpp"
#include "inbox.hpp"
#include "rpc/client.hpp"
#include "rpc/records.hpp"
#include "task.hpp"

namespace tavik {

inline constexpr size_t kActionResultCapacity = 16;

// What a background task tells the run loop besides the provider outcome: a save the service
// ignored as stale (the loop raises the session's counter and saves again), a trade decision
// that could not be sent (the loop puts the request back before the user), or an approval that
// reached no pending request (the activity log must not go on saying "approved").
struct LoopNotice {
  struct SaveIgnored {
    std::string thread_id;
    SaveChatHistoryResponse response;
  };
  struct TradeDecisionFailed {
    TradeDecisionSubmission decision;
    std::string error;
  };
  struct TradeApprovalUnresolved {
    std::string approval_id;
  };
  std::variant<SaveIgnored, TradeDecisionFailed, TradeApprovalUnresolved> kind;
};

inline constexpr size_t kNoticeCapacity = 16;
using NoticeSender = Inbox<LoopNotice>::Sender;
using ActionSender = Inbox<ActionResult>::Sender;

boost::asio::awaitable<void> run_provider_action(Endpoint core, ProviderAction action, ActionSender out);

// One save of `messages` under `revision`, within `limit` (connecting, retries and the reply
// all count). With `out`, a save ignored as stale is reported as SaveIgnored; without (at quit,
// when the loop reads no more) the task itself saves again once above the stored revision, within
// the same limit.
boost::asio::awaitable<void> save_history_task(Endpoint core, std::string thread_id,
                                               std::vector<ChatMessageData> messages, uint64_t revision,
                                               std::chrono::milliseconds limit, std::optional<NoticeSender> out);

// Sends the decision; when it cannot be sent (connection or error reply) reports
// TradeDecisionFailed so the request stays open instead of leaving the turn waiting unseen; an
// approval the core answers as unresolved (its request had ended) is reported as TradeApprovalUnresolved.
boost::asio::awaitable<void> submit_trade_approval_task(Endpoint core, TradeDecisionSubmission decision,
                                                        NoticeSender out);
// Always sends approved false; reports nothing.
boost::asio::awaitable<void> auto_reject_trade_approval_task(Endpoint core, std::string approval_id);
boost::asio::awaitable<void> delete_session_task(Endpoint core, std::string thread_id);

}  // namespace tavik
