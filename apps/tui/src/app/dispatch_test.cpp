/*
 * Feeds submissions, stream events and poller messages straight into the dispatch functions and
 * checks two things: the effects they return and what they change in the app and loop state. The
 * tests do not carry the effects out; a test that needs an outcome hands the matching result back
 * itself, such as a created session after a create effect. Effects are compared as short text
 * lines in order, so a wrong order fails as surely as a missing effect. Turns are told apart by a
 * generation number per thread in the loop state, and an event counts only while its number is the
 * current one.
 */
#include "app/dispatch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/chat.hpp"

#include "app/test_services.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using testing::TestApp;

// A short text per effect, so a whole list compares in one line.
std::string describe(const Effect& e) {
  // std::visit needs an overload for every alternative of Effect, so adding an effect without a
  // line here stops the tests from compiling.
  struct V {
    std::string operator()(const effect::StartChatTurn& s) const {
      // The history appears as a count only, so these lines prove how many entries are sent but
      // not which ones.
      return fmt::format("start {} gen={} msg={} history={}", s.thread_id, s.generation, s.message, s.history.size());
    }
    std::string operator()(const effect::ReleaseChatTask& s) const { return "release " + s.thread_id; }
    std::string operator()(const effect::AbortChatTask& s) const { return "abort " + s.thread_id; }
    std::string operator()(const effect::AbortAllChatTasks&) const { return "abort all"; }
    // count() drops the unit of the duration: limit=3000 in the expectations depends on the unit
    // that the field's type uses.
    std::string operator()(const effect::SaveHistory& s) const {
      return fmt::format("save {} rev={} n={} limit={}", s.thread_id, s.revision, s.messages.size(), s.limit.count());
    }
    std::string operator()(const effect::StartProviderAction& s) const {
      // A kind that is not Switch is taken to be SetKey; std::get below throws if a third kind is
      // ever added.
      if (auto* sw = std::get_if<ProviderAction::Switch>(&s.action.kind))
        return "switch " + sw->provider + " " + sw->model;
      auto& k = std::get<ProviderAction::SetKey>(s.action.kind);
      // Only the provider is printed. A test that cares about the key value has to look at the
      // effect itself.
      return "setkey " + k.provider;
    }
    std::string operator()(const effect::SendTradeDecision& s) const {
      return fmt::format("decide {} {}", s.decision.request.approval_id, s.decision.approved);
    }
    std::string operator()(const effect::RejectTrade& s) const { return "reject " + s.approval_id; }
    std::string operator()(const effect::DeleteSession& s) const { return "delete " + s.thread_id; }
    std::string operator()(const effect::CreateSession& s) const { return "create for " + s.message; }
    std::string operator()(const effect::LoadHistory& s) const { return "load " + s.thread_id; }
    std::string operator()(const effect::LoadProviders&) const { return "load providers"; }
  };
  return std::visit(V{}, e);
}

// Keeps the order of the effects, which lets the tests check that, for example, a save precedes
// the start of a turn.
std::vector<std::string> describe(const Effects& effects) {
  std::vector<std::string> out;
  for (auto& e : effects) out.push_back(describe(e));
  return out;
}

using Lines = std::vector<std::string>;

// The id comes first in these three helpers, while the event structs take their payload first or
// in the middle; the helpers keep that difference out of the tests.
AppEvent stream(std::string id, uint64_t gen, StreamEvent e) {
  return AppEvent{AppEvent::Stream{std::move(e), std::move(id), gen}};
}
AppEvent finished(std::string id, uint64_t gen) { return AppEvent{AppEvent::StreamFinished{std::move(id), gen}}; }
AppEvent failed(std::string id, uint64_t gen, std::string err) {
  return AppEvent{AppEvent::StreamFailed{std::move(id), std::move(err), gen}};
}
StreamEvent token(std::string t) { return StreamEvent{StreamEvent::Token{std::move(t)}}; }
// With the default empty text the final reply has to come from the tokens received before; a
// non-empty text is the reply itself.
StreamEvent done(std::string t = "") { return StreamEvent{StreamEvent::Done{std::move(t), std::nullopt}}; }
// Only the id is filled in, since it is all that the tests compare; the other fields keep their
// defaults.
StreamEvent approval(std::string id) {
  TradeApprovalRequest r;
  r.approval_id = std::move(id);
  return StreamEvent{StreamEvent::TradeApprovalRequest{r}};
}

// Builds the successful answer to a create effect; the plain response converts to the Result on
// return.
base::Result<CreateSessionResponse> created(std::string id, std::string name) {
  return CreateSessionResponse{true, SessionInfo{std::move(id), std::move(name), 1, 0}};
}

// `app` is a reference into `t`, so `t` has to stay declared before it, and a copied Fixture would
// still point at the app of the first one.
struct Fixture {
  TestApp t;
  LoopState loop;
  App& app = t.app;

  // A visible session "s1" with one finished exchange and a turn streaming at generation `gen`.
  void streaming_session(uint64_t gen = 1) {
    app.current_session_id = "s1";
    app.current_session_name = "One";
    app.begin_exchange("q");
    // The turn did not start through dispatch, so its generation is entered by hand; without it
    // the events for "s1" would be dropped as belonging to an unknown thread.
    loop.generations["s1"] = gen;
  }
};

// Follows one session through two turns. Each save takes the next revision (1 for the question, 2
// for the reply, 3 for the second question), while the generation rises only per turn, from 1 to
// 2.
TEST(Dispatch, FirstMessageCreatesASessionThenSavesAndStreams) {
  Fixture f;
  auto e = handle_submission(f.app, f.loop, ChatSubmission{"hello"});
  EXPECT_EQ(describe(e), Lines{"create for hello"});
  EXPECT_TRUE(f.app.streaming);
  // Copies the effect out of the list, because `e` is assigned again below while `pending` is
  // still needed.
  auto pending = std::get<effect::CreateSession>(e[0]);
  EXPECT_EQ(pending.history.size(), 1u);  // the user entry, not the placeholder

  // The loop would call this once the service has answered. The question is saved before its turn
  // starts, and the turn gets the first generation of the thread.
  e = on_session_created(f.app, f.loop, pending, created("s1", "session-s1"));
  EXPECT_EQ(describe(e), (Lines{"save s1 rev=1 n=1 limit=3000", "start s1 gen=1 msg=hello history=1"}));
  EXPECT_EQ(f.app.current_session_name, "session-s1");
  ASSERT_EQ(f.app.sessions.size(), 1u);

  f.app.apply_background_event("x", done());  // unrelated state must not matter
  // The final text becomes the second entry, hence n=2, and the finished task is released after
  // the save.
  e = apply_app_event(f.app, f.loop, stream("s1", 1, done("hi there")));
  EXPECT_EQ(describe(e), (Lines{"save s1 rev=2 n=2 limit=3000", "release s1"}));
  e = handle_submission(f.app, f.loop, ChatSubmission{"again"});
  // The three entries are "hello", "hi there" and "again": the history sent with a turn already
  // contains the message that starts it.
  EXPECT_EQ(describe(e), (Lines{"save s1 rev=3 n=3 limit=3000", "start s1 gen=2 msg=again history=3"}));
  EXPECT_EQ(f.app.sessions.size(), 1u);  // the row is added once
}

TEST(Dispatch, SessionThatCannotBeCreatedShowsWhyAndStartsNothing) {
  Fixture f;
  auto e = handle_submission(f.app, f.loop, ChatSubmission{"hello"});
  auto pending = std::get<effect::CreateSession>(e[0]);
  // The failure must undo the streaming state set at submission, or the input would go on queueing
  // messages for a turn that never began.
  e = on_session_created(f.app, f.loop, pending, base::Result<CreateSessionResponse>(base::fail("connection refused")));
  EXPECT_TRUE(e.empty());
  EXPECT_FALSE(f.app.streaming);
  EXPECT_EQ(f.app.messages.back().content, "Error: could not create a session: connection refused");
  EXPECT_EQ(f.app.activity.back().level, ActivityLevel::Error);
}

// `busy` is the gate: the first action sets it, further ones yield no effect while it is set, and
// the result of the action clears it.
TEST(Dispatch, ProviderActionsAreRefusedWhileOneRuns) {
  Fixture f;
  auto e = handle_submission(f.app, f.loop, SwitchProviderSubmission{"openrouter", "qwen/qwen3:free"});
  EXPECT_EQ(describe(e), Lines{"switch openrouter qwen/qwen3:free"});
  EXPECT_TRUE(f.loop.busy);
  EXPECT_EQ(f.app.activity.back().text, "provider > switching model/provider...");
  // The wording of the refusal depends on what was asked for: a second switch names the switch, a
  // key submission only says that another action runs.
  EXPECT_TRUE(handle_submission(f.app, f.loop, SwitchProviderSubmission{"a", "b"}).empty());
  EXPECT_EQ(f.app.toast->text, "Please wait, model switch in progress");
  EXPECT_TRUE(handle_submission(f.app, f.loop, SetApiKeySubmission{"a", "k"}).empty());
  EXPECT_EQ(f.app.toast->text, "Please wait, another action is running");

  // The result names a different model than the request did, which shows that the app takes the
  // model from the result.
  apply_action_result(f.app, f.loop, ActionResult{ActionResult::ProviderSwitched{"openrouter", "m1", true, {}, {}}});
  EXPECT_FALSE(f.loop.busy);
  EXPECT_EQ(f.app.model, "m1");
  EXPECT_EQ(f.app.activity.back().text, "provider > switched to openrouter / m1");
  EXPECT_EQ(describe(handle_submission(f.app, f.loop, SetApiKeySubmission{"openai", "sk"})), Lines{"setkey openai"});
  EXPECT_EQ(f.app.activity.back().text, "apikey > saving API key...");
}

// Runs each result against a new fixture, so no case sees the mode or log entries of an earlier
// one.
TEST(Dispatch, ActionResults) {
  struct Case {
    const char* name;
    ActionResult result;
    // Starts with the numeric value of the ActivityLevel, then the text; reordering that enum
    // would change these expectations.
    std::string log;
    // Only a key that was accepted opens the model picker; both failures leave the app in normal
    // mode.
    Mode mode;
  };
  const std::vector<Case> cases = {
      {"key set",
       {ActionResult::ApiKeySet{"openai", true, {}, std::vector<ProviderInfo>{{"openai", "OpenAI", {"m"}, true}}}},
       "0 apikey > API key set for openai",
       Mode::ModelPicker},
      {"key refused without error",
       {ActionResult::ApiKeySet{"openai", false, {}, {}}},
       "2 apikey > Unknown error",
       Mode::Normal},
      {"switch failed",
       {ActionResult::ProviderSwitched{"p", "m", false, std::string("Agent unavailable: x"), {}}},
       "2 provider > Agent unavailable: x",
       Mode::Normal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Set as if the action were still running, so that the check below proves that failures
    // release the gate as well as successes.
    f.loop.busy = true;
    f.app.model_selected = 3;
    apply_action_result(f.app, f.loop, c.result);
    EXPECT_FALSE(f.loop.busy);
    EXPECT_EQ(std::to_string(int(f.app.activity.back().level)) + " " + f.app.activity.back().text, c.log);
    EXPECT_EQ(f.app.mode, c.mode);
  }
}

// The same submission is sent twice with only `approved` changed, so the differences in log text
// and level can come from that flag alone.
TEST(Dispatch, TradeDecisionsAreLoggedAndSent) {
  Fixture f;
  TradeDecisionSubmission yes{"s1", {}, true};
  yes.request.approval_id = "a1";
  EXPECT_EQ(describe(handle_submission(f.app, f.loop, yes)), Lines{"decide a1 true"});
  EXPECT_EQ(f.app.activity.back().text, "trade > approved a1");
  EXPECT_EQ(f.app.activity.back().level, ActivityLevel::Ok);
  yes.approved = false;
  handle_submission(f.app, f.loop, yes);
  EXPECT_EQ(f.app.activity.back().text, "trade > rejected a1");
  EXPECT_EQ(f.app.activity.back().level, ActivityLevel::Warning);
}

// The running task is aborted first, then each open trade request is rejected, and the session
// itself is deleted last.
TEST(Dispatch, DeletedSessionIsStoppedAndItsLaterEventsDropped) {
  Fixture f;
  f.loop.generations["gone"] = 3;
  auto e = handle_submission(f.app, f.loop, DeleteSessionSubmission{"gone", {"a1", "a2"}});
  EXPECT_EQ(describe(e), (Lines{"abort gone", "reject a1", "reject a2", "delete gone"}));
  EXPECT_EQ(f.app.activity.back().text, "session > deleted");
  // Cleared here because the deletion may have asked for a redraw; afterwards the flag shows only
  // what the late event does.
  f.loop.dirty = false;
  // Generation 3 was the current one before the deletion, so it is the deletion that makes this
  // event count as stale, not an old number.
  EXPECT_TRUE(apply_app_event(f.app, f.loop, finished("gone", 3)).empty());
  EXPECT_FALSE(f.loop.dirty);
  // A late event must not bring the stored state of a deleted session back.
  EXPECT_FALSE(f.app.session_store.count("gone"));
}

// Covers both reasons to drop an event: a number below the current one (1 against 2), and a thread
// that has no generation at all.
TEST(Dispatch, StaleGenerationsChangeNothing) {
  Fixture f;
  f.streaming_session(2);
  f.loop.dirty = false;
  auto before = f.app.messages.size();
  EXPECT_TRUE(apply_app_event(f.app, f.loop, stream("s1", 1, done("old"))).empty());
  EXPECT_TRUE(apply_app_event(f.app, f.loop, stream("never", 1, token("x"))).empty());
  EXPECT_EQ(f.app.messages.size(), before);
  EXPECT_TRUE(f.app.streaming);
  EXPECT_FALSE(f.loop.dirty);
}

TEST(Dispatch, VisibleTurnAppliesEventsAndSendsTheNextQueuedMessage) {
  Fixture f;
  f.streaming_session();
  f.app.queue_message("s1", "follow-up");
  f.loop.dirty = false;
  // The first token asks for a redraw at once; the next one, with the clock not moved on, is
  // stored but does not.
  apply_app_event(f.app, f.loop, stream("s1", 1, token("Hel")));
  EXPECT_TRUE(f.loop.dirty);
  f.loop.dirty = false;
  apply_app_event(f.app, f.loop, stream("s1", 1, token("lo")));  // inside 100 ms: no redraw
  EXPECT_FALSE(f.loop.dirty);
  apply_app_event(f.app, f.loop, stream("s1", 1, StreamEvent{StreamEvent::ToolStart{"search", "c", "{}"}}));
  auto e = apply_app_event(f.app, f.loop, stream("s1", 1, done()));
  // The save counts "q", the tool entry and "Hello". The history for the next turn also has three
  // entries, but they are "q", "Hello" and "follow-up": tool entries are saved yet not sent along.
  EXPECT_EQ(describe(e),
            (Lines{"save s1 rev=1 n=3 limit=3000", "release s1", "start s1 gen=2 msg=follow-up history=3"}));
  // The fifth entry is the placeholder for the reply to the follow-up.
  ASSERT_GE(f.app.messages.size(), 5u);
  EXPECT_EQ(f.app.messages[2].content, "Hello");  // the buffer, as no final text came
  EXPECT_EQ(f.app.messages[3].content, "follow-up");
  EXPECT_TRUE(f.app.streaming);
  // The first turn's end arrives afterwards: an older generation now, so dropped.
  EXPECT_TRUE(apply_app_event(f.app, f.loop, finished("s1", 1)).empty());
}

// A stream may close without an error and still be incomplete: only a Done event makes the reply
// count as finished.
TEST(Dispatch, VisibleStreamThatEndsWithoutDoneFails) {
  Fixture f;
  f.streaming_session();
  apply_app_event(f.app, f.loop, stream("s1", 1, token("partial")));
  auto e = apply_app_event(f.app, f.loop, finished("s1", 1));
  // The two saved entries are the question and the error, so the partial text does not get an
  // entry of its own.
  EXPECT_EQ(describe(e), (Lines{"save s1 rev=1 n=2 limit=3000", "release s1"}));
  EXPECT_EQ(f.app.messages.back().content, "Error: the reply ended before it was complete");
  EXPECT_FALSE(f.app.streaming);
}

// The error text passes through unchanged behind "Error: ", and the failed turn is still saved and
// released like a finished one.
TEST(Dispatch, VisibleFailureShowsTheErrorAndSaves) {
  Fixture f;
  f.streaming_session();
  auto e = apply_app_event(f.app, f.loop, failed("s1", 1, "Agent unavailable: agent service is still initializing"));
  EXPECT_EQ(describe(e), (Lines{"save s1 rev=1 n=2 limit=3000", "release s1"}));
  EXPECT_EQ(f.app.messages.back().content, "Error: Agent unavailable: agent service is still initializing");
}

// A title is held in up to three places: the name on screen, the row in the session list and the
// background run. A title for "bg" must reach its row and run but leave the name on screen alone.
TEST(Dispatch, TitleUpdatesRenameSessionRowAndBackgroundRun) {
  Fixture f;
  f.streaming_session();
  f.app.sessions = {SessionInfo{"s1", "session-s1", 0, 0}, SessionInfo{"bg", "session-bg", 0, 0}};
  f.loop.generations["bg"] = 1;
  f.app.start_background_run("bg", "session-bg");
  apply_app_event(f.app, f.loop, stream("s1", 1, StreamEvent{StreamEvent::SessionTitleUpdated{"s1", "BTC outlook"}}));
  EXPECT_EQ(f.app.current_session_name, "BTC outlook");
  EXPECT_EQ(f.app.sessions[0].name, "BTC outlook");
  apply_app_event(f.app, f.loop, stream("bg", 1, StreamEvent{StreamEvent::SessionTitleUpdated{"bg", "Perps"}}));
  EXPECT_EQ(f.app.sessions[1].name, "Perps");
  EXPECT_EQ(f.app.background_runs["bg"].name, "Perps");
  EXPECT_EQ(f.app.current_session_name, "BTC outlook");
}

// Only the visible session can ask the user. Its first request opens the overlay and later ones
// queue behind it, while a background request is turned down at once.
TEST(Dispatch, TradeRequestsShowForTheVisibleSessionAndAreRejectedInTheBackground) {
  Fixture f;
  f.streaming_session();
  f.loop.generations["bg"] = 1;
  apply_app_event(f.app, f.loop, stream("s1", 1, approval("a1")));
  apply_app_event(f.app, f.loop, stream("s1", 1, approval("a2")));
  EXPECT_EQ(f.app.mode, Mode::TradeApproval);
  EXPECT_EQ(f.app.pending_approval->approval_id, "a1");
  EXPECT_EQ(f.app.approval_queue.size(), 1u);  // the second waits, not displaced

  auto e = apply_app_event(f.app, f.loop, stream("bg", 1, approval("b1")));
  EXPECT_EQ(describe(e), Lines{"reject b1"});
  EXPECT_EQ(f.app.activity.back().text, "trade > auto-rejected b1 (background session)");
  // The rejected background request must not replace the one the user is looking at.
  EXPECT_EQ(f.app.pending_approval->approval_id, "a1");
}

// In the background the end comes in two steps: Done delivers the reply, and the save, release and
// toast are checked on the event that follows it.
TEST(Dispatch, BackgroundTurnEndsWithAToastAndASave) {
  Fixture f;
  f.app.model = "m";
  f.loop.generations["bg"] = 1;
  f.app.begin_background_exchange("bg", "q");
  f.app.start_background_run("bg", "Research");
  // A blank tool name still gets a readable log line, with "unknown_tool" in its place.
  apply_app_event(f.app, f.loop, stream("bg", 1, StreamEvent{StreamEvent::ToolStart{" ", "c", "{}"}}));
  EXPECT_EQ(f.app.activity.back().text, "tools > unknown_tool call");
  apply_app_event(f.app, f.loop, stream("bg", 1, done("answer")));
  f.t.world->advance(400ms);
  auto e = apply_app_event(f.app, f.loop, finished("bg", 1));
  EXPECT_EQ(describe(e), (Lines{"save bg rev=1 n=3 limit=3000", "release bg"}));
  // The 400 ms between start and end show as 1s, so a short turn does not read as 0s.
  EXPECT_EQ(f.app.session_store["bg"].messages.back().meta, "m - 1s");
  EXPECT_EQ(f.app.toast->text, "Session 'Research' completed");
  EXPECT_EQ(f.app.background_runs["bg"].status, RunStatus::Done);
  EXPECT_EQ(f.app.activity.back().text, "bg > chat done for bg");
}

// Both ways to fail share one path and differ only in the reason, which has to read the same in
// the toast and in the transcript.
TEST(Dispatch, BackgroundTurnWithoutDoneOrWithAnErrorFails) {
  for (bool with_error : {false, true}) {
    SCOPED_TRACE(with_error);
    Fixture f;
    f.loop.generations["bg"] = 1;
    f.app.begin_background_exchange("bg", "q");
    f.app.start_background_run("bg", "Research");
    auto e = apply_app_event(f.app, f.loop, with_error ? failed("bg", 1, "reset") : finished("bg", 1));
    std::string why = with_error ? "reset" : "the reply ended before it was complete";
    EXPECT_EQ(f.app.toast->text, "Session 'Research' failed: " + why);
    EXPECT_EQ(f.app.session_store["bg"].messages.back().content, "Error: " + why);
    EXPECT_EQ(f.app.background_runs["bg"].status, RunStatus::Failed);
    EXPECT_EQ(describe(e), (Lines{"save bg rev=1 n=2 limit=3000", "release bg"}));
  }
}

// With a message waiting, Done alone leads to the next turn: generation 4 becomes 5, and the
// history is "q", "a" and "next".
TEST(Dispatch, BackgroundQueuedMessageStartsTheNextTurnOnDone) {
  Fixture f;
  f.loop.generations["bg"] = 4;
  f.app.begin_background_exchange("bg", "q");
  f.app.queue_message("bg", "next");
  auto e = apply_app_event(f.app, f.loop, stream("bg", 4, done("a")));
  EXPECT_EQ(describe(e), Lines{"start bg gen=5 msg=next history=3"});
}

TEST(Dispatch, StopAbortsRaisesTheGenerationAndRejectsOpenRequests) {
  Fixture f;
  f.streaming_session();
  apply_app_event(f.app, f.loop, stream("s1", 1, approval("a1")));
  // The key handler sets this flag on Ctrl+C or Esc; the loop acts on it in the call below and
  // clears it, which is why the second call at the end does nothing.
  f.app.stop_requested = true;
  auto e = apply_stop_request(f.app, f.loop);
  EXPECT_EQ(describe(e), (Lines{"abort s1", "reject a1"}));
  EXPECT_EQ(f.app.messages.back().content, "Stopped by user");
  EXPECT_FALSE(f.app.stop_requested);
  EXPECT_EQ(f.app.mode, Mode::Normal);
  // Events of the stopped turn still in the channel are dropped.
  EXPECT_TRUE(apply_app_event(f.app, f.loop, stream("s1", 1, token("late"))).empty());
  EXPECT_EQ(f.app.messages.back().content, "Stopped by user");
  // Nothing asked: nothing done.
  EXPECT_TRUE(apply_stop_request(f.app, f.loop).empty());
}

// Four stored states meet here: visible, background, empty and forgotten. Only the first two are
// saved.
TEST(Dispatch, QuitStopsEverythingAndSavesEachSession) {
  Fixture f;
  f.streaming_session();
  f.app.begin_background_exchange("bg", "other");  // the streaming placeholder is not saved
  // operator[] alone creates the entry, so the session exists in the store without messages.
  f.app.session_store["empty"];                    // nothing to save
  f.app.session_store["gone"].messages.push_back(TranscriptMessage::user("x", f.app.services.clock));
  f.app.forget_session("gone");
  auto e = stop_all_chats(f.app, f.loop);
  // The visible session is saved first, with "q" and the stop note as its two entries, and gets
  // the longer limit; the background one has only its question.
  EXPECT_EQ(describe(e), (Lines{"abort all", "save s1 rev=1 n=2 limit=3000", "save bg rev=1 n=1 limit=2000"}));
  EXPECT_EQ(f.app.messages.back().content, "Stopped by user");
  EXPECT_TRUE(f.loop.generations.empty());
}

// Another writer can have stored a higher revision than this run knows of. The answer then carries
// that revision, and the save is repeated one above it: 17 gives 18.
TEST(Dispatch, StaleSaveIsSentAgainAboveTheStoredRevision) {
  Fixture f;
  f.streaming_session();
  // The open placeholder is left out of the saved form, which is why the repeated save below has
  // n=1.
  auto first = save_history(f.app, "s1", to_saved_history(f.app.messages, f.app.services.clock));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->revision, 1u);
  auto e = on_save_result(f.app, "s1", SaveChatHistoryResponse{true, 17, true});
  EXPECT_EQ(describe(e), Lines{"save s1 rev=18 n=1 limit=3000"});
  EXPECT_TRUE(on_save_result(f.app, "s1", SaveChatHistoryResponse{true, 18, false}).empty());
  // A save that failed outright is not sent again, unlike one answered as stale.
  EXPECT_TRUE(on_save_result(f.app, "s1", base::Result<SaveChatHistoryResponse>(base::fail("timed out"))).empty());
  EXPECT_FALSE(save_history(f.app, "s1", {}));  // an empty list takes no revision
  // 19 follows 18 directly, so neither the failed answer nor the empty list used up a number.
  EXPECT_EQ(save_history(f.app, "s1", to_saved_history(f.app.messages, f.app.services.clock))->revision, 19u);
}

// A session whose messages are still in the store is shown from there without an effect; otherwise
// the service is asked.
TEST(Dispatch, SessionHistoryLoadsFromStoreOrService) {
  Fixture f;
  f.app.session_store["kept"].messages.push_back(TranscriptMessage::user("kept text", f.app.services.clock));
  f.app.current_session_id = "kept";
  EXPECT_TRUE(handle_submission(f.app, f.loop, LoadSessionHistorySubmission{"kept"}).empty());
  EXPECT_EQ(f.app.messages.at(0).content, "kept text");

  f.app.current_session_id = "remote";
  EXPECT_EQ(describe(handle_submission(f.app, f.loop, LoadSessionHistorySubmission{"remote"})), Lines{"load remote"});
  GetChatHistoryResponse r{true, {ChatMessageData{ChatRole::User, "from service", 1700000000000, {}, {}, {}, {}, {}}}};
  // Starts at the top so that the check below proves that loaded history moves the view back to
  // following the end.
  f.app.chat_scroll = 0;
  on_history_loaded(f.app, f.loop, "remote", r);
  EXPECT_EQ(f.app.messages.at(0).content, "from service");
  EXPECT_EQ(f.app.chat_scroll, kFollow);
  on_history_loaded(f.app, f.loop, "remote", base::Result<GetChatHistoryResponse>(base::fail("eof")));
  EXPECT_EQ(f.app.activity.back().text, "session > failed to load history: eof");
}

TEST(Dispatch, SessionWhoseHistoryDidNotLoadIsNeverSavedOver) {
  Fixture f;
  f.app.session_store["s1"].messages.push_back(TranscriptMessage::user("on screen", f.app.services.clock));
  f.app.current_session_id = "s1";
  // The store has messages for "s1", so nothing is requested; the failed answer is then passed in
  // by hand to mark the session as not loaded.
  EXPECT_EQ(describe(handle_submission(f.app, f.loop, LoadSessionHistorySubmission{"s1"})), Lines{});
  on_history_loaded(f.app, f.loop, "s1", base::Result<GetChatHistoryResponse>(base::fail("timed out")));

  // The stored transcript stays as it is: a turn runs, but neither its start nor its end saves.
  auto e = handle_submission(f.app, f.loop, ChatSubmission{"hello"});
  // Sends the two entries that are on screen, "on screen" and "hello", although neither may be
  // saved yet.
  EXPECT_EQ(describe(e), Lines{"start s1 gen=1 msg=hello history=2"});
  e = apply_app_event(f.app, f.loop, stream("s1", 1, done("hi")));
  EXPECT_EQ(describe(e), Lines{"release s1"});
  // Asking for a save directly is refused as well, so the block does not depend on which caller
  // asks.
  EXPECT_FALSE(save_history(f.app, "s1", to_saved_history(f.app.messages, f.app.services.clock)));

  // Coming back to it asks for the history again, even though its screen state is kept; once read,
  // saves resume on top of it.
  f.app.store_current_session();
  EXPECT_EQ(describe(handle_submission(f.app, f.loop, LoadSessionHistorySubmission{"s1"})), Lines{"load s1"});
  GetChatHistoryResponse stored{true, {ChatMessageData{ChatRole::User, "stored", 1700000000000, {}, {}, {}, {}, {}}}};
  on_history_loaded(f.app, f.loop, "s1", stored);
  EXPECT_EQ(f.app.messages.at(0).content, "stored");
  e = handle_submission(f.app, f.loop, ChatSubmission{"next"});
  // Revision 1 shows that the blocked saves took no numbers, and n=2 that the loaded entry
  // replaced what was on screen before "next" was added.
  EXPECT_EQ(describe(e), (Lines{"save s1 rev=1 n=2 limit=3000", "start s1 gen=2 msg=next history=2"}));
}

TEST(Dispatch, PollerMessages) {
  Fixture f;
  // Points past the end of the list that arrives next; an empty watchlist has to bring the
  // selection back to 0.
  f.app.market_selected = 4;
  apply_poller_message(f.app, f.loop, PollerMessage{PollerMessage::Watchlist{}});
  EXPECT_EQ(f.app.market_selected, 0u);
  EXPECT_FALSE(f.app.watchlist_loading);
  apply_poller_message(f.app, f.loop,
                       PollerMessage{PollerMessage::Watchlist{{WatchlistTicker{"BTC/USDT", 90000, 1.5, 10}}}});
  ASSERT_EQ(f.app.tickers.size(), 1u);
  EXPECT_EQ(f.app.tickers[0].last, 90000);

  // An error also ends the loading state, otherwise the panel would go on waiting.
  apply_poller_message(f.app, f.loop, PollerMessage{PollerMessage::SpotError{std::string("down")}});
  EXPECT_EQ(f.app.spot_error, "down");
  EXPECT_FALSE(f.app.spot_loading);
  apply_poller_message(f.app, f.loop, PollerMessage{PollerMessage::Log{"portfolio.getSpot > 12ms", false}});
  EXPECT_EQ(f.app.activity.back().level, ActivityLevel::Error);
  apply_poller_message(f.app, f.loop, PollerMessage{PollerMessage::Connected{std::string("agent.status"), true}});
  EXPECT_TRUE(f.app.rpc_connected);
  apply_poller_message(f.app, f.loop, PollerMessage{PollerMessage::InitialLoadDone{false, true}});
  EXPECT_FALSE(f.app.perps_loading);

  AgentStatus s;
  s.connected = true;
  s.tools_count = 7;
  // The first connected status makes the app ask for the providers. The same status after the
  // configuration has loaded asks for nothing, so repeated polling does not repeat the request.
  auto e = apply_poller_message(f.app, f.loop, PollerMessage{PollerMessage::Status{s}});
  EXPECT_EQ(describe(e), Lines{"load providers"});
  on_config_loaded(f.app, f.loop, LlmConfigResponse{"openai", "gpt-4o", 0});
  EXPECT_EQ(f.app.model, "gpt-4o");
  EXPECT_TRUE(apply_poller_message(f.app, f.loop, PollerMessage{PollerMessage::Status{s}}).empty());
}

}  // namespace
}  // namespace tavik
