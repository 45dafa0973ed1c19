#pragma once
// JSON-RPC 2.0 dispatch over a table of named handlers: checks requests, answers notifications
// with nothing, a batch with one array, and unknown methods and malformed requests with the
// standard errors. It never writes: it yields the reply value for the listener to write.

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/server/rpc_errors.hpp"

namespace core {

using OrderedJson = nlohmann::ordered_json;

// What a handler hands back: a result value, or an error object {code, message}.
struct RpcOutcome {
  bool ok = true;
  OrderedJson value;

  static RpcOutcome result(OrderedJson v) { return {true, std::move(v)}; }
  static RpcOutcome error(int code, std::string message) { return {false, errorObject(code, std::move(message))}; }
};

// The request's "params" exactly as received; none when the request had none.
using RpcParams = std::optional<nlohmann::json>;
using RpcHandler = std::function<boost::asio::awaitable<RpcOutcome>(RpcParams params)>;
// In table order.
using MethodTable = std::vector<std::pair<std::string, RpcHandler>>;

class JsonRpcDispatcher {
 public:
  explicit JsonRpcDispatcher(MethodTable table);

  // The reply to one parsed line (a discarded value is a line that was not JSON), or none.
  boost::asio::awaitable<std::optional<OrderedJson>> handle(nlohmann::json message);
  boost::asio::awaitable<std::optional<OrderedJson>> handleText(std::string line);

 private:
  boost::asio::awaitable<std::optional<OrderedJson>> handleRequest(nlohmann::json request);

  std::unordered_map<std::string, RpcHandler> table_;
};

}  // namespace core
