#pragma once
// Event dispatch as pure functions over `App` and the loop's bookkeeping: each handler changes the
// state and returns the effects the run loop must carry out (start a chat turn, save a history,
// answer a trade request, ...), in order. No I/O here, so every rule is testable as a table.
//
// The loop executes the effects; for the three requests it awaits itself (session creation,
// history load, provider list and configuration) it calls back with the reply:
// on_session_created, on_history_loaded, on_providers_loaded and on_config_loaded.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/input.hpp"
#include "app/loop_events.hpp"
#include "app/state.hpp"
#include "base/result.hpp"

namespace tavik {

// The run loop's state besides the task handles.
struct LoopState {
  std::map<std::string, uint64_t> generations;  // latest turn per session; events of others are dropped
  bool busy = false;                            // a provider action runs
  bool providers_loaded = false;
  bool dirty = true;
};

inline constexpr std::chrono::milliseconds kSaveLimit{3000};
inline constexpr std::chrono::milliseconds kOtherSessionQuitSaveLimit{2000};

namespace effect {

// Spawn the turn's driver and keep its handle for the thread id, replacing (not aborting) an older.
struct StartChatTurn {
  std::string thread_id;
  std::string message;
  std::vector<ChatMessageData> history;
  uint64_t generation = 0;
};
// The turn is over: drop the thread id's handle without aborting the task.
struct ReleaseChatTask {
  std::string thread_id;
};
// Abort the thread id's driver, if one is kept, and drop its handle (closes the turn's connection).
struct AbortChatTask {
  std::string thread_id;
};
// Abort every driver (quit).
struct AbortAllChatTasks {};
// Start a history save within the limit; report its reply through on_save_result.
struct SaveHistory {
  std::string thread_id;
  std::vector<ChatMessageData> messages;
  uint64_t revision = 0;
  std::chrono::milliseconds limit = kSaveLimit;
};
struct StartProviderAction {
  ProviderAction action;
};
// Send the user's decision; when it cannot be sent, call App::reopen_trade_approval.
struct SendTradeDecision {
  TradeDecisionSubmission decision;
};
// Answer a request as rejected (background session, stopped turn, deleted session).
struct RejectTrade {
  std::string approval_id;
};
struct DeleteSession {
  std::string thread_id;
};
// Await agent.createSession on the loop, then call on_session_created with this value.
struct CreateSession {
  std::string message;
  std::vector<ChatMessageData> history;
};
// Await agent.switchSession (reply ignored) and agent.getChatHistory, then on_history_loaded.
struct LoadHistory {
  std::string thread_id;
};
// Await agent.listProviders and agent.getConfig, then on_providers_loaded and on_config_loaded.
struct LoadProviders {};

}  // namespace effect

using Effect =
    std::variant<effect::StartChatTurn, effect::ReleaseChatTask, effect::AbortChatTask, effect::AbortAllChatTasks,
                 effect::SaveHistory, effect::StartProviderAction, effect::SendTradeDecision, effect::RejectTrade,
                 effect::DeleteSession, effect::CreateSession, effect::LoadHistory, effect::LoadProviders>;
using Effects = std::vector<Effect>;

// The row of `sessions` with that thread id.
SessionInfo* find_session_by_id(std::vector<SessionInfo>& sessions, const std::string& thread_id);

// A history save, or nothing for an empty list or a deleted session (no revision is taken then).
std::optional<effect::SaveHistory> save_history(App& app, const std::string& thread_id,
                                                std::vector<ChatMessageData> messages,
                                                std::chrono::milliseconds limit = kSaveLimit);

Effects handle_submission(App& app, LoopState& loop, Submission submission);
Effects on_session_created(App& app, LoopState& loop, effect::CreateSession pending,
                           const base::Result<CreateSessionResponse>& reply);
void on_history_loaded(App& app, LoopState& loop, const std::string& thread_id,
                       const base::Result<GetChatHistoryResponse>& reply);
void on_providers_loaded(App& app, LoopState& loop, const base::Result<ListProvidersResponse>& reply);
void on_config_loaded(App& app, LoopState& loop, const base::Result<LlmConfigResponse>& reply);
// A save's reply: an answer ignored as stale is saved again above the stored revision.
Effects on_save_result(App& app, const std::string& thread_id, const base::Result<SaveChatHistoryResponse>& reply);

// Starts the turn: raises the session's generation.
effect::StartChatTurn start_chat_turn(LoopState& loop, const std::string& thread_id, std::string message,
                                      std::vector<ChatMessageData> history);

Effects apply_app_event(App& app, LoopState& loop, AppEvent event);
void apply_action_result(App& app, LoopState& loop, ActionResult result);
Effects apply_poller_message(App& app, LoopState& loop, PollerMessage message);

// After a key or mouse event: acts on app.stop_requested. Aborts the visible session's driver,
// raises its generation so events of the stopped turn still queued are dropped, answers its open
// trade requests as rejected, and marks the reply "Stopped by user".
Effects apply_stop_request(App& app, LoopState& loop);

// Quit: abort every driver, stop the visible reply, and save the visible session (3 s) and every
// other stored one (2 s). The loop waits for these saves before it returns.
Effects stop_all_chats(App& app, LoopState& loop);

}  // namespace tavik
