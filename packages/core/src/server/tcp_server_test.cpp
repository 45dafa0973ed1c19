/*
 * Drives the server over real sockets and compares what comes back line by line, often byte for
 * byte. Thirteen of the tests reach it through TestCoreServer; the two about the accept loop and
 * about fairness between connections build their own io_context and call startTcpServer, because
 * they must decide when the loop runs or is held. Streamed calls are scripted through the turn
 * field of TestAgentService: the script runs on the server's side while the test thread waits in
 * readLine, so results come back as reply lines, recorded calls, atomics or a promise. quietFor
 * and waitClosed prove the absence of further lines.
 */
#include "core/server/tcp_server.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/spawn.hpp"
#include "core/server/test_core_server.hpp"

namespace core {
namespace {

using namespace std::chrono_literals;
using testing::TestAgentService;
using testing::TestCoreServer;

// The id is null in both error texts because no usable request was recognised; kInvalid is
// expected even where the refused object carried an id.
const std::string kParseError = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse Error"}})";
const std::string kInvalid = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})";
// The request ends with its line feed, since the server acts on whole lines; the expected replies
// are written without one because readLine is compared against the bare text.
const std::string kStatusLine = R"({"jsonrpc":"2.0","id":8,"method":"agent.status","params":[]})"
                                "\n";
// The status of a core that has no agent: not connected, null model and provider, zero tools.
// Tests reuse it as proof that a connection still works after whatever they sent before.
const std::string kStatusReply =
    R"({"jsonrpc":"2.0","id":8,"result":{"connected":false,"model":null,"provider":null,"tools_count":0,)"
    R"("mcp_enabled":false,"mcp_servers":[],"init_error":null}})";

// Ten lines go out and six answers come back. The two blank lines, the lone notification and the
// batch holding just a notification stay silent, so a wrong reply to one of them would shift the
// comparison below.
TEST(TcpServer, FramesLinesAndAnswersMalformedInputByteExact) {
  TestCoreServer core({});
  auto c = core.connect();
  ASSERT_TRUE(c.connected());
  // Everything in one write: blank lines, CRLF, a notification and a batch of notifications get
  // no reply; the rest one line each, in order.
  ASSERT_TRUE(
      c.send("not json\n\r\n   \nnull\n"
             R"({"jsonrpc":"2.0","id":7,"method":"agent.nope"})"
             "\r\n"
             R"({"jsonrpc":"2.0","method":"agent.status"})"
             "\n[]\n"
             R"([{"jsonrpc":"2.0","method":"agent.status"}])"
             "\n"
             R"({"id":9,"method":"agent.status"})"
             "\n" +
             kStatusLine));
  // In order, these answer "not json", null, agent.nope, the empty batch, the object with id 9 but
  // no jsonrpc member, and the status request.
  const std::string expected[] = {
      kParseError, kInvalid, R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found"}})",
      kInvalid,    kInvalid, kStatusReply};
  for (const auto& e : expected) EXPECT_EQ(c.readLine(), e);
  // Catches a surplus reply that the loop above would leave unread.
  EXPECT_TRUE(c.quietFor(50ms));
}

TEST(TcpServer, RequestSplitAcrossReadsArrivesWholeWithItsCharacters) {
  auto agent = std::make_shared<TestAgentService>();
  TestCoreServer core(TestCoreServer::Options::withAgent(testing::readyAgent(agent)));
  auto c = core.connect();
  // "é" and an emoji split inside their bytes, plus an invalid byte that must become U+FFFD.
  std::string line =
      "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"agent.switchSession\",\"params\":{\"thread_id\":"
      "\"\xC3\xA9\xF0\x9F\x98\x80\xFF\"}}\n";
  size_t cuts[] = {10, 72, 75, 77, line.size()};
  // Each piece runs from the previous cut up to the next; the last cut is the full length, so the
  // line feed travels in the final piece and no reply can be due before it.
  size_t from = 0;
  for (size_t cut : cuts) {
    ASSERT_TRUE(c.send(std::string_view(line).substr(from, cut - from)));
    // The pause gives the server time to read each piece separately; sent back to back, the pieces
    // could be merged into one read.
    std::this_thread::sleep_for(10ms);
    from = cut;
  }
  EXPECT_EQ(c.readLine(),
            "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{\"success\":true,\"thread_id\":"
            "\"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD\"}}");
}

// The peer stops sending but still reads. The complete line must be answered before the server
// closes, and the cut-off object must not produce a parse error: waitClosed follows directly after
// the one reply.
TEST(TcpServer, HalfCloseStillAnswersWhatCameBeforeThenEndsItsSide) {
  TestCoreServer core({});
  auto c = core.connect();
  ASSERT_TRUE(c.send(kStatusLine + R"({"jsonrpc":"2.0","id":1)"));  // an unterminated tail is no request
  c.shutdownWrite();
  EXPECT_EQ(c.readLine(), kStatusReply);
  EXPECT_TRUE(c.waitClosed());
}

// The first 700 bytes are under the limit of 1024 and hold no line feed; the next 700 bring the
// line to 1400. One error is expected for the whole line, and what follows its line feed is read
// as a fresh request.
TEST(TcpServer, OverlongLineGetsAnErrorAndTheConnectionGoesOn) {
  TestCoreServer::Options o;
  o.maxLineBytes = 1024;
  TestCoreServer core(o);
  auto c = core.connect();
  ASSERT_TRUE(c.send(std::string(700, 'x')));
  ASSERT_TRUE(c.send(std::string(700, 'y') + "\n" + kStatusLine));
  EXPECT_EQ(c.readLine(),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Request line longer than 1024 bytes"}})");
  EXPECT_EQ(c.readLine(), kStatusReply);
}

// The line opens 200000 arrays and closes none, so a parser recursing once per level could exhaust
// the stack. The expected error has a null id although the line says id 1, and the status request
// behind it is still answered.
TEST(TcpServer, AbsurdlyNestedLineIsRefusedWithoutCrashing) {
  TestCoreServer core({});
  auto c = core.connect();
  std::string deep = R"({"jsonrpc":"2.0","id":1,"method":"agent.chatStream","params":)" + std::string(200000, '[');
  ASSERT_TRUE(c.send(deep + "\n" + kStatusLine));
  EXPECT_EQ(c.readLine(),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Request nested deeper than 512 levels"}})");
  EXPECT_EQ(c.readLine(), kStatusReply);
}

// The request is far longer than kMaxAuthLineBytes (4096), yet it must be accepted: that limit
// covers the token line, not bytes that arrive behind it in the same write.
TEST(TcpServer, LongRequestInTheSameReadAsTheTokenIsServed) {
  TestCoreServer::Options o;
  o.token = "s3cret";
  TestCoreServer core(o);
  auto client = core.connect();
  std::string big =
      R"({"jsonrpc":"2.0","id":8,"method":"agent.status","params":[")" + std::string(50000, 'x') + "\"]}\n";
  ASSERT_TRUE(client.send("{\"auth\":\"s3cret\"}\n" + big));
  EXPECT_EQ(client.readLine(), kStatusReply);
}

// Each case opens a fresh connection, so a token accepted on one never helps the next. The
// comparison is with the exact text of the line, apart from an optional carriage return: an extra
// space that JSON would allow is refused.
TEST(TcpServer, TokenMustBeTheFirstLineOfEveryConnection) {
  TestCoreServer::Options o;
  o.token = "s3cret";
  TestCoreServer core(o);
  struct Case {
    std::string first;
    // True if the connection must go on to answer requests; false if it must close with no line
    // sent, not even an error.
    bool served;
  };
  const Case cases[] = {
      {kStatusLine, false},                 // no token line at all
      {"{\"auth\":\"wrong!\"}\n", false},   // same length, other bytes
      {"{\"auth\":\"s3cre\"}\n", false},    // a prefix
      {"{\"auth\": \"s3cret\"}\n", false},  // not the exact line
      {std::string(5000, 'a'), false},      // never a line feed: no unbounded buffering
      {"{\"auth\":\"s3cret\"}\n", true},
      {"{\"auth\":\"s3cret\"}\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first.substr(0, 40));
    auto client = core.connect();
    ASSERT_TRUE(client.send(c.first));
    if (c.served) {
      ASSERT_TRUE(client.send(kStatusLine));
      EXPECT_EQ(client.readLine(), kStatusReply);
      // Every line after the token stays exactly as without one, long ones included.
      ASSERT_TRUE(client.send("not json\n"));
      EXPECT_EQ(client.readLine(), kParseError);
      // 20002 bytes before the line feed exceed the token line's limit, so this shows that the
      // larger request limit applies after the token. The content is an empty batch, hence the
      // invalid-request answer.
      ASSERT_TRUE(client.send("[" + std::string(20000, ' ') + "]\n"));
      EXPECT_EQ(client.readLine(), kInvalid);
    } else {
      EXPECT_TRUE(client.waitClosed());  // closed, and no reply line before that
    }
  }
}

// One connection sends its token, one says nothing and one stops halfway through the line. The
// first was opened before the other two, so once both of those have been closed for lateness its
// own 100 ms have passed as well.
TEST(TcpServer, ConnectionWithoutItsTokenLineInTimeIsClosed) {
  TestCoreServer::Options o;
  o.token = "s3cret";
  o.authTimeout = 100ms;
  TestCoreServer core(o);
  auto authed = core.connect();
  ASSERT_TRUE(authed.send("{\"auth\":\"s3cret\"}\n"));
  auto silent = core.connect();
  auto slow = core.connect();
  ASSERT_TRUE(slow.send("{\"auth\":\"s3c"));  // a token line that never ends
  EXPECT_TRUE(silent.waitClosed());
  EXPECT_TRUE(slow.waitClosed());
  // Past the limit, the connection that sent its token in time is served as ever.
  ASSERT_TRUE(authed.send(kStatusLine));
  EXPECT_EQ(authed.readLine(), kStatusReply);
}

// The smallest possible method, so that the accept test depends on nothing but the listener and
// the dispatcher.
boost::asio::awaitable<RpcOutcome> pong(RpcParams) { co_return RpcOutcome::result("pong"); }

// Lowers the descriptor limit to the descriptors open now: the next accept fails with EMFILE.
struct DescriptorLimit {
  // The limits as they were on entry. Just the soft limit is lowered, which lets restore() raise
  // it again without privileges.
  rlimit saved{};
  DescriptorLimit() {
    ::getrlimit(RLIMIT_NOFILE, &saved);
    // open returns the lowest free number, and the limit is one above the highest number that may
    // be handed out. If 0 to 11 are in use, it returns 12; a limit of 12 then permits 0 to 11, all
    // taken. Descriptors already open keep working.
    int lowestFree = ::open("/dev/null", O_RDONLY);
    ::close(lowestFree);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowestFree);
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  // Also runs when a failed ASSERT leaves the scope early, so the lowered limit, which holds for
  // the whole process, does not reach later tests. Restoring twice is harmless.
  ~DescriptorLimit() { restore(); }
  void restore() { ::setrlimit(RLIMIT_NOFILE, &saved); }
};

TEST(TcpServer, AcceptLoopPausesWhileOutOfDescriptorsThenAcceptsAgain) {
#ifdef TAVIK_SANITIZED
  // The sanitizers' own checks open descriptors (a pipe to probe memory) and report false
  // faults once the process has none left; the normal build runs this test.
  GTEST_SKIP() << "needs free descriptors under the sanitizers";
#endif
  // No thread runs this loop at first: the test turns it by hand with poll_one, which makes the
  // number of handlers countable.
  boost::asio::io_context io(1);
  TcpServerOptions options;
  options.server = std::make_shared<JsonRpcDispatcher>(MethodTable{{"ping", pong}});
  options.port = 0;
  options.acceptBackoff = 50ms;
  auto server = startTcpServer(io, std::move(options));
  ASSERT_NE(server->port(), 0);
  // The kernel completes the connection from the listen queue, so connecting succeeds before the
  // server has accepted. It must happen before the limit drops, as the client needs a descriptor
  // too.
  auto client = test_support::LineClient::connect(server->port());  // queued until accepted
  ASSERT_TRUE(client.connected());
  {
    DescriptorLimit limit;
    // Confirms that the limit really bites; otherwise the accept would succeed and the count below
    // would prove nothing.
    ASSERT_LT(::open("/dev/null", O_RDONLY), 0);
    ASSERT_EQ(errno, EMFILE);
    // A loop that retried at once would have a handler ready on every turn.
    size_t handlers = 0;
    // poll_one runs at most one ready handler and returns 0 or 1 without waiting. A spinning loop
    // would come near 1000; with a 50 ms pause between attempts few turns find anything to do.
    for (int i = 0; i < 1000; ++i) handlers += io.poll_one();
    limit.restore();
    EXPECT_LT(handlers, 100u) << "the accept loop spins while out of descriptors";
  }
  // From here the loop runs on its own thread, and the connection still waiting in the queue must
  // be accepted and served. The time limit keeps join from waiting forever.
  std::thread loop([&] { io.run_for(10s); });
  ASSERT_TRUE(client.send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                          "\n"));
  EXPECT_EQ(client.readLine(), R"({"jsonrpc":"2.0","id":1,"result":"pong"})");
  // Posted so that the server is closed on the thread that runs it; stop() then ends run_for long
  // before its limit.
  boost::asio::post(io, [&] {
    server->close();
    io.stop();
  });
  loop.join();
}

// The batch's first item holds the loop (as a long synchronous item would) until the other
// connection's request is in the server's socket; the items after it each answer at once.
std::atomic<bool> gBatchStarted{false};
// The test thread sets this and the loop thread reads it, hence the atomics.
std::atomic<bool> gReleaseBatch{false};
std::atomic<int> gBatchCounted{0};
// There is no co_await in here: yielding gives up the processor, not the coroutine, so the loop's
// single thread stays blocked until the test releases it.
boost::asio::awaitable<RpcOutcome> holdLoop(RpcParams) {
  gBatchStarted = true;
  while (!gReleaseBatch) std::this_thread::yield();
  co_return RpcOutcome::result(nullptr);
}
// Answers with the count including itself, 1 for the first item and 5000 for the last.
boost::asio::awaitable<RpcOutcome> countItem(RpcParams) { co_return RpcOutcome::result(++gBatchCounted); }
// Reads the count without changing it, so its answer tells how far the batch had come when the
// other connection got its turn.
boost::asio::awaitable<RpcOutcome> peekCount(RpcParams) { co_return RpcOutcome::result(gBatchCounted.load()); }

// A server that ran all items in one go would let peek see 5000. A smaller number shows that the
// loop took up other work between items.
TEST(TcpServer, AnotherConnectionIsServedWhileALongBatchRuns) {
  constexpr int kItems = 5000;
  boost::asio::io_context io(1);
  TcpServerOptions options;
  options.server =
      std::make_shared<JsonRpcDispatcher>(MethodTable{{"hold", holdLoop}, {"count", countItem}, {"peek", peekCount}});
  options.port = 0;
  auto server = startTcpServer(io, std::move(options));
  std::thread loop([&] { io.run_for(20s); });
  auto batcher = test_support::LineClient::connect(server->port());
  auto other = test_support::LineClient::connect(server->port());
  std::string batch = R"([{"jsonrpc":"2.0","id":0,"method":"hold"})";
  // Ids 1 to 5000 follow the holding item with id 0; the doubled braces are fmt's escape for
  // literal ones.
  for (int i = 1; i <= kItems; ++i) batch += fmt::format(R"(,{{"jsonrpc":"2.0","id":{},"method":"count"}})", i);
  batch += "]\n";
  ASSERT_TRUE(batcher.send(batch));
  // Waiting for the first item ensures that the batch occupies the loop before the second request
  // is sent; the deadline ends the wait if it never starts.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!gBatchStarted && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(other.send(R"({"jsonrpc":"2.0","id":"p","method":"peek"})"
                         "\n"));
  // Must come after the send above. Released earlier, the batch could finish before the request
  // arrived, and peek would see 5000 even from a server that shares its loop fairly.
  gReleaseBatch = true;

  auto answer = other.readLine(10s);
  ASSERT_TRUE(answer);
  EXPECT_LT(nlohmann::json::parse(*answer)["result"].get<int>(), kItems) << "the other connection waited for the batch";
  auto reply = batcher.readLine(10s);
  ASSERT_TRUE(reply);
  // One reply array with 5001 entries: the holding item and the 5000 counted ones.
  EXPECT_EQ(nlohmann::json::parse(*reply).size(), static_cast<size_t>(kItems + 1));
  boost::asio::post(io, [&] {
    server->close();
    io.stop();
  });
  loop.join();
}

// ---- the streamed chat call ----

std::string streamLine(const std::string& id, const std::string& body) {
  // The id is raw JSON text: 1 gives "id":1, a string must bring its own quotes, and an empty text
  // leaves the member out instead of writing null.
  return R"({"jsonrpc":"2.0",)" + (id.empty() ? "" : "\"id\":" + id + ",") + body + "}";
}

// Runs the default script of TestAgentService, three events, and expects each as a line with
// stream true, then one closing line with stream false.
TEST(StreamedChat, EventLinesThenTheFinalLine) {
  auto agent = std::make_shared<TestAgentService>();
  TestCoreServer core(TestCoreServer::Options::withAgent(testing::readyAgent(agent)));
  struct Case {
    std::string request;
    // JSON text as streamLine takes it; empty where the request has no id.
    std::string id;
    nlohmann::json threadId;
  };
  const Case cases[] = {
      {R"({"id":1,"jsonrpc":"2.0","method":"agent.chatStream","params":[{"history":[{"role":"user"}],"message":" hi ","threadId":"t1"}]})",
       "1", "t1"},
      // params as the object itself, no id, no jsonrpc: streamed all the same, lines without id.
      {R"({"method":"agent.chatStream","params":{"message":"hi","threadId":null}})", "", nullptr},
      {R"({"id":"s","jsonrpc":"2.0","method":"agent.chatStream","params":[{"message":"hi"}]})", "\"s\"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto client = core.connect();
    ASSERT_TRUE(client.send(c.request + "\n"));
    EXPECT_EQ(client.readLine(),
              streamLine(c.id, R"("result":{"stream":true,"event":{"type":"token","content":"Hel"}})"));
    EXPECT_EQ(client.readLine(),
              streamLine(c.id, R"("result":{"stream":true,"event":{"type":"token","content":"lo"}})"));
    EXPECT_EQ(client.readLine(),
              streamLine(c.id, R"("result":{"stream":true,"event":{"type":"done","finalResponse":"Hello"}})"));
    EXPECT_EQ(client.readLine(), streamLine(c.id, R"("result":{"stream":false,"done":true})"));
    // The handler never closes the connection.
    EXPECT_TRUE(client.quietFor(30ms));
    // The arguments are recorded in the order message, history, thread id, approvals. The first
    // request sends " hi ", so "hi" here shows that the message is trimmed before the agent gets
    // it.
    auto call = agent->calls().back();
    EXPECT_EQ(call.args[0], "hi");
    EXPECT_EQ(call.args[2], c.threadId);
    EXPECT_EQ(call.args[3], true);  // a streamed turn can wait for the user's approval
  }
  // The first case's history entry has a role and nothing else, and must reach the agent exactly
  // so.
  EXPECT_EQ(agent->calls().front().args[1], nlohmann::json::parse(R"([{"role":"user"}])"));  // history unchecked
}

// 300 events of about 20 kB make roughly 6 MB on one connection, with 50 status replies due in
// between. Events and replies may mix in any way, but each group must keep its own order and no
// line may be torn.
TEST(StreamedChat, LinesStayWholeAndInOrderWhileRepliesShareTheConnection) {
  // Large events in bursts fill the socket, so replies to the requests sent meanwhile meet a
  // writer that is busy or a socket that takes only part of a line.
  constexpr int kEvents = 300, kStatusCalls = 50;
  auto agent = std::make_shared<TestAgentService>();
  agent->turn = [](std::string, nlohmann::json, deep_agent::OnStreamEvent on,
                   deep_agent::ChatStreamOptions) -> boost::asio::awaitable<base::Status> {
    for (int i = 0; i < kEvents; ++i) {
      on({{"type", "token"}, {"content", std::to_string(i) + ":" + std::string(20000, 'x')}});
      // After every tenth event the turn goes to the back of the loop's queue, so reading and
      // writing get a chance between bursts; without this all 300 events would be queued in one
      // go.
      if (i % 10 == 9)
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
    co_return base::Status{};
  };
  TestCoreServer core(TestCoreServer::Options::withAgent(testing::readyAgent(agent)));
  auto client = core.connect();
  std::string requests = R"({"id":1,"jsonrpc":"2.0","method":"agent.chatStream","params":[{"message":"go"}]})"
                         "\n";
  for (int i = 0; i < kStatusCalls; ++i)
    requests += fmt::format(R"({{"id":{},"jsonrpc":"2.0","method":"agent.status","params":[]}})"
                            "\n",
                            100 + i);
  ASSERT_TRUE(client.send(requests));

  int nextEvent = 0, statuses = 0;
  bool done = false;
  // The final chat line and the last status reply can come in either order, so the loop waits for
  // both.
  while (!(done && statuses == kStatusCalls)) {
    auto line = client.readLine(10s);
    ASSERT_TRUE(line) << "events " << nextEvent << ", statuses " << statuses;
    // Parsing without exceptions turns a torn line into a discarded value, which the next check
    // reports along with the start of the line.
    auto j = nlohmann::json::parse(*line, nullptr, false);
    ASSERT_TRUE(j.is_object()) << line->substr(0, 200);
    if (j["id"] != 1) {
      // The ids run from 100, so the number of replies seen so far gives the next one expected:
      // after three replies it must be 103.
      EXPECT_EQ(j["id"], 100 + statuses) << "replies in the order of their requests";
      EXPECT_EQ(j["result"]["connected"], true);
      ++statuses;
    } else if (j["result"]["stream"] == true) {
      std::string content = j["result"]["event"]["content"];
      // The number in front of the filler exposes a lost, repeated or swapped event; the full
      // comparison exposes foreign bytes inside it.
      ASSERT_EQ(content, std::to_string(nextEvent) + ":" + std::string(20000, 'x'));
      ++nextEvent;
    } else {
      EXPECT_EQ(nextEvent, kEvents) << "the final line came before every event";
      done = true;
    }
  }
}

// A failed call ends with a single error line and no stream:false line, whether or not events went
// out first. The cases also fix which check wins: an agent that is not available is reported even
// for a request whose message and envelope are bad.
TEST(StreamedChat, SingleErrorLinesAndTheDispatcherFallback) {
  auto agent = std::make_shared<TestAgentService>();
  agent->turn = [](std::string message, nlohmann::json, deep_agent::OnStreamEvent on,
                   deep_agent::ChatStreamOptions) -> boost::asio::awaitable<base::Status> {
    if (message == "limited") {
      // A provider's failure of a named kind reads as it does in the method table's errors.
      base::Error e("slow down");
      e.kind = "RateLimitExceeded";
      co_return e;
    }
    // One event precedes the failure, so the error has to follow a stream that has already begun.
    on({{"type", "tool_start"}, {"toolName", "get_ticker"}, {"toolCallId", "c1"}, {"args", "{}"}});
    co_return base::fail("LLM exploded");
  };
  TestCoreServer ready(TestCoreServer::Options::withAgent(testing::readyAgent(agent)));
  // Without an agent in its options, the core reports that the service is still initializing.
  TestCoreServer starting({});
  TestCoreServer failed(TestCoreServer::Options::withAgent(testing::failedAgent("no usable LLM key")));
  struct Case {
    TestCoreServer* core;
    std::string request;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {&ready,
       R"({"id":1,"jsonrpc":"2.0","method":"agent.chatStream","params":[{"message":"go"}]})",
       {streamLine(
            "1",
            R"("result":{"stream":true,"event":{"type":"tool_start","toolName":"get_ticker","toolCallId":"c1","args":"{}"}})"),
        streamLine("1", R"("error":{"code":-32000,"message":"Error: LLM exploded"})")}},
      {&ready,
       R"({"id":8,"jsonrpc":"2.0","method":"agent.chatStream","params":[{"message":"limited"}]})",
       {streamLine("8", R"("error":{"code":-32000,"message":"RateLimitExceeded: slow down"})")}},
      {&ready,
       R"({"id":2,"jsonrpc":"2.0","method":"agent.chatStream","params":[{"message":" \t "}]})",
       {streamLine("2", R"("error":{"code":-32602,"message":"Missing required field: message"})")}},
      {&ready,
       R"({"id":3,"method":"agent.chatStream","params":[]})",
       {streamLine("3", R"("error":{"code":-32602,"message":"Missing required field: message"})")}},
      // A message that is not a text goes to the dispatcher: it checks the envelope first...
      {&ready, R"({"id":4,"method":"agent.chatStream","params":[{"message":5}]})", {kInvalid}},
      // ...and the table's entry refuses it; it reads named params only, so a list leaves it absent.
      {&ready,
       R"({"id":5,"jsonrpc":"2.0","method":"agent.chatStream","params":{"message":5}})",
       {streamLine("5", R"("error":{"code":-32602,"message":"Invalid params: message must be a string"})")}},
      {&ready,
       R"({"id":5,"jsonrpc":"2.0","method":"agent.chatStream","params":[{"message":5}]})",
       {streamLine("5", R"("error":{"code":-32602,"message":"Missing required field: message"})")}},
      {&starting,
       R"({"id":6,"method":"agent.chatStream","params":[{"message":5}]})",
       {streamLine("6",
                   R"("error":{"code":-32000,"message":"Agent unavailable: agent service is still initializing"})")}},
      {&failed,
       R"({"id":7,"jsonrpc":"2.0","method":"agent.chatStream","params":[{"message":"hi"}]})",
       {streamLine("7", R"("error":{"code":-32000,"message":"Agent unavailable: no usable LLM key"})")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto client = c.core->connect();
    ASSERT_TRUE(client.send(c.request + "\n"));
    for (const auto& l : c.lines) EXPECT_EQ(client.readLine(), l);
    // Would catch a closing line sent after the error, or an error reported twice.
    EXPECT_TRUE(client.quietFor(30ms));
  }
}

// Takes the callback by value: the coroutine goes on after the turn that started it has returned,
// so it needs a copy of its own.
boost::asio::awaitable<void> titleLater(deep_agent::OnStreamEvent on) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 20ms);
  co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  on({{"type", "session_title_updated"}, {"threadId", "t1"}, {"title", "BTC price"}});
}

TEST(StreamedChat, EventAfterTheFinalLineIsStillWrittenWhileConnected) {
  auto agent = std::make_shared<TestAgentService>();
  agent->turn = [](std::string, nlohmann::json, deep_agent::OnStreamEvent on,
                   deep_agent::ChatStreamOptions) -> boost::asio::awaitable<base::Status> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Spawned, not awaited: the turn returns at once and its final line is written while the title
    // is still 20 ms away.
    base::spawn(ex, "title", titleLater(on));
    on({{"type", "done"}, {"finalResponse", ""}});
    co_return base::Status{};
  };
  TestCoreServer core(TestCoreServer::Options::withAgent(testing::readyAgent(agent)));
  auto client = core.connect();
  ASSERT_TRUE(client.send(R"({"id":1,"jsonrpc":"2.0","method":"agent.chatStream","params":[{"message":"hi"}]})"
                          "\n"));
  EXPECT_EQ(client.readLine(),
            streamLine("1", R"("result":{"stream":true,"event":{"type":"done","finalResponse":""}})"));
  EXPECT_EQ(client.readLine(), streamLine("1", R"("result":{"stream":false,"done":true})"));
  EXPECT_EQ(
      client.readLine(),
      streamLine(
          "1",
          R"("result":{"stream":true,"event":{"type":"session_title_updated","threadId":"t1","title":"BTC price"}})"));
}

// Whether the peer closes fully or just stops sending, the running turn must see its abort signal.
// The server therefore has to keep reading while a turn streams.
TEST(StreamedChat, EndingTheConnectionAbortsTheTurn) {
  for (bool halfClose : {false, true}) {
    SCOPED_TRACE(halfClose ? "peer ends sending" : "peer closes");
    auto aborted = std::make_shared<std::promise<bool>>();
    auto agent = std::make_shared<TestAgentService>();
    agent->turn = [aborted](std::string, nlohmann::json, deep_agent::OnStreamEvent on,
                            deep_agent::ChatStreamOptions options) -> boost::asio::awaitable<base::Status> {
      // Reading this event tells the client that the turn has started; ending the connection
      // earlier might leave no turn to abort.
      on({{"type", "token"}, {"content", "thinking"}});
      // The wait here is longer than the 3 s the test allows, so a missing abort shows as a
      // timeout in the test before this returns false.
      bool wasAborted = co_await testing::waitForAbort(options.signal, 5s);
      aborted->set_value(wasAborted);
      co_return base::fail("aborted");
    };
    TestCoreServer core(TestCoreServer::Options::withAgent(testing::readyAgent(agent)));
    auto client = core.connect();
    ASSERT_TRUE(client.send(R"({"id":1,"jsonrpc":"2.0","method":"agent.chatStream","params":[{"message":"hi"}]})"
                            "\n"));
    ASSERT_TRUE(client.readLine().has_value());
    if (halfClose) {
      client.shutdownWrite();
    } else {
      client.close();
    }
    auto f = aborted->get_future();
    ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
    EXPECT_TRUE(f.get());
    // After a half close the client can still read and see the server end the connection; after a
    // full close there is nothing left to read from.
    if (halfClose) {
      EXPECT_TRUE(client.waitClosed());  // the error line after the end is dropped
    }
  }
}

}  // namespace
}  // namespace core
