/*
 * Checks the client against a scripted fake server reached over a real socket. A test scripts
 * replies per method name, drives one coroutine on its own io_context under a deadline, then
 * compares the result with the lines and connections the fake recorded. Harness serves the plain
 * calls and records the waits between attempts; StreamHarness adds a channel and a collector for
 * the streamed call. Where a method has fewer scripted replies than requests, the last reply is
 * used again, and tests of repeated failures rely on that.
 */
#include "rpc/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "base/within.hpp"

#include "support/rpc_fake_server.hpp"

namespace tavik {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Fake = support::RpcFakeServer;
using json = nlohmann::json;

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr auto kDeadline = 10s;

// Moves a coroutine's result to where run can poll for it. The optional stays empty until the task
// has finished, which makes it the completion signal too.
template <class T>
asio::awaitable<void> store(asio::awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

// Runs one coroutine to its end on `io`, under a deadline so a hang fails the test.
template <class T>
std::optional<T> run(asio::io_context& io, asio::awaitable<T> task) {
  // Works in slices of at most 100 ms so that the deadline is looked at even when nothing happens
  // on the context. An empty return means the task did not finish within 10 seconds.
  std::optional<T> out;
  asio::co_spawn(io, store(std::move(task), &out), asio::detached);
  io.restart();
  auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!out && std::chrono::steady_clock::now() < until) io.run_one_for(100ms);
  return out;
}

asio::awaitable<void> record_sleep(std::vector<std::chrono::milliseconds>* log, std::chrono::milliseconds d) {
  log->push_back(d);
  co_return;
}

// A client whose waits between attempts are recorded instead of slept.
struct Harness {
  // The order of the members matters: the client is built from the context's executor and the
  // server's address, so both must exist before it, and it is destroyed before them.
  asio::io_context io;
  Fake server;
  std::vector<std::chrono::milliseconds> sleeps;
  RpcClient client{io.get_executor(), server.addr()};
  // The hook records the delay and finishes at once, so tests with three attempts take no 900 ms.
  // It points at sleeps inside this object, which therefore has to stay in place.
  Harness() {
    client.set_sleep([log = &sleeps](std::chrono::milliseconds d) { return record_sleep(log, d); });
  }
  template <class T>
  T go(asio::awaitable<T> task) {
    auto r = run(io, std::move(task));
    if (!r) ADD_FAILURE() << "call did not finish";
    return std::move(*r);
  }
  std::vector<uint64_t> ids() const {
    std::vector<uint64_t> out;
    for (const auto& r : server.requests()) out.push_back(r["id"].get<uint64_t>());
    return out;
  }
};

// Leaves out the provider and the MCP fields that a fuller reply may carry; these three are enough
// for the record to be read.
const json kStatus = {{"connected", true}, {"tools_count", 2}, {"model", "m"}};

// Compares whole lines, which pins the key order, the empty params array and the absence of
// anything else on the wire. One recorded connection shows that the second call reused the first
// one's socket.
TEST(RpcClient, IdsGrowOnOneConnectionAndTheEnvelopeIsExact) {
  Harness h;
  h.server.on("agent.status", {{Fake::result(kStatus)}});
  auto first = h.go(h.client.get_status());
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->tools_count, 2u);
  ASSERT_TRUE(h.go(h.client.get_status()).ok());
  auto conns = h.server.connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].lines,
            (std::vector<std::string>{R"({"id":1,"jsonrpc":"2.0","method":"agent.status","params":[]})",
                                      R"({"id":2,"jsonrpc":"2.0","method":"agent.status","params":[]})"}));
  EXPECT_EQ(h.client.next_id(), 2u);
}

// Gives each method a small result its record can read and then compares all fifteen request lines
// at once. A wrong method name, a misspelt key or an object sent in place of an array shows up as
// a differing line.
TEST(RpcClient, EveryTypedCallSendsItsParams) {
  Harness h;
  const json session = {{"thread_id", "t"}, {"name", "n"}, {"created_at", 1}, {"message_count", 0}};
  h.server.on("portfolio.getSpot", {{Fake::result({{"total_usd", 0}, {"assets", json::array()}})}});
  h.server.on("portfolio.getPerps",
              {{Fake::result(
                  {{"total_pnl", 0}, {"usdm_total_usd", 0}, {"coinm_total_usd", 0}, {"positions", json::array()}})}});
  h.server.on("market.getWatchlist", {{Fake::result({{"tickers", json::array()}})}});
  h.server.on("agent.getConfig", {{Fake::result({{"provider", "p"}, {"model", "m"}, {"max_tokens", 1}})}});
  h.server.on("agent.listProviders", {{Fake::result({{"providers", json::array()}})}});
  h.server.on("agent.switchProvider", {{Fake::result({{"success", true}, {"provider", "p"}, {"model", "m"}})}});
  h.server.on("agent.setApiKey", {{Fake::result({{"success", true}, {"provider", "p"}})}});
  h.server.on("agent.listSessions", {{Fake::result({{"success", true}, {"sessions", {session}}})}});
  h.server.on("agent.getCurrentSession", {{Fake::result({{"success", true}, {"session", nullptr}})}});
  h.server.on("agent.createSession", {{Fake::result({{"success", true}, {"session", session}})}});
  h.server.on("agent.switchSession", {{Fake::result({{"success", true}, {"thread_id", "t"}})}});
  h.server.on("agent.deleteSession", {{Fake::result({{"success", false}, {"thread_id", "t"}})}});
  h.server.on("agent.getChatHistory", {{Fake::result({{"success", true}, {"messages", json::array()}})}});
  h.server.on("agent.saveChatHistory",
              {{Fake::result({{"success", true}, {"savedRevision", 7}, {"ignoredAsStale", false}})}});
  h.server.on("agent.resumeTradeApproval",
              {{Fake::result({{"success", true}, {"approval_id", "a"}, {"approved", true}})}});

  auto& c = h.client;
  EXPECT_TRUE(h.go(c.get_spot()).ok());
  EXPECT_TRUE(h.go(c.get_perps()).ok());
  EXPECT_TRUE(h.go(c.get_watchlist({"BTC/USDT", "ETH/USDT"})).ok());
  EXPECT_TRUE(h.go(c.get_config()).ok());
  EXPECT_TRUE(h.go(c.list_providers()).ok());
  EXPECT_TRUE(h.go(c.switch_provider("openai", "gpt")).ok());
  EXPECT_TRUE(h.go(c.set_api_key("openai", "sk-1")).ok());
  EXPECT_EQ(h.go(c.list_sessions())->sessions.size(), 1u);
  EXPECT_FALSE(h.go(c.get_current_session())->session);
  EXPECT_EQ(h.go(c.create_session())->session.thread_id, "t");
  EXPECT_TRUE(h.go(c.switch_session("t")).ok());
  // The service answered, so the call itself is ok; success false is part of the result and has to
  // be looked at separately.
  EXPECT_FALSE(h.go(c.delete_session("t"))->success);
  EXPECT_TRUE(h.go(c.get_chat_history("t")).ok());
  ChatMessageData m{ChatRole::User, "hi", 5, {}, {}, {}, {}, {}};
  // The request carries revision 3 and the scripted reply says 7, so the value must have come from
  // the reply.
  EXPECT_EQ(h.go(c.save_chat_history("t", {m}, 3))->saved_revision, 7u);
  EXPECT_TRUE(h.go(c.resume_trade_approval("a", true)).ok());

  const std::vector<std::string> want = {
      R"({"id":1,"jsonrpc":"2.0","method":"portfolio.getSpot","params":[]})",
      R"({"id":2,"jsonrpc":"2.0","method":"portfolio.getPerps","params":[]})",
      R"({"id":3,"jsonrpc":"2.0","method":"market.getWatchlist","params":{"symbols":["BTC/USDT","ETH/USDT"]}})",
      R"({"id":4,"jsonrpc":"2.0","method":"agent.getConfig","params":{}})",
      R"({"id":5,"jsonrpc":"2.0","method":"agent.listProviders","params":{}})",
      R"({"id":6,"jsonrpc":"2.0","method":"agent.switchProvider","params":{"model":"gpt","provider":"openai"}})",
      R"({"id":7,"jsonrpc":"2.0","method":"agent.setApiKey","params":{"api_key":"sk-1","provider":"openai"}})",
      R"({"id":8,"jsonrpc":"2.0","method":"agent.listSessions","params":{}})",
      R"({"id":9,"jsonrpc":"2.0","method":"agent.getCurrentSession","params":{}})",
      R"({"id":10,"jsonrpc":"2.0","method":"agent.createSession","params":{}})",
      R"({"id":11,"jsonrpc":"2.0","method":"agent.switchSession","params":{"thread_id":"t"}})",
      R"({"id":12,"jsonrpc":"2.0","method":"agent.deleteSession","params":{"thread_id":"t"}})",
      R"({"id":13,"jsonrpc":"2.0","method":"agent.getChatHistory","params":{"thread_id":"t"}})",
      R"({"id":14,"jsonrpc":"2.0","method":"agent.saveChatHistory","params":{"messages":[{"content":"hi","role":"user","timestamp":5}],"revision":3,"thread_id":"t"}})",
      R"({"id":15,"jsonrpc":"2.0","method":"agent.resumeTradeApproval","params":{"approval_id":"a","approved":true}})",
  };
  EXPECT_EQ(h.server.lines(), want);
}

// The first reply closes without a line and the second holds only blanks; both end as an empty
// response, which is transient. The second connection is still usable when its blank line arrives,
// yet the client drops it and opens a third, with 300 ms and 600 ms noted in between.
TEST(RpcClient, RetriesTransientFailuresOnNewConnectionsWithTheNextId) {
  Harness h;
  // A reset after the request was read, then a close without a reply, then the answer.
  h.server.on("agent.status", {{Fake::close()}, {Fake::raw("  \n")}, {Fake::result(kStatus)}});
  auto r = h.go(h.client.get_status());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(h.sleeps, (std::vector<std::chrono::milliseconds>{300ms, 600ms}));
  auto conns = h.server.connections();
  ASSERT_EQ(conns.size(), 3u);  // each attempt on a connection of its own
  EXPECT_EQ(h.ids(), (std::vector<uint64_t>{1, 2, 3}));
}

// In each case the single scripted reply meets every attempt, so the attempts column tells the two
// groups apart: 3 for a transient failure, 1 for a final one. The number of waits is one less,
// since nothing is waited for after the last attempt.
TEST(RpcClient, FailureOutcomes) {
  struct Case {
    const char* name;
    Fake::Reply reply;
    std::string error;
    size_t attempts;
  };
  // The text is 39 characters long and stops inside a key, hence column 39 in the expected
  // message. The parser reports it as truncated, which makes it transient, unlike the plain
  // "hello" further down.
  const std::string cut = R"({"jsonrpc":"2.0","id":1,"result":{"conn)";
  // Two cases hold "EOF" or "eof" in their text and still expect one attempt, because repeating
  // goes by the error's code and not by its words. An error whose message is not a string is
  // reported as its whole JSON, with keys in byte order, so code comes before message although it
  // was sent after it. A null result gets through attempt and fails only when the record is read.
  const Case cases[] = {
      {"closes every time", {Fake::close()}, "empty response from RPC server", 3},
      {"blank line", {Fake::line("   ")}, "empty response from RPC server", 3},
      {"cut short", {Fake::raw(cut), Fake::close()}, "EOF while parsing an object at line 1 column 39", 3},
      {"error message", {Fake::error(-32000, "Error: boom")}, "Error: boom", 1},
      {"error mentioning a time-out", {Fake::error(-32000, "upstream Timed Out, EOF")}, "upstream Timed Out, EOF", 1},
      {"error without text",
       {Fake::line(R"({"jsonrpc":"2.0","id":{id},"error":{"message":5,"code":-1}})")},
       R"({"code":-1,"message":5})",
       1},
      {"error null", {Fake::line(R"({"jsonrpc":"2.0","id":{id},"error":null})")}, "null", 1},
      {"error beside result", {Fake::line(R"({"id":{id},"result":{},"error":{"message":"both"}})")}, "both", 1},
      {"no result", {Fake::line(R"({"jsonrpc":"2.0","id":{id}})")}, "missing result field", 1},
      {"not an object", {Fake::line("[1]")}, "missing result field", 1},
      {"not JSON", {Fake::line("hello")}, "invalid literal at line 1 column 1", 1},
      {"not UTF-8", {Fake::line("{\"result\":\"\xff\"}")}, "stream did not contain valid UTF-8", 1},
      {"result unreadable", {Fake::result(nullptr)}, "invalid type: null, expected struct AgentStatus", 1},
      {"reader text holding eof",
       {Fake::result({{"connected", "eof"}, {"tools_count", 1}})},
       "invalid type: string \"eof\", expected a boolean",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.server.on("agent.status", {c.reply});
    auto r = h.go(h.client.get_status());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(h.server.requests().size(), c.attempts);
    EXPECT_EQ(h.sleeps.size(), c.attempts - 1);
  }
}

// The start-up answer needs both the code and the exact text, so the table changes one at a time.
// A reply without a code leaves rpc_code empty and does not turn it into 0.
TEST(RpcClient, ErrorReplyKeepsItsCodeAndOnlyTheInitializingAnswerCountsAsStartUp) {
  struct Case {
    const char* name;
    Fake::Reply reply;
    std::optional<int> code;
    bool initializing;
  };
  const Case cases[] = {
      {"agent being built",
       {Fake::error(-32000, "Agent unavailable: agent service is still initializing")},
       -32000,
       true},
      {"agent build failed", {Fake::error(-32000, "Agent unavailable: no key")}, -32000, false},
      {"same text, other code",
       {Fake::error(-32603, "Agent unavailable: agent service is still initializing")},
       -32603,
       false},
      {"no code", {Fake::line(R"({"jsonrpc":"2.0","id":{id},"error":{"message":"x"}})")}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.server.on("agent.status", {c.reply});
    auto r = h.go(h.client.get_status());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), base::Errc::Rpc);
    EXPECT_EQ(r.error().rpc_code, c.code);
    EXPECT_EQ(is_agent_initializing(r.error()), c.initializing);
  }
}

// Neither a reply without a result nor an error reply upsets the line order, since each was read
// to its end. All three ids therefore arrive on a single connection.
TEST(RpcClient, FinalFailureKeepsTheConnectionForTheNextCall) {
  Harness h;
  h.server.on("agent.status", {{Fake::line(R"({"id":{id}})")}, {Fake::error(-32000, "no")}, {Fake::result(kStatus)}});
  EXPECT_EQ(h.go(h.client.get_status()).error().message(), "missing result field");
  EXPECT_EQ(h.go(h.client.get_status()).error().message(), "no");
  EXPECT_TRUE(h.go(h.client.get_status()).ok());
  EXPECT_EQ(h.server.connections().size(), 1u);
  EXPECT_EQ(h.ids(), (std::vector<uint64_t>{1, 2, 3}));
}

// The first reply carries the id "other" and the second none at all, and both are accepted because
// replies are matched by order. The content of 100000 characters must come back whole from one
// line.
TEST(RpcClient, AcceptsAnyIdAndLongReplies) {
  Harness h;
  std::string big(100000, 'x');
  json messages = json::array({{{"role", "assistant"}, {"content", big}, {"timestamp", 1}}});
  h.server.on("agent.getChatHistory", {{Fake::line(R"({"jsonrpc":"1.0","id":"other","result":)" +
                                                   json{{"success", true}, {"messages", messages}}.dump() + "}")}});
  h.server.on("agent.status", {{Fake::line(R"({"result":)" + kStatus.dump() + "}")}});
  auto history = h.go(h.client.get_chat_history("t"));
  ASSERT_TRUE(history.ok()) << history.error().message();
  EXPECT_EQ(history->messages.at(0).content, big);
  EXPECT_TRUE(h.go(h.client.get_status()).ok());
}

// The first call takes one line and leaves the other in the client's buffer. The empty second
// script keeps the fake from answering the second request, so tools_count 9 can only come from
// that buffered line.
TEST(RpcClient, TwoRepliesInOneWriteAreReadInTurn) {
  Harness h;
  h.server.on("agent.status", {{Fake::raw(R"({"result":)" + kStatus.dump() + "}\n" + R"({"result":)" +
                                          json{{"connected", false}, {"tools_count", 9}}.dump() + "}\n")},
                               {}});
  EXPECT_TRUE(h.go(h.client.get_status())->connected);
  auto second = h.go(h.client.get_status());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->tools_count, 9u);
}

// The inner scope destroys a fake to obtain a port where nobody listens any more. Refusal is
// final, so no wait is recorded, and the id stays 0 because attempt counts it only after
// connecting.
TEST(RpcClient, RefusedConnectionFailsAtOnce) {
  asio::io_context io;
  std::string addr;
  {
    Fake closed;
    addr = closed.addr();
  }
  std::vector<std::chrono::milliseconds> sleeps;
  RpcClient client(io.get_executor(), addr);
  client.set_sleep([log = &sleeps](std::chrono::milliseconds d) { return record_sleep(log, d); });
  auto r = run(io, client.get_status());
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().message(), "Connection refused");
  EXPECT_TRUE(sleeps.empty());
  EXPECT_EQ(client.next_id(), 0u);
}

// Sets no sleep hook, so the real timers run: 300 ms plus 600 ms gives the lower bound of 900 ms.
// No upper bound is checked, as a busy machine may take longer.
TEST(RpcClient, RealWaitsBetweenAttempts) {
  asio::io_context io;
  Fake server;
  server.on("agent.status", {{Fake::close()}});
  RpcClient client(io.get_executor(), server.addr());
  auto start = std::chrono::steady_clock::now();
  auto r = run(io, client.get_status());
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error().message(), "empty response from RPC server");
  EXPECT_GE(elapsed, 900ms);
  EXPECT_EQ(server.connections().size(), 3u);
}

// The quotes in the token show that it is written as JSON with escapes and not pasted in. The
// retry's connection opens with the token line too, which takes no id: the request after it has id
// 2.
TEST(RpcClient, TokenLineOpensEveryConnection) {
  Harness h;
  h.server.require_token("s3cret \"q\"");
  h.client.set_auth_token("s3cret \"q\"");
  h.server.on("agent.status", {{Fake::close()}, {Fake::result(kStatus)}});
  ASSERT_TRUE(h.go(h.client.get_status()).ok());
  auto conns = h.server.connections();
  ASSERT_EQ(conns.size(), 2u);
  for (const auto& c : conns) {
    ASSERT_EQ(c.lines.size(), 2u);
    EXPECT_EQ(c.lines[0], R"({"auth":"s3cret \"q\""})");
  }
  EXPECT_EQ(conns[1].lines[1], R"({"id":2,"jsonrpc":"2.0","method":"agent.status","params":[]})");
}

TEST(RpcClient, NoTokenLineWithoutAToken) {
  Harness h;
  h.server.on("agent.status", {{Fake::result(kStatus)}});
  ASSERT_TRUE(h.go(h.client.connect()).ok());
  ASSERT_TRUE(h.go(h.client.get_status()).ok());
  EXPECT_EQ(h.server.lines(),
            std::vector<std::string>{R"({"id":1,"jsonrpc":"2.0","method":"agent.status","params":[]})"});
}

// Passes only on a TimedOut error, so a call that fails early for another reason does not count as
// a time-out.
asio::awaitable<bool> save_or_time_out(RpcClient* client, std::chrono::milliseconds limit) {
  std::vector<ChatMessageData> messages(1, ChatMessageData{ChatRole::User, "hi", 1, {}, {}, {}, {}, {}});
  auto r = co_await base::within(limit, client->save_chat_history("t", std::move(messages), 1));
  co_return !r.ok() && r.error().code() == base::Errc::TimedOut;
}

// The losing call is cancelled while it waits for a reply, and call then disconnects, because a
// late reply would be read as the answer to the next request. The close reaches the fake a little
// later, hence wait_until.
TEST(RpcClient, CallRacedAgainstATimerEndsAndClosesItsConnection) {
  Harness h;
  h.server.on("agent.saveChatHistory", {{}});  // never answers
  EXPECT_TRUE(h.go(save_or_time_out(&h.client, 100ms)));
  EXPECT_FALSE(h.client.connected());
  EXPECT_TRUE(h.server.wait_until([](const auto& c) { return c.size() == 1 && c[0].closed_by_client; }));
}

// ---- the streamed call ----

json token(std::string text) { return {{"type", "token"}, {"content", std::move(text)}}; }

struct StreamRun {
  std::vector<StreamEvent> events;
  bool ended = false;  // the end message arrived
};

// Takes events until an error code arrives or stop_after of them are in. The limit is tested
// before receiving, so 3 means exactly three events and then letting go, with ended left false;
// SIZE_MAX amounts to no limit.
asio::awaitable<void> collect(std::shared_ptr<StreamEventChannel> ch, StreamRun* out, size_t stop_after) {
  for (;;) {
    if (out->events.size() == stop_after) {
      drop_receiver(*ch);
      co_return;
    }
    std::tuple<boost::system::error_code, StreamEvent> got = co_await ch->async_receive(kUse);
    if (std::get<0>(got)) {
      out->ended = true;
      co_return;
    }
    out->events.push_back(std::move(std::get<1>(got)));
  }
}

struct StreamHarness {
  asio::io_context io;
  Fake server;
  std::shared_ptr<StreamEventChannel> ch = std::make_shared<StreamEventChannel>(io, kStreamChannelCapacity);
  StreamRun got;

  // An endpoint without an address stands for this harness's own fake. The collector is started
  // before the call, so events are taken as they come and the channel does not hold up the turn.
  base::Status go(std::vector<ChatMessageData> history = {}, std::optional<std::string> thread = std::nullopt,
                  size_t stop_after = SIZE_MAX, Endpoint ep = {}) {
    if (ep.addr.empty()) ep.addr = server.addr();
    asio::co_spawn(io, collect(ch, &got, stop_after), asio::detached);
    auto r = run(io, RpcClient::chat_stream(ep, "hi", std::move(history), std::move(thread), ch));
    if (!r) {
      ADD_FAILURE() << "stream did not finish";
      return base::fail("hang");
    }
    io.run_for(50ms);  // let the collector take the end message
    return std::move(*r);
  }
  std::vector<std::string> tokens() const {
    std::vector<std::string> out;
    for (const auto& e : got.events)
      if (auto* t = std::get_if<StreamEvent::Token>(&e.kind)) out.push_back(t->content);
    return out;
  }
};

// Three of the lines become events: "a", the tool start and "\n". The others before the final line
// are skipped without ending the turn, namely bad JSON, blanks, an unknown event type, a result
// without an event and a tool end lacking its result. The "late" token follows the final line and
// is never delivered.
TEST(ChatStream, DeliversEventsUntilTheFinalLine) {
  StreamHarness h;
  h.server.on("agent.chatStream",
              {{Fake::event(token("a")), Fake::line("not json"), Fake::line("  "), Fake::event({{"type", "bogus"}}),
                Fake::event({{"type", "tool_start"}, {"tool_name", "ls"}, {"toolCallId", "c"}, {"args", "{}"}}),
                Fake::line(R"({"jsonrpc":"2.0","id":1,"result":{"stream":false}})"),
                Fake::event({{"type", "tool_end"}, {"toolName", "ls"}, {"toolCallId", "c"}}),  // no result: skipped
                Fake::event(token("\n")), Fake::stream_done(), Fake::event(token("late"))}});
  ChatMessageData prior{ChatRole::Assistant, "earlier", 4, {}, {}, {}, "meta", {}};
  auto status = h.go({prior}, "t-1");
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_TRUE(h.got.ended);
  ASSERT_EQ(h.got.events.size(), 3u);
  EXPECT_EQ(h.tokens(), (std::vector<std::string>{"a", "\n"}));
  EXPECT_EQ(std::get<StreamEvent::ToolStart>(h.got.events[1].kind).tool_name, "ls");
  EXPECT_EQ(
      h.server.lines(),
      std::vector<std::string>{
          R"({"id":1,"jsonrpc":"2.0","method":"agent.chatStream","params":[{"history":[{"completionMeta":"meta","content":"earlier","role":"assistant","timestamp":4}],"message":"hi","threadId":"t-1"}]})"});
  EXPECT_TRUE(h.server.wait_until([](const auto& c) { return c.size() == 1 && c[0].closed_by_client; }));
}

// Each script starts with a token, which must still be delivered although the turn then fails, and
// the end message must follow as well. The null error wins over done true beside it. The line cut
// short does not parse and is skipped, so the failure comes from the next read, which finds
// nothing left.
TEST(ChatStream, FailureOutcomes) {
  struct Case {
    const char* name;
    Fake::Reply reply;
    std::string error;
  };
  const Case cases[] = {
      {"error line",
       {Fake::event(token("a")), Fake::error(-32000, "Agent unavailable: agent service is still initializing")},
       "Agent unavailable: agent service is still initializing"},
      {"error without text", {Fake::event(token("a")), Fake::line(R"({"id":1,"error":{"code":5}})")}, "Unknown error"},
      {"error null",
       {Fake::event(token("a")), Fake::line(R"({"id":1,"error":null,"result":{"done":true}})")},
       "Unknown error"},
      {"ends before the final line", {Fake::event(token("a")), Fake::close()}, "stream ended unexpectedly"},
      {"cut inside a line",
       {Fake::event(token("a")), Fake::raw(R"({"result":{"done":tr)"), Fake::close()},
       "stream ended unexpectedly"},
      {"not UTF-8", {Fake::event(token("a")), Fake::line("\xc3(")}, "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamHarness h;
    h.server.on("agent.chatStream", {c.reply});
    auto status = h.go();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), c.error);
    if (c.name == std::string("error line")) {
      EXPECT_EQ(status.error().rpc_code, -32000);
    }
    EXPECT_EQ(h.tokens(), std::vector<std::string>{"a"});
    EXPECT_TRUE(h.got.ended);
  }
}

// The final line has no newline and is followed by the close. read_line hands it over with at_end
// set, and since it is not empty the turn reads it and succeeds.
TEST(ChatStream, UnterminatedFinalLineAtTheEndStillCounts) {
  StreamHarness h;
  h.server.on("agent.chatStream", {{Fake::event(token("a")), Fake::raw(R"({"result":{"done":true}})"), Fake::close()}});
  EXPECT_TRUE(h.go().ok());
}

// With 200 events and room for 64, the call must stop in the middle of a send until somebody
// receives. Comparing all 200 by position afterwards shows that none was lost, doubled or
// reordered during the wait.
TEST(ChatStream, WaitsForRoomAndDropsNothing) {
  asio::io_context io;
  Fake server;
  Fake::Reply reply;
  for (int i = 0; i < 200; ++i) reply.push_back(Fake::event(token(std::to_string(i))));
  reply.push_back(Fake::stream_done());
  server.on("agent.chatStream", {reply});
  auto ch = std::make_shared<StreamEventChannel>(io, kStreamChannelCapacity);
  std::optional<base::Status> status;
  asio::co_spawn(
      io, store(RpcClient::chat_stream(Endpoint{server.addr(), std::nullopt}, "hi", {}, std::nullopt, ch), &status),
      asio::detached);
  // Nobody reads: the call fills the channel and then waits.
  io.run_for(300ms);
  EXPECT_FALSE(status);
  StreamRun got;
  asio::co_spawn(io, collect(ch, &got, SIZE_MAX), asio::detached);
  auto until = std::chrono::steady_clock::now() + kDeadline;
  io.restart();
  while (!(status && got.ended) && std::chrono::steady_clock::now() < until) io.run_one_for(100ms);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->ok());
  ASSERT_EQ(got.events.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(std::get<StreamEvent::Token>(got.events[i].kind).content, std::to_string(i));
}

// The script repeats one event and sends no final line, so only the receiver can end this turn.
// Cancelling the channel completes the waiting send with an error, which the call treats as
// success before closing its connection.
TEST(ChatStream, LettingGoWhileTheCallWaitsForRoomEndsIt) {
  asio::io_context io;
  Fake server;
  server.on("agent.chatStream",
            {{Fake::repeat_until_closed(
                R"({"jsonrpc":"2.0","id":1,"result":{"stream":true,"event":{"type":"token","content":"x"}}})", 1ms)}});
  auto ch = std::make_shared<StreamEventChannel>(io, kStreamChannelCapacity);
  std::optional<base::Status> status;
  asio::co_spawn(
      io, store(RpcClient::chat_stream(Endpoint{server.addr(), std::nullopt}, "hi", {}, std::nullopt, ch), &status),
      asio::detached);
  io.run_for(300ms);
  ASSERT_FALSE(status);  // full channel, nobody reading
  drop_receiver(*ch);
  io.restart();
  auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!status && std::chrono::steady_clock::now() < until) io.run_one_for(100ms);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->ok());
  EXPECT_TRUE(server.wait_until([](const auto& c) { return c.size() == 1 && c[0].closed_by_client; }));
}

// Here the channel has room when the receiver leaves after three events, so it is the closed
// channel refusing a later send that ends the turn, not the cancelling of a waiting one.
TEST(ChatStream, ReceiverGoneEndsTheCallAndClosesTheConnection) {
  StreamHarness h;
  h.server.on(
      "agent.chatStream",
      {{Fake::repeat_until_closed(
          R"({"jsonrpc":"2.0","id":1,"result":{"stream":true,"event":{"type":"token","content":"x"}}})", 5ms)}});
  auto status = h.go({}, std::nullopt, /*stop_after=*/3);
  EXPECT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(h.got.events.size(), 3u);
  EXPECT_TRUE(h.server.wait_until([](const auto& c) { return c.size() == 1 && c[0].closed_by_client; }));
}

// The two recorded lines are the token and then the request, the same order as for plain calls.
TEST(ChatStream, TokenFirstAndConnectFailure) {
  StreamHarness h;
  h.server.require_token("tok");
  h.server.on("agent.chatStream", {{Fake::stream_done()}});
  ASSERT_TRUE(h.go({}, std::nullopt, SIZE_MAX, Endpoint{h.server.addr(), "tok"}).ok());
  auto lines = h.server.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"auth":"tok"})");

  std::string addr;
  {
    Fake closed;
    addr = closed.addr();
  }
  // No connection is ever opened here, yet ended must be true: chat_stream sends the end message
  // after any outcome, so a receiver is not left waiting.
  StreamHarness refused;
  auto status = refused.go({}, std::nullopt, SIZE_MAX, Endpoint{addr, std::nullopt});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "Connection refused");
  EXPECT_TRUE(refused.got.ended);
}

}  // namespace
}  // namespace tavik
