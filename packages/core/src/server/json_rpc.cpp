/*
 * Turns one line of text into at most one JSON-RPC reply value. handleText parses it, handle
 * splits a batch, and handleRequest validates a single request, runs its handler and wraps the
 * outcome. Batch items are awaited one after another, so replies keep the element order. An empty
 * optional means that there is nothing to write.
 */
#include "core/server/json_rpc.hpp"

#include <exception>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "deep_agent/logger.hpp"

namespace core {
namespace {

using nlohmann::json;

// params and id may be absent, but when present their type counts: "params": null is refused,
// while "id": null passes.
bool isValidRequest(const json& v) {
  if (!v.is_object()) return false;
  auto version = v.find("jsonrpc");
  if (version == v.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0") return false;
  auto method = v.find("method");
  if (method == v.end() || !method->is_string()) return false;
  auto params = v.find("params");
  if (params != v.end() && !params->is_array() && !params->is_object()) return false;
  auto id = v.find("id");
  if (id != v.end() && !id->is_string() && !id->is_number() && !id->is_null()) return false;
  return true;
}

// Guards the reply format against handlers: an error value such as {"code":"x"} is replaced by an
// internal error.
bool isProperError(const OrderedJson& e) {
  if (!e.is_object()) return false;
  auto code = e.find("code");
  auto message = e.find("message");
  return code != e.end() && code->is_number_integer() && message != e.end() && message->is_string();
}

}  // namespace

JsonRpcDispatcher::JsonRpcDispatcher(MethodTable table) {
  // emplace does not overwrite, so the first handler wins when a name occurs twice.
  for (auto& [name, handler] : table) table_.emplace(std::move(name), std::move(handler));
}

boost::asio::awaitable<std::optional<OrderedJson>> JsonRpcDispatcher::handleText(std::string line) {
  // With exceptions turned off, bad JSON yields a discarded value, which handle answers with a
  // parse error.
  co_return co_await handle(json::parse(line, nullptr, false));
}

boost::asio::awaitable<std::optional<OrderedJson>> JsonRpcDispatcher::handle(json message) {
  if (message.is_discarded()) co_return errorReply(nullptr, rpc_code::kParseError, "Parse Error");
  if (!message.is_array()) co_return co_await handleRequest(std::move(message));

  if (message.empty()) co_return errorReply(nullptr, rpc_code::kInvalidRequest, "Invalid request");
  OrderedJson replies = OrderedJson::array();
  auto ex = co_await boost::asio::this_coro::executor;
  bool first = true;
  for (auto& element : message) {
    if (element.is_array()) continue;  // nested batches yield nothing
    // Each further item queues behind the work already waiting on the loop: a batch of many quick
    // requests would otherwise hold every other connection, and every stream, until its end.
    if (!first) co_await boost::asio::post(ex, boost::asio::use_awaitable);
    first = false;
    auto reply = co_await handleRequest(std::move(element));
    if (reply) replies.push_back(std::move(*reply));
  }
  if (replies.empty()) co_return std::nullopt;
  co_return replies;
}

boost::asio::awaitable<std::optional<OrderedJson>> JsonRpcDispatcher::handleRequest(json request) {
  // The reply carries a null id even when the malformed request had a readable one.
  if (!isValidRequest(request)) co_return errorReply(nullptr, rpc_code::kInvalidRequest, "Invalid request");
  auto idIt = request.find("id");
  json id = idIt == request.end() ? json() : *idIt;
  // A missing id and an explicit null are treated alike, as a notification.
  bool notification = id.is_null();

  auto handler = table_.find(request["method"].get<std::string>());
  if (handler == table_.end()) {
    if (notification) co_return std::nullopt;
    co_return errorReply(id, rpc_code::kMethodNotFound, "Method not found");
  }

  RpcParams params;
  if (auto p = request.find("params"); p != request.end()) params = std::move(*p);

  RpcOutcome outcome;
  bool crashed = false;
  try {
    outcome = co_await handler->second(std::move(params));
  } catch (const std::exception& e) {
    // A handler that throws is a bug; the caller still gets its one reply.
    deep_agent::logger().error({{"method", handler->first}}, std::string("rpc handler failed: ") + e.what());
    crashed = true;
  }
  // The handler of a notification has run by now; only its reply is dropped, failures included.
  if (notification) co_return std::nullopt;
  if (crashed || (!outcome.ok && !isProperError(outcome.value)))
    co_return errorReply(id, rpc_code::kInternalError, "Internal error");

  // OrderedJson keeps insertion order, so the assignments below fix the key order of the written
  // reply.
  OrderedJson reply;
  reply["jsonrpc"] = "2.0";
  reply["id"] = OrderedJson(id);
  if (outcome.ok) {
    reply["result"] = std::move(outcome.value);
  } else {
    reply["error"] = std::move(outcome.value);
  }
  co_return reply;
}

}  // namespace core
