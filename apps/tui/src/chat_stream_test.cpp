/*
 * Drives start_chat_stream against a fake core on a local io_context and checks what reaches the
 * inbox. The harness collects received events in got, and run_until runs the context until the
 * wanted condition holds. The tests cover order and tagging, failures, a slow reader and an abort.
 * They also rely on the driver running on when the returned handle is dropped.
 */
#include "chat_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "loop_test_support.hpp"
#include "support/fake_core.hpp"

namespace tavik {
namespace {

using support::FakeCore;
using support::RpcFakeServer;
using testing::run_until;

// Members are built in this order because the inbox needs the executor of io; destruction runs in
// reverse, so the inbox goes before its context.
struct Harness {
  boost::asio::io_context io;
  FakeCore core;
  Inbox<AppEvent> inbox{io.get_executor(), kAppEventCapacity, make_wake(io.get_executor())};
  std::vector<AppEvent> got;

  TaskHandle start(std::optional<std::string> thread_id = "t1", uint64_t generation = 7) {
    return start_chat_stream(io.get_executor(), Endpoint{core.addr(), std::nullopt}, "hi", {}, std::move(thread_id),
                             inbox.sender(), generation);
  }
  // Takes whatever is waiting without blocking, which also makes room in the bounded inbox for a
  // driver that is waiting to send.
  void drain() {
    while (auto e = inbox.try_receive()) got.push_back(std::move(*e));
  }
  // True once the last collected event is something other than Stream, that is, a final report. It
  // drains first, so polling it in run_until is what keeps the events flowing.
  bool ended() {
    drain();
    return !got.empty() && !std::holds_alternative<AppEvent::Stream>(got.back().kind);
  }
  // Picks out the token texts only; the done event is also a Stream but adds nothing here.
  std::vector<std::string> tokens() const {
    std::vector<std::string> out;
    for (auto& e : got) {
      if (auto* s = std::get_if<AppEvent::Stream>(&e.kind)) {
        if (auto* t = std::get_if<StreamEvent::Token>(&s->event.kind)) out.push_back(t->content);
      }
    }
    return out;
  }
};

TEST(ChatStream, ForwardsEventsInOrderThenOneFinishedTaggedWithSessionAndGeneration) {
  Harness h;
  h.core.script_chat({FakeCore::chat_reply({FakeCore::token("a"), FakeCore::token("b"), FakeCore::done("ab")})});
  h.start();
  ASSERT_TRUE(run_until(h.io, [&] { return h.ended(); }));
  // Two tokens, the done event and StreamFinished make four.
  ASSERT_EQ(h.got.size(), 4u);
  EXPECT_EQ(h.tokens(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(std::holds_alternative<AppEvent::StreamFinished>(h.got.back().kind));
  for (auto& e : h.got) {
    // The generic lambda has to compile for each alternative of kind, so every one must carry
    // thread_id and generation. The final report is checked along with the stream events.
    std::visit(
        [](auto& v) {
          EXPECT_EQ(v.thread_id, "t1");
          EXPECT_EQ(v.generation, 7u);
        },
        e.kind);
  }
  auto req = h.core.requests("agent.chatStream");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(FakeCore::params(req[0])["threadId"], "t1");
}

TEST(ChatStream, WithoutThreadIdSendsNullAndTagsEmpty) {
  Harness h;
  // No reply is scripted here, so the turn ends with whatever the fake core answers by default.
  h.start(std::nullopt, 1);
  ASSERT_TRUE(run_until(h.io, [&] { return h.ended(); }));
  EXPECT_TRUE(FakeCore::params(h.core.requests("agent.chatStream")[0])["threadId"].is_null());
  for (auto& e : h.got) std::visit([](auto& v) { EXPECT_EQ(v.thread_id, ""); }, e.kind);
}

TEST(ChatStream, FailuresEndInOneStreamFailedWithTheText) {
  struct Case {
    const char* name;
    std::vector<RpcFakeServer::Reply> script;
    // Stream events expected ahead of the single StreamFailed; the total checked below is this
    // plus one, so 2 for the reply cut after one token.
    size_t events_before;
    std::string error;
  };
  std::vector<Case> cases = {
      {"error line",
       {{RpcFakeServer::error(-32000, "Agent unavailable: agent service is still initializing")}},
       0,
       "Agent unavailable: agent service is still initializing"},
      {"error without text",
       {{RpcFakeServer::line(R"({"jsonrpc":"2.0","id":1,"error":{"code":1}})")}},
       0,
       "Unknown error"},
      // The service went away before the closing line: the reply is incomplete, not finished.
      {"cut mid-reply",
       {{RpcFakeServer::event(FakeCore::token("x")), RpcFakeServer::close()}},
       1,
       "stream ended unexpectedly"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.core.script_chat(c.script);
    h.start();
    ASSERT_TRUE(run_until(h.io, [&] { return h.ended(); }));
    ASSERT_EQ(h.got.size(), c.events_before + 1);
    auto* f = std::get_if<AppEvent::StreamFailed>(&h.got.back().kind);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->error, c.error);
    EXPECT_EQ(f->generation, 7u);
  }
}

TEST(ChatStream, RefusedConnectionFailsWithoutEvents) {
  boost::asio::io_context io;
  Inbox<AppEvent> inbox{io.get_executor(), kAppEventCapacity, make_wake(io.get_executor())};
  std::string addr;
  {
    // The fake core lives only in this block: its address is kept, and by the time the call
    // connects nothing listens there.
    FakeCore gone;
    addr = gone.addr();
  }
  start_chat_stream(io.get_executor(), Endpoint{addr, std::nullopt}, "hi", {}, "t1", inbox.sender(), 1);
  std::optional<AppEvent> e;
  // The first event received must already be the failure, because no stream event can come from a
  // refused connection.
  ASSERT_TRUE(run_until(io, [&] { return (e = inbox.try_receive()).has_value(); }));
  auto* f = std::get_if<AppEvent::StreamFailed>(&e->kind);
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(f->error.empty());
}

TEST(ChatStream, SlowReaderGetsEveryOneOf200EventsInOrder) {
  Harness h;
  std::vector<nlohmann::json> events;
  for (int i = 0; i < 200; ++i) events.push_back(FakeCore::token(std::to_string(i)));
  events.push_back(FakeCore::done(""));
  h.core.script_chat({FakeCore::chat_reply(events)});
  h.start();
  // Nobody reads for a while: both channels fill and the driver waits instead of dropping.
  testing::run_for(h.io, std::chrono::milliseconds(200));
  // The 201 stream events exceed the inbox capacity of 64, so the turn can finish only as ended()
  // drains the inbox again and again.
  ASSERT_TRUE(run_until(h.io, [&] { return h.ended(); }));
  auto t = h.tokens();
  ASSERT_EQ(t.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(t[i], std::to_string(i));
  EXPECT_TRUE(std::holds_alternative<AppEvent::StreamFinished>(h.got.back().kind));
}

TEST(ChatStream, AbortClosesTheTurnsConnectionAtOnceAndReportsNothing) {
  Harness h;
  // One token, then the service goes quiet (a long tool run, an approval waiting).
  h.core.script_chat({{RpcFakeServer::event(FakeCore::token("x"))}});
  TaskHandle task = h.start();
  // Waits for the token first, so the abort hits a turn that is connected and streaming rather
  // than one not yet started.
  ASSERT_TRUE(run_until(h.io, [&] {
    h.drain();
    return !h.got.empty();
  }));
  task.abort();
  // The service sends nothing more, so the close within a second can come only from the abort, not
  // from a next line that wakes the call.
  ASSERT_TRUE(run_until(
      h.io,
      [&] {
        auto c = h.core.server().connections();
        return !c.empty() && c[0].closed_by_client;
      },
      std::chrono::seconds(1)));
  // Leaves time for a late event or report to arrive, so the count below would show it.
  testing::run_for(h.io, std::chrono::milliseconds(50));
  h.drain();
  EXPECT_EQ(h.got.size(), 1u);  // the token only: no final report
  EXPECT_TRUE(task.finished());
}

}  // namespace
}  // namespace tavik
