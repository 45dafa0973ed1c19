/*
 * Feeds raw lines to the dispatcher and compares the exact reply text, then checks how a long
 * batch shares the loop with another request. The small handlers each produce one kind of outcome:
 * a result, a proper error, a malformed error, an exception or invalid UTF-8. The counting pair
 * shares a global that the last test resets.
 */
#include "core/server/json_rpc.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/server/test_dispatch.hpp"

namespace core {
namespace {

using testing::dispatchLine;

// Missing params come back as null, which makes the difference between absent and given params
// visible in the reply.
boost::asio::awaitable<RpcOutcome> echo(RpcParams p) {
  co_return RpcOutcome::result(p ? OrderedJson(*p) : OrderedJson());
}
boost::asio::awaitable<RpcOutcome> refuse(RpcParams) { co_return RpcOutcome::error(-32602, "bad"); }
// The code is a string, so the dispatcher rejects this error object and answers with an internal
// error.
boost::asio::awaitable<RpcOutcome> malformedError(RpcParams) {
  co_return RpcOutcome{false, OrderedJson{{"code", "x"}}};
}
// The co_return is not reached but makes this a coroutine, so the exception surfaces when the
// dispatcher awaits it.
boost::asio::awaitable<RpcOutcome> throws(RpcParams) {
  throw std::runtime_error("bug");
  co_return RpcOutcome{};
}
boost::asio::awaitable<RpcOutcome> badUtf8(RpcParams) {
  // The literal is split because a hex escape takes every hex digit that follows; in one piece,
  // the b would become part of the escape.
  co_return RpcOutcome::result(
      "a\xff"
      "b");
}

// count raises this and peek only reads it, so peek shows how many batch items had run at that
// moment.
int gCounted = 0;
boost::asio::awaitable<RpcOutcome> count(RpcParams) { co_return RpcOutcome::result(++gCounted); }
boost::asio::awaitable<RpcOutcome> peek(RpcParams) { co_return RpcOutcome::result(gCounted); }

JsonRpcDispatcher makeDispatcher() {
  return JsonRpcDispatcher(
      {{"echo", echo}, {"refuse", refuse}, {"malformed", malformedError}, {"throws", throws}, {"badutf8", badUtf8}});
}

const char* kParseError = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse Error"}})";
const char* kInvalid = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})";

TEST(JsonRpcDispatcher, AnswersEachLineWithItsOneReplyOrNothing) {
  struct Case {
    const char* line;
    std::string reply;
  };
  const Case cases[] = {
      {"not json", kParseError},
      {R"({"jsonrpc":"2.0","id":1,"method":"echo")", kParseError},
      {"null", kInvalid},
      {"5", kInvalid},
      {R"("text")", kInvalid},
      {R"({"id":1,"method":"echo"})", kInvalid},
      {R"({"jsonrpc":"1.0","id":1,"method":"echo"})", kInvalid},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", kInvalid},
      {R"({"jsonrpc":"2.0","id":1})", kInvalid},
      {R"({"jsonrpc":"2.0","id":1,"method":"echo","params":"x"})", kInvalid},
      {R"({"jsonrpc":"2.0","id":{},"method":"echo"})", kInvalid},
      {R"({"jsonrpc":"2.0","id":7,"method":"nope"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"jsonrpc":"2.0","method":"nope"})", "<none>"},
      {R"({"jsonrpc":"2.0","id":null,"method":"echo"})", "<none>"},
      {R"({"jsonrpc":"2.0","method":"refuse"})", "<none>"},
      {R"({"jsonrpc":"2.0","id":1,"method":"echo"})", R"({"jsonrpc":"2.0","id":1,"result":null})"},
      {R"({"method":"echo","params":[1,{"x":"é"}],"id":"a-1","jsonrpc":"2.0"})",
       R"({"jsonrpc":"2.0","id":"a-1","result":[1,{"x":"é"}]})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"refuse"})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"bad"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"malformed"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"Internal error"}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"throws"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32603,"message":"Internal error"}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"badutf8"})",
       "{\"jsonrpc\":\"2.0\",\"id\":5,\"result\":\"a\xEF\xBF\xBD"
       "b\"}"},
  };
  // One dispatcher serves all cases, so a failed request must not affect the next one.
  auto d = makeDispatcher();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(dispatchLine(d, c.line), c.reply);
  }
}

TEST(JsonRpcDispatcher, BatchesAnswerInOneArrayInElementOrder) {
  struct Case {
    const char* line;
    std::string reply;
  };
  // Nested arrays and notifications add nothing to the reply array; when nothing else is left,
  // there is no reply at all instead of an empty array.
  const Case cases[] = {
      // An empty batch is one error object, not an array.
      {"[]", kInvalid},
      {R"([{"jsonrpc":"2.0","id":1,"method":"echo"},{"jsonrpc":"2.0","method":"echo"},5])",
       std::string(R"([{"jsonrpc":"2.0","id":1,"result":null},)") + kInvalid + "]"},
      {R"([{"jsonrpc":"2.0","method":"echo"},{"jsonrpc":"2.0","id":null,"method":"refuse"}])", "<none>"},
      {"[[1],[]]", "<none>"},
      {R"([[],{"jsonrpc":"2.0","id":3,"method":"nope"},{"jsonrpc":"2.0","id":4,"method":"refuse"}])",
       R"([{"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found"}},)"
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"bad"}}])"},
  };
  auto d = makeDispatcher();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(dispatchLine(d, c.line), c.reply);
  }
}

// A batch of quick requests completes each without waiting, so without a pause between items it
// would run whole before anything else on the loop: another connection's request included.
TEST(JsonRpcDispatcher, OtherWorkRunsBetweenTheItemsOfABatch) {
  constexpr int kItems = 1000;
  JsonRpcDispatcher d({{"count", count}, {"peek", peek}});
  std::string batch = "[";
  for (int i = 1; i <= kItems; ++i) {
    // Doubled braces are literal braces in fmt. For i = 2 this appends
    // ,{"jsonrpc":"2.0","id":2,"method":"count"}.
    batch += fmt::format(R"({}{{"jsonrpc":"2.0","id":{},"method":"count"}})", i > 1 ? "," : "", i);
  }
  batch += "]";
  gCounted = 0;
  boost::asio::io_context io;
  std::optional<OrderedJson> batchReply, peekReply;
  // The batch must be spawned before the peek request. If it ran without pausing, all 1000 items
  // would be counted first and peek would read 1000, which the check below refuses.
  boost::asio::co_spawn(io, d.handleText(batch),
                        [&](std::exception_ptr, std::optional<OrderedJson> r) { batchReply = std::move(r); });
  boost::asio::co_spawn(io, d.handleText(R"({"jsonrpc":"2.0","id":"p","method":"peek"})"),
                        [&](std::exception_ptr, std::optional<OrderedJson> r) { peekReply = std::move(r); });
  io.run();
  ASSERT_TRUE(peekReply && batchReply);
  EXPECT_LT((*peekReply)["result"].get<int>(), kItems) << "the other request waited for the whole batch";
  ASSERT_EQ(batchReply->size(), static_cast<size_t>(kItems));
  for (int i = 0; i < kItems; ++i) {
    // Item i has id i + 1 and must also have been the count's step i + 1, so the items ran once
    // each and in order despite the pauses.
    ASSERT_EQ((*batchReply)[i]["id"], i + 1);
    ASSERT_EQ((*batchReply)[i]["result"], i + 1);
  }
}

}  // namespace
}  // namespace core
