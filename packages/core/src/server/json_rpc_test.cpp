#include "core/server/json_rpc.hpp"

#include <gtest/gtest.h>

#include "core/server/test_dispatch.hpp"

namespace core {
namespace {

using testing::dispatchLine;

boost::asio::awaitable<RpcOutcome> echo(RpcParams p) { co_return RpcOutcome::result(p ? OrderedJson(*p) : OrderedJson()); }
boost::asio::awaitable<RpcOutcome> refuse(RpcParams) { co_return RpcOutcome::error(-32602, "bad"); }
boost::asio::awaitable<RpcOutcome> malformedError(RpcParams) { co_return RpcOutcome{false, OrderedJson{{"code", "x"}}}; }
boost::asio::awaitable<RpcOutcome> throws(RpcParams) {
  throw std::runtime_error("bug");
  co_return RpcOutcome{};
}
boost::asio::awaitable<RpcOutcome> badUtf8(RpcParams) { co_return RpcOutcome::result("a\xff" "b"); }

JsonRpcDispatcher makeDispatcher() {
  return JsonRpcDispatcher({{"echo", echo}, {"refuse", refuse}, {"malformed", malformedError},
                            {"throws", throws}, {"badutf8", badUtf8}});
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
      {R"({"jsonrpc":"2.0","id":5,"method":"badutf8"})", "{\"jsonrpc\":\"2.0\",\"id\":5,\"result\":\"a\xEF\xBF\xBD" "b\"}"},
  };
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

}  // namespace
}  // namespace core
