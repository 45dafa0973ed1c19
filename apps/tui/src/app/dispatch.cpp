/*
 * Routes user submissions, chat stream events, request replies and poller messages into changes of
 * App and LoopState and into an ordered list of effects. A chat turn begins in start_chat_turn,
 * which raises the session's generation. apply_app_event then drops events of any other generation
 * and sends the rest down the visible or the background path, depending on which session is on
 * screen. A done event completes the reply and starts the next queued message; the end of the
 * stream saves the history and closes the run. Saves all pass through save_history, so its
 * refusals hold everywhere.
 */
#include "app/dispatch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "app/chat.hpp"

namespace tavik {
namespace {

// What a turn that ended without its "done" event shows: the reply never came whole.
constexpr const char* kIncompleteReply = "the reply ended before it was complete";

// Inherits the call operators of several lambdas, so std::visit picks the one that fits the held
// alternative. An alternative that no lambda accepts is a compile error, which catches a newly
// added event or submission type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduces the base types from the lambdas in Overloaded{...}, whose types cannot be written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Adds a save only when save_history grants one, so callers need no checks of their own for empty
// or deleted sessions.
void push_save(Effects& out, App& app, const std::string& thread_id, std::vector<ChatMessageData> messages,
               std::chrono::milliseconds limit = kSaveLimit) {
  if (auto s = save_history(app, thread_id, std::move(messages), limit)) out.push_back(std::move(*s));
}

void reject_all(Effects& out, std::vector<std::string> ids) {
  for (auto& id : ids) out.push_back(effect::RejectTrade{std::move(id)});
}

// An entry still waiting for its reply: the placeholder, or a reply still streaming.
bool unfinished(const std::vector<TranscriptMessage>& messages) {
  if (messages.empty()) return false;
  const auto& last = messages.back();
  // The placeholder is recognised by its exact text. If that text changes where it is written but
  // not here, a turn cut off before its first token would count as complete.
  return last.streaming || (last.role == Role::Assistant && last.content == "Thinking...");
}

// Does nothing when the thread id has no row in the session list.
void rename_session(App& app, const std::string& thread_id, const std::string& title) {
  if (auto* row = find_session_by_id(app.sessions, thread_id)) row->name = title;
}

// Sends the session's next queued message, if any, as a new turn of the visible session.
void start_next_visible(Effects& out, App& app, LoopState& loop, const std::string& thread_id) {
  // Popping removes the message from the queue, so each queued message starts one turn.
  auto next = app.pop_queued(thread_id);
  if (!next) return;
  app.begin_exchange(*next);
  // The history is built after begin_exchange, so it reflects the transcript with the new
  // exchange. The message itself is moved only in the last step, once nothing else reads it.
  auto history = to_chat_history(app.messages, app.services.clock);
  out.push_back(start_chat_turn(loop, thread_id, std::move(*next), std::move(history)));
}

// Applies one event of the session on screen directly to the live transcript. Only a done event
// yields effects here; the others change the state and, where something new is to be shown, ask
// for a redraw.
Effects visible_stream(App& app, LoopState& loop, const std::string& thread_id, const StreamEvent& event) {
  Effects out;
  std::visit(Overloaded{
                 [&](const StreamEvent::ToolStart& e) {
                   app.add_tool_call(e.tool_name, e.args);
                   loop.dirty = true;
                 },
                 [&](const StreamEvent::ToolEnd& e) {
                   app.add_tool_result(e.tool_name, e.result);
                   loop.dirty = true;
                 },
                 [&](const StreamEvent::Token& e) {
                   // append_delta decides whether a token calls for a redraw, so a fast stream
                   // need not repaint for each token.
                   if (app.append_delta(e.content)) loop.dirty = true;
                 },
                 [&](const StreamEvent::Message&) {},
                 [&](const StreamEvent::Done& e) {
                   // The reply is finished first so that the save contains the final response, and
                   // the save is built before start_next_visible adds another exchange to the
                   // transcript.
                   app.finish_stream(e.final_response, e.token_usage);
                   if (app.current_session_id) {
                     push_save(out, app, *app.current_session_id, to_saved_history(app.messages, app.services.clock));
                   }
                   app.remove_background_run(thread_id);
                   // The release must stand before a queued turn's start. Both effects use the
                   // same thread id, so releasing afterwards would drop the handle of the new
                   // turn.
                   out.push_back(effect::ReleaseChatTask{thread_id});
                   start_next_visible(out, app, loop, thread_id);
                   loop.dirty = true;
                 },
                 [&](const StreamEvent::SessionTitleUpdated& e) {
                   // The event carries its own thread id, and that one decides which session is
                   // renamed, not the id of the stream it came through.
                   if (app.current_session_id == e.thread_id) app.current_session_name = e.title;
                   rename_session(app, e.thread_id, e.title);
                   loop.dirty = true;
                 },
                 [&](const StreamEvent::TradeApprovalRequest& e) {
                   // Several requests of one turn are shown one after another, none displaced.
                   app.push_trade_approval(thread_id, e.request);
                   loop.dirty = true;
                 },
             },
             event.kind);
  return out;
}

// Handles an event of a session that is off screen: tool calls show up only as activity lines, and
// the reply grows in the stored state through apply_background_event.
Effects background_stream(App& app, LoopState& loop, const std::string& thread_id, const StreamEvent& event) {
  Effects out;
  if (auto* t = std::get_if<StreamEvent::SessionTitleUpdated>(&event.kind)) {
    rename_session(app, t->thread_id, t->title);
    // The run keeps its own copy of the name, so it has to be renamed along with the list row.
    if (auto it = app.background_runs.find(t->thread_id); it != app.background_runs.end()) it->second.name = t->title;
    loop.dirty = true;
  }
  if (auto* s = std::get_if<StreamEvent::ToolStart>(&event.kind)) {
    app.log_activity(ActivityLevel::Ok, fmt::format("tools > {} call", tool_display_name(s->tool_name)));
    loop.dirty = true;
  }
  if (auto* e = std::get_if<StreamEvent::ToolEnd>(&event.kind)) {
    app.log_activity(ActivityLevel::Ok, fmt::format("tools > {} done", tool_display_name(e->tool_name)));
    loop.dirty = true;
  }
  // This must come before the done branch below: the stored reply has to be complete before a
  // queued message adds the next exchange and its history is read.
  app.apply_background_event(thread_id, event);
  if (auto* r = std::get_if<StreamEvent::TradeApprovalRequest>(&event.kind)) {
    // The user cannot see this order: answer at once so the turn does not wait for nobody.
    app.log_activity(ActivityLevel::Warning,
                     fmt::format("trade > auto-rejected {} (background session)", r->request.approval_id));
    out.push_back(effect::RejectTrade{r->request.approval_id});
    loop.dirty = true;
  }
  if (std::holds_alternative<StreamEvent::Done>(event.kind)) {
    // A queued message keeps the run going. Its turn raises the generation, so the end event of
    // the finished turn is dropped as stale and finish_background is reached only by the last turn
    // of the queue.
    if (auto next = app.pop_queued(thread_id)) {
      app.begin_background_exchange(thread_id, *next);
      out.push_back(start_chat_turn(loop, thread_id, std::move(*next), app.chat_history_of(thread_id)));
    }
  }
  return out;
}

// Closes a background turn: marks the stored reply as failed or gives it a duration, saves the
// history, then removes the run and notifies the user.
void finish_background(Effects& out, App& app, LoopState& loop, const std::string& thread_id,
                       std::optional<std::string> error) {
  if (error) {
    app.fail_background_stream(thread_id, *error);
  } else {
    uint64_t secs = 1;
    if (auto it = app.background_runs.find(thread_id); it != app.background_runs.end()) {
      auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(app.now() - it->second.started).count();
      // The duration is whole seconds and at least 1. A turn of 12.9 s shows 12, one of 0.4 s is
      // cut to 0 and shows 1, and a clock that went backwards also gives 1 instead of wrapping in
      // the unsigned type.
      secs = std::max<uint64_t>(1, elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0);
    }
    auto& msgs = app.session_store[thread_id].messages;
    // Searches from the end so that only the newest finished reply gets the duration; earlier
    // replies keep theirs.
    for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
      if (it->role == Role::Assistant && !it->streaming) {
        it->meta = fmt::format("{} - {}s", app.model, secs);
        break;
      }
    }
  }
  // Saved after the error or the duration has been written, so the stored history includes it.
  push_save(out, app, thread_id, app.session_history(thread_id));
  if (!error) app.log_activity(ActivityLevel::Warning, fmt::format("bg > chat done for {}", thread_id));
  // The name comes back only when a run was registered under this id. Without one there is no
  // notice.
  if (auto name = app.finish_background_run(thread_id, !error)) {
    if (error) {
      app.notify(fmt::format("Session '{}' failed: {}", *name, *error), ToastKind::Error, 3000);
    } else {
      app.notify(fmt::format("Session '{}' completed", *name), ToastKind::Info, 3000);
    }
    loop.dirty = true;
  }
}

// The turn of the visible session has ended (its stream finished or failed).
void finish_visible(Effects& out, App& app, LoopState& loop, const std::string& thread_id,
                    std::optional<std::string> error) {
  if (error) {
    // Runs before the save below, so the transcript that is stored already shows the failure.
    app.fail_stream(*error);
  } else if (app.streaming) {
    // A reply shown as streaming whose done event already went to the stored state while the
    // session was off screen only needs its streaming state cleared.
    app.streaming = app.stop_requested = false;
    app.stream_buffer.clear();
    app.stream_started.reset();
    app.last_delta_render.reset();
    app.transcript_changed();
  }
  // The done event has already saved a completed reply; this save also covers turns that failed or
  // broke off without one.
  if (app.current_session_id) {
    push_save(out, app, *app.current_session_id, to_saved_history(app.messages, app.services.clock));
  }
  app.remove_background_run(thread_id);
  loop.dirty = true;
}

}  // namespace

// Returns null when no row matches. The pointer refers into the vector, so it must not be kept
// across a push_back or an erase.
SessionInfo* find_session_by_id(std::vector<SessionInfo>& sessions, const std::string& thread_id) {
  for (auto& s : sessions) {
    if (s.thread_id == thread_id) return &s;
  }
  return nullptr;
}

std::optional<effect::SaveHistory> save_history(App& app, const std::string& thread_id,
                                                std::vector<ChatMessageData> messages,
                                                std::chrono::milliseconds limit) {
  // These checks come before the revision is taken, so a refused save uses up no number. A history
  // whose load failed is refused as well, because the local list may lack messages that are
  // already stored.
  if (messages.empty() || app.is_deleted(thread_id) || app.history_is_unread(thread_id)) return std::nullopt;
  uint64_t revision = app.next_save_revision(thread_id);
  return effect::SaveHistory{thread_id, std::move(messages), revision, limit};
}

effect::StartChatTurn start_chat_turn(LoopState& loop, const std::string& thread_id, std::string message,
                                      std::vector<ChatMessageData> history) {
  // A session seen for the first time starts from 0, so its first turn is generation 1. If that
  // turn is stopped, apply_stop_request raises the value to 2 and the next turn becomes 3, so no
  // late event of turn 1 can match.
  auto& g = loop.generations[thread_id];
  g = g + 1;
  return effect::StartChatTurn{thread_id, std::move(message), std::move(history), g};
}

Effects handle_submission(App& app, LoopState& loop, Submission submission) {
  Effects out;
  loop.dirty = true;
  std::visit(Overloaded{
                 [&](SwitchProviderSubmission& s) {
                   // One flag covers both provider switches and key changes, so only one of them
                   // runs at a time. It stays set until apply_action_result receives the outcome.
                   if (loop.busy) {
                     app.notify("Please wait, model switch in progress", ToastKind::Error, 1800);
                     return;
                   }
                   loop.busy = true;
                   app.log_activity(ActivityLevel::Warning, "provider > switching model/provider...");
                   out.push_back(effect::StartProviderAction{
                       ProviderAction{ProviderAction::Switch{std::move(s.provider), std::move(s.model)}}});
                 },
                 [&](SetApiKeySubmission& s) {
                   if (loop.busy) {
                     app.notify("Please wait, another action is running", ToastKind::Error, 1800);
                     return;
                   }
                   loop.busy = true;
                   // The activity line reports the action without the key, which travels only
                   // inside the effect.
                   app.log_activity(ActivityLevel::Warning, "apikey > saving API key...");
                   out.push_back(effect::StartProviderAction{
                       ProviderAction{ProviderAction::SetKey{std::move(s.provider), std::move(s.api_key)}}});
                 },
                 [&](TradeDecisionSubmission& s) {
                   // The log line reads the request before the submission is moved into the effect
                   // below.
                   app.log_activity(
                       s.approved ? ActivityLevel::Ok : ActivityLevel::Warning,
                       fmt::format("trade > {} {}", s.approved ? "approved" : "rejected", s.request.approval_id));
                   out.push_back(effect::SendTradeDecision{std::move(s)});
                 },
                 [&](DeleteSessionSubmission& s) {
                   // The session is gone for good: its driver stops, its later events are dropped (no
                   // generation) and its open trade requests are answered as rejected.
                   out.push_back(effect::AbortChatTask{s.thread_id});
                   loop.generations.erase(s.thread_id);
                   reject_all(out, std::move(s.rejected_approvals));
                   out.push_back(effect::DeleteSession{s.thread_id});
                   app.log_activity(ActivityLevel::Warning, "session > deleted");
                 },
                 [&](LoadSessionHistorySubmission& s) {
                   // A session whose history never arrived is asked for it again.
                   if (app.session_store.count(s.thread_id) && !app.history_is_unread(s.thread_id)) {
                     // The history is already in memory, so the switch needs no request.
                     app.restore_session(s.thread_id);
                   } else {
                     out.push_back(effect::LoadHistory{s.thread_id});
                   }
                 },
                 [&](ChatSubmission& s) {
                   // The exchange goes on screen at once, even before a session exists, so the
                   // user sees the message while the requests are still under way.
                   app.begin_exchange(s.text);
                   auto history = to_chat_history(app.messages, app.services.clock);
                   if (!app.current_session_id) {
                     // Without a session id there is nothing to save under and no generation to
                     // raise. The message and its history travel in the effect, and
                     // on_session_created starts the turn from them.
                     out.push_back(effect::CreateSession{std::move(s.text), std::move(history)});
                     return;
                   }
                   std::string id = *app.current_session_id;
                   // The save is queued ahead of the turn, so storing the user's message does not
                   // depend on how the turn ends.
                   push_save(out, app, id, to_saved_history(app.messages, app.services.clock));
                   out.push_back(start_chat_turn(loop, id, std::move(s.text), std::move(history)));
                 },
             },
             submission);
  return out;
}

// Continues a first message once its session exists: it adopts the new id and name, then queues
// the save and the turn that handle_submission had to put off.
Effects on_session_created(App& app, LoopState& loop, effect::CreateSession pending,
                           const base::Result<CreateSessionResponse>& reply) {
  Effects out;
  loop.dirty = true;
  if (!reply.ok() || !reply->success) {
    // No session means no save and no turn: the waiting reply shows why.
    std::string why = reply.ok() ? std::string("the service declined") : reply.error().message();
    // The exchange is already on screen, so its waiting reply has to be ended here. A reply can
    // also arrive intact with success unset, in which case the reason reads "the service
    // declined".
    app.fail_stream(fmt::format("could not create a session: {}", why));
    app.log_activity(ActivityLevel::Error, fmt::format("session > failed to create session: {}", why));
    return out;
  }
  const SessionInfo& s = reply->session;
  app.current_session_id = s.thread_id;
  app.current_session_name = s.name;
  // The session may already be listed; the check keeps it from appearing twice.
  if (!find_session_by_id(app.sessions, s.thread_id)) app.sessions.push_back(s);
  push_save(out, app, s.thread_id, to_saved_history(app.messages, app.services.clock));
  out.push_back(start_chat_turn(loop, s.thread_id, std::move(pending.message), std::move(pending.history)));
  return out;
}

void on_history_loaded(App& app, LoopState& loop, const std::string& thread_id,
                       const base::Result<GetChatHistoryResponse>& reply) {
  loop.dirty = true;
  if (!reply.ok()) {
    app.log_activity(ActivityLevel::Error,
                     fmt::format("session > failed to load history: {}", reply.error().message()));
    // The mark has two effects: save_history refuses to write this session, and the next request
    // to open it loads the history again instead of restoring the stored state.
    app.history_unread.insert(thread_id);
    return;
  }
  // A failure is recorded above even if another session is now visible, but a successful reply may
  // only replace the transcript it belongs to. The unread mark then stays, so the session is
  // loaded again later.
  if (app.current_session_id != thread_id) return;  // the user moved on meanwhile
  app.history_unread.erase(thread_id);
  app.messages = history_to_transcript(reply->messages, app.services.clock);
  app.transcript_changed();
}

// A failed reply changes nothing. While providers_loaded stays false, each connected status in
// apply_poller_message asks again.
void on_providers_loaded(App& app, LoopState& loop, const base::Result<ListProvidersResponse>& reply) {
  if (!reply.ok()) return;
  app.providers = reply->providers;
  loop.providers_loaded = true;
  loop.dirty = true;
}

void on_config_loaded(App& app, LoopState& loop, const base::Result<LlmConfigResponse>& reply) {
  if (!reply.ok()) return;
  app.provider = reply->provider;
  app.model = reply->model;
  loop.providers_loaded = true;
  loop.dirty = true;
}

// Saves again only when note_save_result asks for it; a request that failed outright is not
// repeated here.
Effects on_save_result(App& app, const std::string& thread_id, const base::Result<SaveChatHistoryResponse>& reply) {
  Effects out;
  if (!reply.ok() || !app.note_save_result(thread_id, *reply)) return out;
  // The messages are rebuilt from the present state, not taken from the earlier save, so anything
  // added meanwhile is included. The visible session is read from the live transcript, the others
  // from the stored state.
  auto messages = app.current_session_id == thread_id ? to_saved_history(app.messages, app.services.clock)
                                                      : app.session_history(thread_id);
  push_save(out, app, thread_id, std::move(messages));
  return out;
}

Effects apply_app_event(App& app, LoopState& loop, AppEvent event) {
  Effects out;
  // Copies the id and generation out of whichever event kind is held. thread_id below refers to
  // this copy, so it stays valid to the end of the function.
  auto tag =
      std::visit([](const auto& e) { return std::pair<std::string, uint64_t>(e.thread_id, e.generation); }, event.kind);
  const std::string& thread_id = tag.first;
  auto g = loop.generations.find(thread_id);
  // For example, an event of generation 1 is dropped once a stop has raised the session to 2. A
  // deleted session has no entry at all, so its events end here too.
  if (g == loop.generations.end() || g->second != tag.second) return out;  // stale: dropped silently
  const bool visible = app.current_session_id == thread_id;

  if (auto* s = std::get_if<AppEvent::Stream>(&event.kind)) {
    return visible ? visible_stream(app, loop, thread_id, s->event) : background_stream(app, loop, thread_id, s->event);
  }

  std::optional<std::string> error;
  // An end without a reported error is still a failure if the last message is waiting or
  // streaming. For the visible session, app.streaming must be set as well, so a reply that is no
  // longer running is not marked as broken off.
  if (auto* f = std::get_if<AppEvent::StreamFailed>(&event.kind)) {
    error = f->error;
  } else if (visible ? (app.streaming && unfinished(app.messages))
                     : unfinished(app.session_store[thread_id].messages)) {
    error = kIncompleteReply;  // the stream ended without its done event
  }
  if (visible) {
    finish_visible(out, app, loop, thread_id, error);
  } else {
    finish_background(out, app, loop, thread_id, error);
  }
  // Requests of a turn that has ended can no longer be taken: take them off the screen.
  reject_all(out, app.take_trade_approvals_of(thread_id));
  // Needed for turns that never had a done event to release their handle, such as failed ones.
  out.push_back(effect::ReleaseChatTask{thread_id});
  return out;
}

void apply_action_result(App& app, LoopState& loop, ActionResult result) {
  // Cleared on success and failure alike; otherwise one failed action would block all later
  // provider switches and key changes.
  loop.busy = false;
  loop.dirty = true;
  std::visit(
      Overloaded{
          [&](ActionResult::ApiKeySet& r) {
            if (r.success) {
              if (r.providers) app.providers = std::move(*r.providers);
              app.log_activity(ActivityLevel::Ok, fmt::format("apikey > API key set for {}", r.provider));
              // The selection and scroll go back to the top because the old row could lie beyond
              // the end of the list now shown.
              app.model_selected = 0;
              app.overlay_scroll = 0;
              app.mode = Mode::ModelPicker;
            } else {
              app.log_activity(ActivityLevel::Error, fmt::format("apikey > {}", r.error.value_or("Unknown error")));
            }
          },
          [&](ActionResult::ProviderSwitched& r) {
            if (r.success) {
              app.provider = r.provider;
              app.model = r.model;
              if (r.providers) app.providers = std::move(*r.providers);
              app.log_activity(ActivityLevel::Ok, fmt::format("provider > switched to {} / {}", r.provider, r.model));
            } else {
              // On failure the provider and model in use stay as they were.
              app.log_activity(ActivityLevel::Error, fmt::format("provider > {}", r.error.value_or("Unknown error")));
            }
          },
      },
      result.kind);
}

// Copies the poller's results and loading flags into the app. Only a status message can yield an
// effect.
Effects apply_poller_message(App& app, LoopState& loop, PollerMessage message) {
  Effects out;
  loop.dirty = true;
  std::visit(
      Overloaded{
          [&](PollerMessage::Spot& m) { app.apply_spot(m.response); },
          [&](PollerMessage::Perps& m) { app.apply_perps(m.response); },
          [&](PollerMessage::Watchlist& m) {
            app.watchlist_loading = false;
            app.tickers.clear();
            for (auto& t : m.tickers) app.tickers.push_back(MarketRow{t.symbol, t.last, t.change_24h});
            // Keeps the selection inside the new list: row 7 with three tickers becomes 2. The
            // empty case is handled apart because size() - 1 would wrap to a huge unsigned value.
            app.market_selected = std::min(app.market_selected, app.tickers.empty() ? 0 : app.tickers.size() - 1);
          },
          [&](PollerMessage::WatchlistLoading& m) { app.watchlist_loading = m.value; },
          [&](PollerMessage::SpotLoading& m) { app.spot_loading = m.value; },
          [&](PollerMessage::PerpsLoading& m) { app.perps_loading = m.value; },
          [&](PollerMessage::SpotError& m) {
            // An error also ends the loading state, so the view does not go on waiting for data.
            app.spot_error = m.error;
            app.spot_loading = false;
          },
          [&](PollerMessage::PerpsError& m) {
            app.perps_error = m.error;
            app.perps_loading = false;
          },
          [&](PollerMessage::Status& m) {
            const auto& s = m.status;
            app.apply_agent_status(s.connected, s.tools_count, s.model, s.provider, s.mcp_servers);
            // Asks on each connected status until a reply has set providers_loaded, so a first
            // attempt that failed is made up for later.
            if (s.connected && !loop.providers_loaded) out.push_back(effect::LoadProviders{});
          },
          [&](PollerMessage::Connected& m) { app.rpc_connected = m.connected; },
          [&](PollerMessage::Log& m) { app.log_activity(m.ok ? ActivityLevel::Ok : ActivityLevel::Error, m.text); },
          [&](PollerMessage::InitialLoadDone& m) {
            if (m.spot) app.spot_loading = false;
            if (m.perps) app.perps_loading = false;
          },
      },
      message.kind);
  return out;
}

Effects apply_stop_request(App& app, LoopState& loop) {
  Effects out;
  if (!app.stop_requested) return out;
  // While the session is still being created there is no id, so there is no driver to abort and
  // only the reply on screen is stopped.
  if (app.current_session_id) {
    const std::string& id = *app.current_session_id;
    out.push_back(effect::AbortChatTask{id});
    // Events of the stopped turn already queued must not touch the transcript any more.
    if (auto g = loop.generations.find(id); g != loop.generations.end()) g->second = g->second + 1;
    // Taking the requests removes them from the app, and each one gets a rejection so that none
    // stays open.
    reject_all(out, app.take_trade_approvals_of(id));
    app.remove_background_run(id);
  }
  app.stop_stream("Stopped by user");
  // The request is used up here; left set, it would act again after the next key or mouse event.
  app.stop_requested = false;
  loop.dirty = true;
  return out;
}

Effects stop_all_chats(App& app, LoopState& loop) {
  Effects out;
  out.push_back(effect::AbortAllChatTasks{});
  // With no generations left, apply_app_event treats any event that still arrives as stale, so the
  // histories saved below cannot change any more.
  loop.generations.clear();
  if (app.streaming) app.stop_stream("Stopped by user");
  // Comes after stop_stream so that the stored copy holds the stopped reply and not one still
  // marked as streaming.
  app.store_current_session();
  if (app.current_session_id) {
    push_save(out, app, *app.current_session_id, to_saved_history(app.messages, app.services.clock), kSaveLimit);
  }
  // The ids are collected first, so that the calls that build the saves do not run while the map
  // is being iterated. The visible session is left out because its save is already queued with the
  // longer limit.
  std::vector<std::string> others;
  for (const auto& [id, state] : app.session_store) {
    if (id != app.current_session_id) others.push_back(id);
  }
  for (const auto& id : others) push_save(out, app, id, app.session_history(id), kOtherSessionQuitSaveLimit);
  return out;
}

}  // namespace tavik
