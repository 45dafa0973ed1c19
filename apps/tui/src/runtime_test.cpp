/*
 * Runs the real loop end to end: keys go in through a fake terminal, requests come out at a fake
 * core, and the loop works on an io thread of its own. A test scripts the core, starts the
 * harness, types, and waits for a request to arrive or for a frame to show a given state; then it
 * usually quits and waits for the end. The draw function is the test's window into the running
 * loop, through atomics and one locked condition. The App itself is read once run has returned or
 * the io thread has been joined, since nothing guards it before.
 */
#include "runtime.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "app/test_services.hpp"
#include "error_lines.hpp"
#include "loop_test_support.hpp"
#include "support/fake_core.hpp"

namespace tavik {
namespace {

using nlohmann::json;
using support::FakeCore;
using support::RpcFakeServer;
using namespace std::chrono_literals;

// The run loop on its own io thread against a fake core, fed keys by a fake terminal. The test
// thread reads the App only after run has returned.
struct LoopHarness {
  FakeCore core;
  testing::TestApp app;
  testing::FakeTerminal term;
  boost::asio::io_context io;
  std::unique_ptr<EventHandler> events;
  std::shared_ptr<PollerChannel> poller = std::make_shared<PollerChannel>(io.get_executor(), kPollerCapacity);
  std::atomic<bool> done{false};
  std::atomic<int> frames{0};
  // Compared with a count that starts at 1, so -1 matches no frame.
  std::atomic<int> fail_draw_at{-1};
  std::atomic<bool> drew_trade{false};  // a frame showed the trade approval overlay
  // A condition on the App, checked on the loop's thread at every frame (see wait_drawn).
  std::mutex watch_mu;
  // Replaced by the test thread and called by the loop's thread, both under watch_mu.
  std::function<bool(const App&)> watch;
  std::atomic<bool> watch_met{false};
  // Written before done is set; the atomic makes it readable once wait_done has returned true. The
  // same goes for ended_at.
  base::Status result;
  std::chrono::steady_clock::time_point ended_at;
  std::thread thread;
  boost::asio::cancellation_signal cancel;

  // error_lines() is shared by the tests of the process, so lines recorded by an earlier one are
  // dropped first.
  void start(LoopOptions options = {}) {
    (void)error_lines().take_recorded();
    events = std::make_unique<EventHandler>(io.get_executor(), 60, term.reader());
    DrawFn draw = [this](App& a) -> base::Status {
      // The count moves on with each draw, so a value of 3 lets two frames through and fails the
      // third.
      if (++frames == fail_draw_at) return base::fail("terminal gone");
      // What the trade overlay's drawing records: the order the user has seen.
      drew_trade = a.mode == Mode::TradeApproval && a.pending_approval.has_value();
      if (a.mode == Mode::TradeApproval && a.pending_approval) {
        // Seen, and long enough ago to be acted on.
        a.approval_drawn_id = a.pending_approval->approval_id;
        // Dated back by the whole arming delay, so a key pressed right after the first such frame
        // counts.
        a.approval_shown_since = a.now() - kApprovalArmDelay;
      }
      {
        std::lock_guard lock(watch_mu);
        if (watch && watch(a)) watch_met = true;
      }
      return {};
    };
    boost::asio::co_spawn(
        io, run(Endpoint{core.addr(), std::nullopt}, draw, app.app, *events, poller, std::move(options)),
        boost::asio::bind_cancellation_slot(cancel.slot(), [this](std::exception_ptr e, base::Status s) {
          // A cancelled or failed run has to come back as a status; an exception that describes a
          // fault fails the test here.
          EXPECT_EQ(base::describe_task_end("run", e), "");
          result = std::move(s);
          ended_at = std::chrono::steady_clock::now();
          done = true;
        }));
    thread = std::thread([this] { io.run(); });
  }
  bool wait_done(std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  // Satisfied by n or more requests, so a check of the exact number belongs after the loop has
  // ended.
  bool wait_requests(const char* method, size_t n, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (core.requests(method).size() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  bool wait_flag(const std::atomic<bool>& flag, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!flag) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  // Waits until a drawn frame showed an App for which `pred` holds.
  bool wait_drawn(std::function<bool(const App&)> pred, std::chrono::milliseconds limit = 5s) {
    {
      // Condition and flag change under one lock; otherwise a frame judged by the old condition
      // could set the flag for the new one.
      std::lock_guard lock(watch_mu);
      watch = std::move(pred);
      watch_met = false;
    }
    return wait_flag(watch_met, limit);
  }
  // The visible reply has received its first streamed token.
  bool wait_streamed(const std::string& text) {
    // The text is captured by value: the condition stays in watch, and is still checked, after
    // this function has returned.
    return wait_drawn([text](const App& a) {
      return a.streaming && !a.messages.empty() && a.messages.back().content.find(text) != std::string::npos;
    });
  }
  void quit() { term.type("/quit\r"); }
  std::vector<json> saves() const {
    std::vector<json> out;
    for (auto& r : core.requests("agent.saveChatHistory")) out.push_back(FakeCore::params(r));
    return out;
  }
  ~LoopHarness() {
    // The io thread has to be gone before the event source is reset, since the loop running on it
    // uses that source. A thread the test has already joined is skipped.
    io.stop();
    if (thread.joinable()) thread.join();
    events.reset();
  }
};

TEST(RunLoop, FirstMessageCreatesSessionSavesStreamsAndSavesWithTheNextRevisions) {
  LoopHarness h;
  h.start();
  h.term.type("hi\r");
  // The second save comes with the finished reply, so the quit does not cut the turn short.
  ASSERT_TRUE(h.wait_requests("agent.saveChatHistory", 2));
  h.quit();
  ASSERT_TRUE(h.wait_done());
  ASSERT_TRUE(h.result.ok()) << h.result.error().message();

  EXPECT_EQ(h.core.requests("agent.createSession").size(), 1u);
  auto saves = h.saves();
  ASSERT_EQ(saves.size(), 4u);  // after sending, at done, at the stream's end, at quit
  // Four saves carry revisions 1, 2, 3 and 4, without a gap or a repeat.
  for (size_t i = 0; i < saves.size(); ++i) {
    EXPECT_EQ(saves[i]["thread_id"], "t-new");
    EXPECT_EQ(saves[i]["revision"], i + 1);
  }
  ASSERT_EQ(saves[0]["messages"].size(), 1u);  // the placeholder is not saved
  EXPECT_EQ(saves[0]["messages"][0]["content"], "hi");
  ASSERT_EQ(saves[1]["messages"].size(), 2u);
  EXPECT_EQ(saves[1]["messages"][1]["content"], "Hello");
  EXPECT_EQ(saves[1]["messages"][1]["role"], "assistant");

  auto streams = h.core.requests("agent.chatStream");
  ASSERT_EQ(streams.size(), 1u);
  auto p = FakeCore::params(streams[0]);
  EXPECT_EQ(p["message"], "hi");
  EXPECT_EQ(p["threadId"], "t-new");
  // The history already includes the message just sent.
  ASSERT_EQ(p["history"].size(), 1u);
  EXPECT_EQ(p["history"][0]["content"], "hi");

  App& app = h.app.app;
  EXPECT_EQ(app.current_session_id, "t-new");
  EXPECT_EQ(app.current_session_name, "session-t-new");
  ASSERT_EQ(app.sessions.size(), 1u);
  EXPECT_EQ(app.sessions[0].thread_id, "t-new");
  EXPECT_EQ(app.messages.back().content, "Hello");
  EXPECT_EQ(app.mode, Mode::Quitting);
  EXPECT_EQ(app.model, "openai/gpt-4o");  // from the first calls
  EXPECT_EQ(app.providers.size(), 2u);
}

TEST(RunLoop, SaveIgnoredAsStaleGoesAgainAboveTheStoredRevision) {
  LoopHarness h;
  // The service holds revision 7 of this session from an earlier run.
  h.core.on("agent.saveChatHistory", {{RpcFakeServer::result(FakeCore::save_result(7, true))},
                                      {RpcFakeServer::result(FakeCore::save_result(8, false))}});
  h.start();
  h.term.type("hi\r");
  // Four saves: the three of a plain turn and the repeat brought on by the stale answer.
  ASSERT_TRUE(h.wait_requests("agent.saveChatHistory", 4));
  h.quit();
  ASSERT_TRUE(h.wait_done());
  auto saves = h.saves();
  EXPECT_EQ(saves[0]["revision"], 1);
  // Every save after the stale answer goes above 7, and the last one carries the whole exchange.
  uint64_t last = 0;
  // Starts at 1 because save 0 went out before the answer. A save already on its way when the
  // answer came may carry a low number, so the highest one is checked.
  for (size_t i = 1; i < saves.size(); ++i) last = std::max<uint64_t>(last, saves[i]["revision"].get<uint64_t>());
  EXPECT_GT(last, 7u);
  EXPECT_EQ(saves.back()["revision"], last);
  EXPECT_EQ(saves.back()["messages"].size(), 2u);
}

TEST(RunLoop, FailedTurnShowsTheErrorAndIsSaved) {
  struct Case {
    const char* name;
    std::vector<RpcFakeServer::Reply> script;
    std::string shown;
  };
  std::vector<Case> cases = {
      {"error line",
       {{RpcFakeServer::error(-32000, "Agent unavailable: agent service is still initializing")}},
       "Agent unavailable: agent service is still initializing"},
      // The connection ends before the closing line: the reply failed, it did not complete.
      {"ended without done", {{RpcFakeServer::event(FakeCore::token("par")), RpcFakeServer::close()}}, "Error: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopHarness h;
    h.core.script_chat(c.script);
    h.start();
    h.term.type("hi\r");
    // One save after sending and one after the failure: a failed reply is stored like a completed
    // one.
    ASSERT_TRUE(h.wait_requests("agent.saveChatHistory", 2));
    h.quit();
    ASSERT_TRUE(h.wait_done());
    const auto& last = h.app.app.messages.back();
    EXPECT_NE(last.content.find(c.shown), std::string::npos) << last.content;
    EXPECT_FALSE(last.streaming);
    auto saves = h.saves();
    ASSERT_GE(saves.size(), 2u);
    // The stored text is the error the user saw, not an empty placeholder.
    EXPECT_EQ(saves[1]["messages"].back()["content"], last.content);
  }
}

TEST(RunLoop, TradeApprovalIsAnsweredWithTheUsersDecision) {
  struct Case {
    const char* name;
    std::vector<term::InputEvent> keys;
    bool approved;
  };
  // Enter alone cancels, so the overlay opens on the cancel button; Left moves to the other one
  // first.
  const Case cases[] = {
      {"execute", {term::KeyEvent::key(term::KeyCode::Left), term::KeyEvent::key(term::KeyCode::Enter)}, true},
      {"cancel", {term::KeyEvent::key(term::KeyCode::Enter)}, false},
      {"esc", {term::KeyEvent::key(term::KeyCode::Esc)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopHarness h;
    // The order waits for the decision; the turn goes quiet meanwhile.
    h.core.script_chat({{RpcFakeServer::event(FakeCore::trade_request("a1"))}});
    h.start();
    h.term.type("buy\r");
    // The draw function marks the order as seen, which the keys below rely on.
    ASSERT_TRUE(h.wait_flag(h.drew_trade));
    h.term.push(c.keys);
    // On a timeout the io thread is stopped and joined before the message reads the App, which it
    // would otherwise still be changing.
    if (!h.wait_requests("agent.resumeTradeApproval", 1)) {
      h.io.stop();
      h.thread.join();
      FAIL() << "ticks " << h.app.app.tick_count << " button " << int(h.app.app.approval_button) << " mode "
             << int(h.app.app.mode) << " pending " << h.app.app.pending_approval.has_value() << " msgs "
             << h.app.app.messages.size() << " last " << h.app.app.messages.back().content;
    }
    auto p = FakeCore::params(h.core.requests("agent.resumeTradeApproval")[0]);
    EXPECT_EQ(p["approval_id"], "a1");
    EXPECT_EQ(p["approved"], c.approved);
    h.quit();
    ASSERT_TRUE(h.wait_done());
    EXPECT_FALSE(h.app.app.pending_approval.has_value());
  }
}

TEST(RunLoop, UnsentDecisionKeepsTheRequestOpen) {
  LoopHarness h;
  // No done follows, so the turn stays open and the order stays pending.
  h.core.script_chat({{RpcFakeServer::event(FakeCore::trade_request("a1"))}});
  h.core.drop("agent.resumeTradeApproval");
  h.start();
  h.term.type("buy\r");
  ASSERT_TRUE(h.wait_flag(h.drew_trade));
  h.term.push({term::KeyEvent::key(term::KeyCode::Left), term::KeyEvent::key(term::KeyCode::Enter)});
  ASSERT_TRUE(h.wait_requests("agent.resumeTradeApproval", 3));  // the client's three attempts
  ASSERT_TRUE(h.wait_drawn([](const App& a) {                    // the failure came back to the loop
    for (const auto& line : a.activity)
      if (line.text.rfind("trade > decision not sent for a1", 0) == 0) return true;
    return false;
  }));
  // Stop the loop without quitting (a quit would end the turn): the App is read once the io
  // thread has ended.
  h.io.stop();
  h.thread.join();
  App& app = h.app.app;
  ASSERT_TRUE(app.pending_approval.has_value());
  EXPECT_EQ(app.pending_approval->approval_id, "a1");
  // The overlay is back with the same order, so the user can decide again.
  EXPECT_EQ(app.mode, Mode::TradeApproval);
}

TEST(RunLoop, TradeRequestOfABackgroundSessionIsRejectedAtOnce) {
  LoopHarness h;
  // The 500 ms leave time to type /new before the order arrives; otherwise it would come to the
  // visible session and wait for a key.
  h.core.script_chat({{RpcFakeServer::sleep(500ms), RpcFakeServer::event(FakeCore::trade_request("bg1")),
                       RpcFakeServer::event(FakeCore::done("ok")), RpcFakeServer::stream_done()}});
  h.start();
  h.term.type("hi\r");
  ASSERT_TRUE(h.wait_requests("agent.chatStream", 1));
  h.term.type("/new\r");  // the running turn goes to the background
  // No key is pressed for it: the loop sends the rejection by itself.
  ASSERT_TRUE(h.wait_requests("agent.resumeTradeApproval", 1));
  auto p = FakeCore::params(h.core.requests("agent.resumeTradeApproval")[0]);
  EXPECT_EQ(p["approval_id"], "bg1");
  EXPECT_EQ(p["approved"], false);
  h.quit();
  ASSERT_TRUE(h.wait_done());
  App& app = h.app.app;
  EXPECT_FALSE(app.pending_approval.has_value());
  bool logged = false;
  for (auto& a : app.activity) logged |= a.text == "trade > auto-rejected bg1 (background session)";
  EXPECT_TRUE(logged);
}

TEST(RunLoop, StopDuringAStreamClosesTheTurnsConnectionAndMarksTheReply) {
  LoopHarness h;
  h.core.script_chat({{RpcFakeServer::event(FakeCore::token("Hel"))}});
  h.start();
  h.term.type("hi\r");
  ASSERT_TRUE(h.wait_requests("agent.chatStream", 1));
  ASSERT_TRUE(h.wait_streamed("Hel"));
  // Esc, as the terminal sends it.
  h.term.type("\x1b");
  ASSERT_TRUE(h.core.server().wait_until(
      [](const std::vector<RpcFakeServer::Connection>& cs) {
        // The first connection that carried the chat stream decides; others, such as those of the
        // saves, do not count.
        for (auto& c : cs) {
          for (auto& l : c.lines) {
            if (l.find("agent.chatStream") != std::string::npos) return c.closed_by_client;
          }
        }
        return false;
      },
      1s));
  h.quit();
  ASSERT_TRUE(h.wait_done());
  App& app = h.app.app;
  EXPECT_FALSE(app.streaming);
  // The note takes the place of the partial text Hel.
  EXPECT_EQ(app.messages.back().content, "Stopped by user");
}

TEST(RunLoop, EveryLineOfAMultiLinePasteIsSentInOrder) {
  LoopHarness h;
  h.start();
  // The later lines can be waiting before the first is handled; they queue behind the running
  // reply and are sent one by one. The third then carries first, Hello, second, Hello and third as
  // its history, five messages.
  h.term.type("first\rsecond\rthird\r");
  ASSERT_TRUE(h.wait_requests("agent.chatStream", 3));
  h.quit();
  ASSERT_TRUE(h.wait_done());
  auto streams = h.core.requests("agent.chatStream");
  ASSERT_EQ(streams.size(), 3u);
  EXPECT_EQ(FakeCore::params(streams[0])["message"], "first");
  EXPECT_EQ(FakeCore::params(streams[1])["message"], "second");
  EXPECT_EQ(FakeCore::params(streams[2])["message"], "third");
  EXPECT_EQ(h.core.requests("agent.createSession").size(), 1u);
  // The later turn's history carries the earlier exchange.
  EXPECT_EQ(FakeCore::params(streams[2])["history"].size(), 5u);
}

TEST(RunLoop, QuitWithAHungCoreEndsWithinTheSaveLimits) {
  LoopHarness h;
  h.core.script_chat({{RpcFakeServer::event(FakeCore::token("Hel"))}});
  // No save is answered, so each one ends by its own time limit.
  h.core.hang("agent.saveChatHistory");
  LoopOptions options;
  // Far shorter than the 3 s checked below, which shows that the final save is not governed by it.
  options.call_limit = 300ms;
  h.start(options);
  h.term.type("hi\r");
  ASSERT_TRUE(h.wait_requests("agent.chatStream", 1));
  ASSERT_TRUE(h.wait_streamed("Hel"));
  auto quit_at = std::chrono::steady_clock::now();
  h.quit();
  ASSERT_TRUE(h.wait_done(6s));
  auto took = h.ended_at - quit_at;
  EXPECT_GE(took, 2900ms);  // the visible session's final save waits its 3 s
  EXPECT_LT(took, 4000ms);
  ASSERT_TRUE(h.result.ok());
  EXPECT_EQ(h.app.app.messages.back().content, "Stopped by user");
  bool timed_out = false;
  for (auto& l : error_lines().take_recorded()) {
    timed_out |= l.rfind("save_chat_history timed out thread=t-new revision=", 0) == 0;
  }
  EXPECT_TRUE(timed_out);
}

TEST(RunLoop, FinalSavesOfEverySessionRunTogether) {
  LoopHarness h;
  h.core.on("agent.createSession",
            {{RpcFakeServer::result({{"success", true}, {"session", FakeCore::session("t1", "one")}})},
             {RpcFakeServer::result({{"success", true}, {"session", FakeCore::session("t2", "two")}})}});
  // The one script serves both turns; neither ends, so both sessions still have a reply running at
  // quit.
  h.core.script_chat({{RpcFakeServer::event(FakeCore::token("Hel"))}});
  h.core.hang("agent.saveChatHistory");
  h.start();
  h.term.type("hi\r");
  ASSERT_TRUE(h.wait_requests("agent.chatStream", 1));
  ASSERT_TRUE(h.wait_streamed("Hel"));
  h.term.type("/new\r");  // t1 streams on in the background
  ASSERT_TRUE(h.wait_drawn([](const App& a) { return !a.streaming && a.messages.empty(); }));
  h.term.type("again\r");
  ASSERT_TRUE(h.wait_requests("agent.chatStream", 2));
  ASSERT_TRUE(h.wait_streamed("Hel"));
  auto quit_at = std::chrono::steady_clock::now();
  h.quit();
  ASSERT_TRUE(h.wait_done(7s));
  // 3 s for the visible session and 2 s for the other, at the same time: not 5 s.
  EXPECT_LT(h.ended_at - quit_at, 4000ms);
  // Per session: the save made when its message was sent, and its final save.
  std::map<std::string, int> timed_out;
  for (auto& l : error_lines().take_recorded()) {
    // The space after the id keeps t1 from matching a longer id.
    for (const char* id : {"t1", "t2"}) {
      if (l.rfind(std::string("save_chat_history timed out thread=") + id + " ", 0) == 0) ++timed_out[id];
    }
  }
  EXPECT_EQ(timed_out, (std::map<std::string, int>{{"t1", 2}, {"t2", 2}}));
}

TEST(RunLoop, SilentCoreAtStartAndOnSessionCreationDoesNotFreezeTheLoop) {
  LoopHarness h;
  // Each call runs into its limit: two at the start and one for the session, 3 x 200 ms, well
  // under the 2 s checked below.
  h.core.hang_all();
  LoopOptions options;
  options.call_limit = 200ms;
  auto started = std::chrono::steady_clock::now();
  h.start(options);
  // Typed while the start-up calls may still be waiting; the key events stay queued until the loop
  // gets to them.
  h.term.type("hi\r");
  ASSERT_TRUE(h.wait_requests("agent.createSession", 1));
  h.quit();
  ASSERT_TRUE(h.wait_done());
  EXPECT_LT(h.ended_at - started, 2s);
  const auto& last = h.app.app.messages.back();
  EXPECT_FALSE(last.streaming);
  // The reply placeholder turns into the error instead of streaming on.
  EXPECT_NE(last.content.find("timed out"), std::string::npos) << last.content;
  EXPECT_TRUE(h.saves().empty());  // no session, nothing to save under
}

TEST(RunLoop, FailedDrawEndsTheRunWithoutFinalSaves) {
  LoopHarness h;
  h.fail_draw_at = 3;
  h.start();
  ASSERT_TRUE(h.wait_done());
  ASSERT_FALSE(h.result.ok());
  EXPECT_EQ(h.result.error().message(), "terminal gone");
  // The run ends at the draw, ahead of the steps that stop chats and save.
  EXPECT_TRUE(h.saves().empty());
}

TEST(RunLoop, CancelledRunEndsAtItsNextWaitWithoutTheQuitSteps) {
  LoopHarness h;
  h.start();
  h.term.type("hi\r");
  ASSERT_TRUE(h.wait_requests("agent.saveChatHistory", 3));  // the turn is over
  size_t saves = h.saves().size();
  // Posted so that the emit happens on the io thread, where the loop runs; the signal does no
  // locking of its own.
  boost::asio::post(h.io, [&] { h.cancel.emit(boost::asio::cancellation_type::terminal); });
  ASSERT_TRUE(h.wait_done(1s));
  ASSERT_FALSE(h.result.ok());
  EXPECT_EQ(h.result.error().code(), base::Errc::Cancelled);
  // A save started in spite of the cancellation would need a moment to arrive, so the count is
  // compared after a pause.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(h.saves().size(), saves);
  // Quitting is set by the quit steps, which a cancellation skips.
  EXPECT_NE(h.app.app.mode, Mode::Quitting);
}

TEST(RunLoop, PollerMessagesAreAppliedAfterTicks) {
  LoopHarness h;
  h.start();
  boost::asio::co_spawn(h.io,
                        run_rpc_poller(RpcClient(h.io.get_executor(), h.core.addr()), h.poller,
                                       [] {
                                         auto o = PollerOptions::from_env();
                                         // Replaces the reading of the settings file, so the
                                         // result does not depend on the machine.
                                         o.watchlist = [] { return std::vector<std::string>{"BTC/USDT"}; };
                                         return o;
                                       }()),
                        boost::asio::detached);
  ASSERT_TRUE(h.wait_requests("market.getWatchlist", 1));
  // The request is seen before its answer is applied, so the test also waits for a frame that
  // shows it.
  ASSERT_TRUE(h.wait_drawn([](const App& a) { return a.tickers.size() == 1 && !a.spot_loading; }));
  h.quit();
  ASSERT_TRUE(h.wait_done());
  App& app = h.app.app;
  EXPECT_TRUE(app.rpc_connected);
  EXPECT_FALSE(app.spot_loading);
  EXPECT_FALSE(app.watchlist_loading);
  ASSERT_EQ(app.tickers.size(), 1u);
  EXPECT_EQ(app.tickers[0].symbol, "BTC/USDT");
  EXPECT_DOUBLE_EQ(app.spot_total, 1250.5);
}

}  // namespace
}  // namespace tavik
