/*
 * Drives the transcript, conversion, session and background-run members of `App` through a
 * `TestApp` and checks the state they leave. Each test, and each row of a table-driven one, builds
 * its own `TestApp`, so no state passes between them. Time moves when a test advances `world`, and
 * that makes the exact durations, timestamps and redraw decisions predictable. The usual path is
 * `begin_exchange`, then deltas or tool entries, then finish, fail or stop; the session and
 * background tests run the same steps on stored transcripts. Expected times start from
 * 1700000000000 ms, shown as 22:13:20.
 */
#include "app/chat.hpp"

#include <gtest/gtest.h>

#include "app/test_services.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using testing::TestApp;

// Reduces a transcript to its texts, so that one comparison checks the number of entries and their
// order together.
std::vector<std::string> contents(const std::vector<TranscriptMessage>& m) {
  std::vector<std::string> out;
  for (auto& e : m) out.push_back(e.content);
  return out;
}

StreamEvent ev(StreamEvent::ToolStart e) { return StreamEvent{e}; }
StreamEvent ev(StreamEvent::ToolEnd e) { return StreamEvent{e}; }
StreamEvent ev(StreamEvent::Token e) { return StreamEvent{e}; }
StreamEvent ev(StreamEvent::Done e) { return StreamEvent{e}; }

// Scroll and render cache get non-default values first, so the checks prove that the new exchange
// resets them: the view goes back to `kFollow` and the cached drawing is dropped.
TEST(Transcript, BeginExchangeAppendsUserAndPlaceholderAndFollows) {
  TestApp t;
  t->chat_scroll = 4;
  t->render_cache = RenderCache{};
  t->begin_exchange("hello");
  ASSERT_EQ(t->messages.size(), 2u);
  EXPECT_EQ(t->messages[0].role, Role::User);
  EXPECT_EQ(t->messages[0].time, "22:13:20");
  EXPECT_EQ(t->messages[1].content, "Thinking...");
  EXPECT_TRUE(t->messages[1].streaming);
  EXPECT_TRUE(t->streaming);
  EXPECT_EQ(t->chat_scroll, kFollow);
  EXPECT_FALSE(t->render_cache);
  EXPECT_EQ(t->chat_generation, 2u);
}

// Each piece goes into `stream_buffer` at once, while the visible entry is refreshed when 100 ms
// have passed since its last refresh. Pieces arrive at 0, 30, 60, 90 and 120 ms, so the refreshes
// fall at 0 and 120. The loop ends at 150 ms, which puts "f" inside the next interval: the buffer
// has it and the entry does not yet.
TEST(Transcript, DeltasUpdateThePlaceholderAtMostEvery100ms) {
  TestApp t;
  t->begin_exchange("q");
  std::vector<bool> redraws;
  for (const char* piece : {"a", "b", "c", "d", "e"}) {
    redraws.push_back(t->append_delta(piece));
    t.world->advance(30ms);
  }
  // 0 ms yes, 30 no, 60 no, 90 no, 120 yes
  EXPECT_EQ(redraws, (std::vector<bool>{true, false, false, false, true}));
  EXPECT_EQ(t->stream_buffer, "abcde");
  EXPECT_EQ(t->messages.back().content, "abcde");
  t->append_delta("f");  // 30 ms after the last update: held back
  EXPECT_EQ(t->messages.back().content, "abcde");
  EXPECT_EQ(t->stream_buffer, "abcdef");
}

// The placeholder has to stay last while tool entries arrive, because the reply is later written
// into the last entry. Here the order becomes user, call, result, call, placeholder.
TEST(Transcript, ToolEntriesGoBeforeThePlaceholder) {
  TestApp t;
  t->add_tool_result("x", "");  // empty transcript: appended
  ASSERT_EQ(t->messages.size(), 1u);
  EXPECT_EQ(t->messages[0].content, "(empty result)");
  t->clear_chat();

  t->begin_exchange("q");
  // A blank name and blank arguments still give a readable entry: the label falls back to
  // "unknown_tool" and the content to "{}". The literal name "unknown" on the next line gets the
  // same fallback.
  t->add_tool_call("  ", " ");
  t->add_tool_result("unknown", "done");
  t->add_tool_call("get_ticker", "{\"s\":1}");
  ASSERT_EQ(t->messages.size(), 5u);
  EXPECT_EQ(t->messages[1].tool_label, "unknown_tool call");
  EXPECT_EQ(t->messages[1].content, "{}");
  EXPECT_TRUE(t->messages[1].reasoning);
  EXPECT_EQ(t->messages[2].tool_label, "unknown_tool result");
  EXPECT_FALSE(t->messages[2].reasoning);
  EXPECT_EQ(t->messages[3].tool_label, "get_ticker call");
  EXPECT_TRUE(t->messages.back().streaming);
  EXPECT_EQ(t->activity.back().text, "tools > get_ticker call");
}

// The reply text is chosen in order: the final text, else the streamed buffer, else "(no
// response)". The meta line holds the model and whole seconds, rounded down but at least 1: 300 ms
// gives 1s, 2500 ms gives 2s, and 61000 ms stays 61s without turning into minutes.
TEST(Transcript, FinishStreamFillsTextMetaAndUsage) {
  struct Case {
    const char* name;
    std::string model;
    std::string buffer;
    std::string final_text;
    std::chrono::milliseconds elapsed;
    std::string want_content;
    std::string want_meta;
  };
  const std::vector<Case> cases = {
      {"empty everything", "gpt-4o", "", "", 300ms, "(no response)", "gpt-4o - 1s"},
      {"blank model", "  ", "", "answer", 2500ms, "answer", "unknown-model - 2s"},
      {"buffer when final is empty", "m", "streamed", "", 1000ms, "streamed", "m - 1s"},
      {"final wins over buffer", "m", "partial", "full", 61000ms, "full", "m - 61s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp t;
    t->model = c.model;
    t->begin_exchange("q");
    // Rows without a buffer send no delta, so the entry still reads "Thinking..." when the stream
    // finishes; the expected texts show that this wording does not survive as an answer.
    if (!c.buffer.empty()) t->append_delta(c.buffer);
    t.world->advance(c.elapsed);
    TokenUsage usage{1, 2, 3};
    t->finish_stream(c.final_text, usage);
    EXPECT_FALSE(t->streaming);
    EXPECT_EQ(t->messages.back().content, c.want_content);
    EXPECT_EQ(t->messages.back().meta, c.want_meta);
    EXPECT_EQ(t->messages.back().token_usage, usage);
    EXPECT_FALSE(t->messages.back().streaming);
    EXPECT_EQ(t->stream_buffer, "");
  }
}

// Two flags matter here: the app's `streaming` and the last entry's own. Failing replaces the text
// when the entry itself is unfinished, but clears the app's flag in both cases.
TEST(Transcript, FailAndStopOnlyTouchAnUnfinishedReply) {
  TestApp t;
  t->begin_exchange("q");
  t->fail_stream("boom");
  EXPECT_EQ(t->messages.back().content, "Error: boom");
  EXPECT_FALSE(t->messages.back().meta);

  t->begin_exchange("q2");
  t->finish_stream("done", std::nullopt);
  // Sets the app's flag by hand while the last entry is already finished, the state in which a
  // late error must not overwrite the answer.
  t->streaming = true;
  t->fail_stream("late");
  EXPECT_EQ(t->messages.back().content, "done");  // a finished reply stays
  EXPECT_FALSE(t->streaming);

  // An unchanged generation shows that the idle stop returned before touching the transcript, not
  // merely that the text came out the same.
  uint64_t gen = t->chat_generation;
  t->stop_stream("Stopped by user");  // nothing streams: nothing at all
  EXPECT_EQ(t->chat_generation, gen);
  EXPECT_EQ(t->messages.back().content, "done");

  t->begin_exchange("q3");
  t->stop_stream("Stopped by user");
  EXPECT_EQ(t->messages.back().content, "Stopped by user");
  EXPECT_EQ(t->messages.back().meta, "stopped");
  EXPECT_FALSE(t->streaming);
}

// The entries are 0 the question, 1 the a call, 2 its result, 3 the b call and 4 the placeholder.
// A click is resolved through `chat_regions`, so the test fills them by hand in place of a drawing
// pass.
TEST(Transcript, ToolTogglesExpandAndCollapse) {
  TestApp t;
  t->begin_exchange("q");
  t->add_tool_call("a", "{}");
  t->add_tool_result("a", "r");
  t->add_tool_call("b", "{}");
  // Regions as drawing would leave them: a group header over entries 1..3, then the blocks.
  t->chat_regions = {ChatLineRegion{2, 2, true, true, 1, 1, 3}, ChatLineRegion{3, 5, true, false, 1},
                     ChatLineRegion{6, 7, true, false, 3}, ChatLineRegion{8, 9, false, false, 4}};
  uint64_t scroll_before = t->chat_scroll = 12;

  EXPECT_TRUE(t->toggle_tool_detail_at_line(3));  // the a call: the a call and result
  EXPECT_TRUE(t->messages[1].detail_expanded);
  EXPECT_TRUE(t->messages[2].detail_expanded);
  EXPECT_FALSE(t->messages[3].detail_expanded);
  EXPECT_EQ(t->chat_scroll, scroll_before);        // the view does not jump
  EXPECT_FALSE(t->toggle_tool_detail_at_line(4));  // not a header line
  EXPECT_FALSE(t->toggle_tool_detail_at_line(8));  // not a tool block

  EXPECT_TRUE(t->toggle_tool_detail_at_line(2));  // group header: expand all
  EXPECT_TRUE(t->messages[3].group_expanded);
  // Makes the group mixed: entries 1 and 3 expanded, 2 collapsed. A header click expands when no
  // member is expanded, and otherwise collapses them all.
  t->messages[2].group_expanded = false;
  EXPECT_TRUE(t->toggle_tool_detail_at_line(2));  // one expanded member: collapse all, details too
  for (size_t i = 1; i <= 3; ++i) {
    EXPECT_FALSE(t->messages[i].group_expanded);
    EXPECT_FALSE(t->messages[i].detail_expanded);
  }
  EXPECT_TRUE(t->toggle_tool_detail_at_line(3));
  EXPECT_TRUE(t->toggle_tool_detail_at_line(3));  // again: collapsed
  EXPECT_FALSE(t->messages[1].detail_expanded);
  // A reversed range and one running past the last index, 4, are refused with false.
  EXPECT_FALSE(t->toggle_tool_range(3, 1));
  EXPECT_FALSE(t->toggle_tool_range(0, 9));
}

// `queue_message` returns the length of that session's own list, so "b" starts at 1 again although
// "a" already holds two.
TEST(Transcript, QueuePopsInOrder) {
  TestApp t;
  EXPECT_EQ(t->queue_message("a", "1"), 1u);
  EXPECT_EQ(t->queue_message("a", "2"), 2u);
  EXPECT_EQ(t->queue_message("b", "x"), 1u);
  EXPECT_EQ(t->pop_queued("a"), "1");
  EXPECT_EQ(t->pop_queued("a"), "2");
  EXPECT_EQ(t->pop_queued("a"), std::nullopt);
  EXPECT_TRUE(t->pending_queue.count("a"));  // an emptied list stays
  t->clear_queue("b");
  EXPECT_EQ(t->pop_queued("b"), std::nullopt);
}

// The five-minute advance before saving separates entry times from the save time: had the records
// taken the current time, all the timestamps would be 1700000360000. The four records are the two
// messages of the first exchange, the second question and its tool call.
TEST(Conversions, SavedHistoryKeepsEachMessagesOwnTimeAndSkipsTheStreamingReply) {
  TestApp t;
  t->begin_exchange("first");
  t->finish_stream("one", std::nullopt);
  t.world->advance(60s);
  t->begin_exchange("second");
  t->add_tool_call("a", "{}");
  t.world->advance(5min);
  auto saved = to_saved_history(t->messages, t->services.clock);
  ASSERT_EQ(saved.size(), 4u);  // the placeholder is left out
  EXPECT_EQ(saved[0].timestamp, 1700000000000u);
  EXPECT_EQ(saved[1].timestamp, 1700000000000u);
  EXPECT_EQ(saved[2].timestamp, 1700000060000u);
  EXPECT_EQ(saved[3].role, ChatRole::Tool);
  EXPECT_EQ(saved[3].tool_name, "a call");
  EXPECT_EQ(saved[3].is_reasoning, true);
  EXPECT_EQ(saved[1].is_reasoning, std::nullopt);
  EXPECT_EQ(saved[1].completion_meta, "loading... - 1s");
  EXPECT_FALSE(saved[0].tool_call_id);

  // The chat history drops the tool entry as well as the placeholder, which leaves "first", "one"
  // and "second".
  auto chat = to_chat_history(t->messages, t->services.clock);
  ASSERT_EQ(chat.size(), 3u);
  EXPECT_EQ(chat.back().content, "second");

  // Loaded back, every entry shows its own time.
  auto loaded = history_to_transcript(saved, t->services.clock);
  ASSERT_EQ(loaded.size(), 4u);
  EXPECT_EQ(loaded[0].time, "22:13:20");
  EXPECT_EQ(loaded[2].time, "22:14:20");
  EXPECT_EQ(loaded[3].role, Role::Tool);
  EXPECT_TRUE(loaded[3].reasoning);
  // A second conversion gives the same milliseconds, so a loaded entry keeps its full timestamp
  // and not just the clock text, which has no date.
  EXPECT_EQ(to_saved_history(loaded, t->services.clock)[2].timestamp, 1700000060000u);
}

// The reply's entry dates from 0 s, the tool call from 2 s and the result from 5 s, while the
// transcript shows the reply last. Sorted by those times the reply would land before both tool
// entries, so the saved timestamps must not decrease along the transcript.
TEST(Conversions, SavedHistoryComesBackInItsOrderFromAStoreThatSortsByTime) {
  // The core gives a session's messages back by timestamp, then in saved order. The reply's entry
  // is older than the tool entries put before it while it streamed.
  TestApp t;
  t->begin_exchange("buy 0.01 BTC");
  t.world->advance(2s);
  t->add_tool_call("place_market_order", "{\"amount\": 0.01}");
  t.world->advance(3s);
  t->add_tool_result("place_market_order", "filled");
  t->finish_stream("Bought 0.01 BTC.", std::nullopt);
  t.world->advance(60s);
  t->begin_exchange("thanks");
  t->finish_stream("You're welcome.", std::nullopt);

  auto saved = to_saved_history(t->messages, t->services.clock);
  auto stored = saved;
  // A stable sort is needed to imitate the store: records with equal timestamps have to keep their
  // saved order.
  std::stable_sort(stored.begin(), stored.end(), [](auto& a, auto& b) { return a.timestamp < b.timestamp; });
  std::vector<std::string> order;
  for (auto& m : stored) order.push_back(m.content);
  EXPECT_EQ(order, contents(t->messages));
  // Entries already in time order keep their own time.
  EXPECT_EQ(saved[0].timestamp, 1700000000000u);
  EXPECT_EQ(saved[4].timestamp, 1700000065000u);
}

// The first record has a usable time and a tool label; the second has a number too large to be a
// date, plus partly filled usage. Optional values must come through as they are, with absent
// counts staying absent instead of becoming 0.
TEST(Conversions, LoadingMapsEveryKeyAndRepairsBadTimes) {
  TestApp t;
  ChatMessageData tool{ChatRole::Tool,      "out", 1700000001000, std::string("x result"),
                       std::string("id-1"), false, std::nullopt,  std::nullopt};
  ChatMessageData reply{
      ChatRole::Assistant, "hi",         99999999999999999,     std::nullopt,
      std::nullopt,        std::nullopt, std::string("m - 2s"), TokenUsage{std::nullopt, 5, std::nullopt}};
  auto entries = history_to_transcript({tool, reply}, t->services.clock);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].tool_label, "x result");
  EXPECT_FALSE(entries[0].reasoning);
  EXPECT_EQ(entries[0].time, "22:13:21");
  EXPECT_EQ(entries[1].meta, "m - 2s");
  EXPECT_EQ(entries[1].token_usage, (TokenUsage{std::nullopt, 5, std::nullopt}));
  EXPECT_EQ(entries[1].time, "22:13:20");  // not a date: the current time
  for (auto& e : entries) EXPECT_FALSE(e.streaming || e.group_expanded || e.detail_expanded);
}

// The first request for the current session also creates its store entry, here with the question
// and the placeholder. At the largest `uint64_t` the counter stays put; wrapping to 0 would put
// later saves below the stored revision.
TEST(Sessions, SaveRevisionsCountPerSessionFromOne) {
  TestApp t;
  t->current_session_id = "cur";
  t->begin_exchange("q");
  EXPECT_EQ(t->next_save_revision("cur"), 1u);             // first save of this run
  EXPECT_EQ(t->session_store["cur"].messages.size(), 2u);  // with a snapshot
  EXPECT_EQ(t->next_save_revision("cur"), 2u);
  EXPECT_EQ(t->next_save_revision("other"), 1u);
  t->store_current_session();  // keeps the revision
  EXPECT_EQ(t->next_save_revision("cur"), 3u);
  t->session_store["max"].revision = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(t->next_save_revision("max"), std::numeric_limits<uint64_t>::max());
}

// The last field of the response marks a save that the core ignored as stale, and
// `note_save_result` returns true for it. The counter becomes the larger of its own value and the
// reported one: 1 and 40 give 40, so the next is 41; then 41 and 3 keep 41, so the next is 42.
TEST(Sessions, StaleSaveRaisesTheCounterAboveTheStoredRevision) {
  TestApp t;
  t->current_session_id = "cur";
  EXPECT_EQ(t->next_save_revision("cur"), 1u);
  EXPECT_FALSE(t->note_save_result("cur", SaveChatHistoryResponse{true, 1, false}));
  // An earlier run saved up to 40: this save was ignored, the next must go above it.
  EXPECT_TRUE(t->note_save_result("cur", SaveChatHistoryResponse{true, 40, true}));
  EXPECT_EQ(t->next_save_revision("cur"), 41u);
  // Never lowered by an older answer.
  EXPECT_TRUE(t->note_save_result("cur", SaveChatHistoryResponse{true, 3, true}));
  EXPECT_EQ(t->next_save_revision("cur"), 42u);
  // A background session that had no entry yet.
  EXPECT_TRUE(t->note_save_result("bg", SaveChatHistoryResponse{true, 9, true}));
  EXPECT_EQ(t->next_save_revision("bg"), 10u);
  // A deleted one is never saved again.
  t->forget_session("bg");
  EXPECT_FALSE(t->note_save_result("bg", SaveChatHistoryResponse{true, 12, true}));
}

// The bare subscripts create default entries in the two maps, so there is something to drop. The
// id itself is remembered as deleted, which is what blocks later saves.
TEST(Sessions, ForgetDropsEverythingKeptOfTheSession) {
  TestApp t;
  t->session_store["x"];
  t->background_runs["x"];
  t->queue_message("x", "m");
  t->forget_session("x");
  EXPECT_FALSE(t->session_store.count("x"));
  EXPECT_FALSE(t->background_runs.count("x"));
  EXPECT_FALSE(t->pending_queue.count("x"));
  EXPECT_TRUE(t->is_deleted("x"));
}

// The run spends 3 s in the background and 1 s visible again, so the meta must read 4s. A start
// time reset by the restore would give 1s. The session is stored before the switch, since
// restoring "b", which has no entry, empties the visible chat.
TEST(Sessions, RestoredRunningReplyKeepsItsStartTime) {
  TestApp t;
  t->current_session_id = "a";
  t->begin_exchange("q");
  t->store_current_session();
  t->start_background_run("a", "A");
  t->current_session_id = "b";
  t->restore_session("b");
  EXPECT_FALSE(t->streaming);
  t.world->advance(3s);
  t->current_session_id = "a";
  t->restore_session("a");
  EXPECT_TRUE(t->streaming);
  t.world->advance(1s);
  t->finish_stream("done", std::nullopt);
  EXPECT_EQ(t->messages.back().meta, "loading... - 4s");
}

TEST(Sessions, RestoreOfAnUnknownSessionGivesAnEmptyChat) {
  TestApp t;
  t->begin_exchange("q");
  t->restore_session("nobody");
  EXPECT_TRUE(t->messages.empty());
  EXPECT_FALSE(t->streaming);
  EXPECT_FALSE(t->stream_started);
  EXPECT_EQ(t->chat_scroll, kFollow);
}

// Runs a whole exchange on a session that is not visible. The blank arguments become "{}", the two
// tokens join into "Hello", and the tool result still goes in before the reply although text has
// already streamed. `Done` carries no text, so the buffer supplies it, and 400 ms counts as 1s.
TEST(Background, EventsBuildTheStoredTranscript) {
  TestApp t;
  t->model = "m";
  t->begin_background_exchange("bg", "question");
  t->apply_background_event("bg", ev(StreamEvent::ToolStart{"search", "c1", ""}));
  t->apply_background_event("bg", ev(StreamEvent::Token{"Hel"}));
  t->apply_background_event("bg", ev(StreamEvent::Token{"lo"}));
  t->apply_background_event("bg", ev(StreamEvent::ToolEnd{"search", "c1", "found"}));
  t.world->advance(400ms);
  t->apply_background_event("bg", ev(StreamEvent::Done{"", TokenUsage{1, 1, 2}}));
  auto& s = t->session_store["bg"];
  EXPECT_EQ(contents(s.messages), (std::vector<std::string>{"question", "{}", "found", "Hello"}));
  EXPECT_EQ(s.messages[1].tool_label, "search call");
  EXPECT_EQ(s.messages.back().meta, "m - 1s");
  EXPECT_FALSE(s.messages.back().streaming);
  EXPECT_EQ(s.stream_buffer, "");
  EXPECT_FALSE(s.stream_started);
  EXPECT_TRUE(t->activity.empty());  // no log lines for background events
}

// The rows cover the ways a stored transcript can end. An unfinished reply is overwritten, a
// trailing question or an empty transcript gets a new error entry, and a finished reply is left as
// it is.
TEST(Background, FailureMarksTheReplyOrAddsOne) {
  struct Case {
    const char* name;
    std::vector<TranscriptMessage> (*setup)(const Clock&);
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"placeholder",
       [](const Clock& c) {
         return std::vector{TranscriptMessage::user("q", c), TranscriptMessage::placeholder(c)};
       },
       {"q", "Error: lost"}},
      {"user last", [](const Clock& c) { return std::vector{TranscriptMessage::user("q", c)}; }, {"q", "Error: lost"}},
      {"empty", [](const Clock&) { return std::vector<TranscriptMessage>{}; }, {"Error: lost"}},
      {"finished reply stays",
       [](const Clock& c) {
         auto done = TranscriptMessage::placeholder(c);
         done.streaming = false;
         done.content = "answer";
         return std::vector{done};
       },
       {"answer"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp t;
    // Writes the transcript straight into the store, so each row fixes exactly which entries the
    // failure finds.
    t->session_store["bg"].messages = c.setup(t->services.clock);
    t->fail_background_stream("bg", "lost");
    EXPECT_EQ(contents(t->session_store["bg"].messages), c.want);
  }
}

// Run status keeps tenths of a second, unlike the whole seconds of a reply's meta. A finished run
// stays in `background_runs`, so finishing it again finds it and replaces its status; an unknown
// id gives no name.
TEST(Background, RunsReportTheirDuration) {
  TestApp t;
  t->start_background_run("a", "Alpha");
  t.world->advance(2500ms);
  EXPECT_EQ(t->finish_background_run("a", true), "Alpha");
  EXPECT_EQ(t->background_runs["a"].status_text, "DONE 2.5s");
  EXPECT_EQ(t->background_runs["a"].status, RunStatus::Done);
  EXPECT_EQ(t->finish_background_run("a", false), "Alpha");
  EXPECT_EQ(t->background_runs["a"].status_text, "FAILED 2.5s");
  EXPECT_EQ(t->finish_background_run("none", true), std::nullopt);
}

// The two lookups differ for an id without a stored session: `chat_history_of` returns nothing,
// while `session_history` falls back to the visible transcript. That one holds a question and a
// placeholder, hence one record.
TEST(Background, HistoryOfStoredAndVisibleSessions) {
  TestApp t;
  t->begin_exchange("visible");
  t->begin_background_exchange("bg", "stored");
  t->apply_background_event("bg", ev(StreamEvent::ToolStart{"x", "", "{}"}));
  EXPECT_EQ(t->chat_history_of("bg").size(), 1u);  // the tool entry and placeholder are left out
  EXPECT_EQ(t->session_history("bg").size(), 2u);
  EXPECT_TRUE(t->chat_history_of("nobody").empty());
  EXPECT_EQ(t->session_history("nobody").size(), 1u);  // the visible one
}

// Trimming comes before the suffix check, so " call" becomes "call", which no longer has the space
// the suffix needs, and the word itself is the name. A call and its result reduce to the same
// name, which lets the two be paired.
TEST(ToolNames, BaseNameOfLabels) {
  EXPECT_EQ(tool_base_name(std::string(" get_ticker call ")), "get_ticker");
  EXPECT_EQ(tool_base_name(std::string("get_ticker result")), "get_ticker");
  EXPECT_EQ(tool_base_name(std::string("plain")), "plain");
  EXPECT_EQ(tool_base_name(std::string(" call")), std::string("call"));
  EXPECT_EQ(tool_base_name(std::string("   ")), std::nullopt);
  EXPECT_EQ(tool_base_name(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace tavik
