/*
 * Checks the arguments of a streamed chat call, runs the turn on the agent service and writes what
 * comes back as JSON-RPC lines on the connection. A missing service or a bad argument is answered
 * before the turn starts. After that the service calls back once per event, and its final status
 * decides the closing line. Every line grows from one envelope, which ties it to its request.
 */
#include "core/server/streaming.hpp"

#include <atomic>

#include <fmt/format.h>

#include "base/abort_signal.hpp"
#include "base/utf8.hpp"
#include "core/server/json_rpc.hpp"
#include "rpc/line_buffer.hpp"

namespace core {
namespace {

using nlohmann::json;

OrderedJson envelope(const std::optional<json>& id) {
  OrderedJson line;
  line["jsonrpc"] = "2.0";
  // A missing id leaves the member out, while an id of JSON null is written as null.
  if (id) line["id"] = OrderedJson(*id);
  return line;
}

std::string errorLine(const std::optional<json>& id, OrderedJson error) {
  auto line = envelope(id);
  line["error"] = std::move(error);
  return rpc::encode_json(line);
}

std::string errorLine(const std::optional<json>& id, int code, std::string message) {
  return errorLine(id, errorObject(code, std::move(message)));
}

std::string nextTurnId() {
  static uint64_t counter = 0;
  return fmt::format("turn-{}", ++counter);
}

}  // namespace

boost::asio::awaitable<bool> handleStreamingChat(AgentAccess ctx, std::shared_ptr<StreamConnection> connection,
                                                 std::optional<json> requestId, std::optional<json> args) {
  auto signal = base::AbortSignal::make();
  // Registered before any check, so a connection that has already ended hands the service an
  // aborted signal. The weak pointer matters because listeners stay with the connection until it
  // ends: they must not keep the signals of earlier turns alive.
  connection->onEnd([weak = std::weak_ptr<base::AbortSignal>(signal)] {
    if (auto s = weak.lock()) s->abort();
  });

  auto service = ctx.getAgentService ? ctx.getAgentService() : nullptr;
  if (!service) {
    connection->send(errorLine(requestId, rpc_code::kFailed, agentUnavailableMessage(ctx)));
    co_return true;
  }

  json* obj = args && args->is_object() ? &*args : nullptr;
  std::string message;
  if (obj) {
    auto m = obj->find("message");
    if (m != obj->end() && !m->is_null()) {
      if (!m->is_string()) co_return false;
      // Trimmed first, so a message of nothing but blanks counts as missing.
      message = std::string(base::utf8::trim(m->get_ref<const std::string&>()));
    }
  }
  if (message.empty()) {
    connection->send(errorLine(requestId, rpc_code::kInvalidParams, "Missing required field: message"));
    co_return true;
  }

  json history = json::array();
  deep_agent::ChatStreamOptions options;
  options.signal = signal;
  options.turnId = nextTurnId();
  if (obj) {
    if (auto h = obj->find("history"); h != obj->end() && !h->is_null()) history = std::move(*h);
    if (auto t = obj->find("threadId"); t != obj->end() && !t->is_null()) {
      if (!t->is_string()) {
        connection->send(errorLine(requestId, rpc_code::kInvalidParams, "Invalid params: threadId must be a string"));
        co_return true;
      }
      options.threadId = t->get<std::string>();
    }
  }

  // Every event line is {"jsonrpc":"2.0","id":...,"result":{"stream":true,"event":<event>}}: the
  // part before the event is the same for the whole turn, so each event is serialised once, into
  // the line, instead of being moved into an envelope that is serialised again.
  std::string eventLineHead = rpc::encode_json(envelope(requestId));
  // Reopens the encoded object by dropping its last brace: {"jsonrpc":"2.0","id":7} becomes
  // {"jsonrpc":"2.0","id":7 and the result member follows. The two braces added after each event
  // close the result and the envelope.
  eventLineHead.pop_back();
  eventLineHead += R"(,"result":{"stream":true,"event":)";
  // Built as a named value: GCC 12 mishandles temporaries with destructors inside co_await operands.
  deep_agent::OnStreamEvent onEvent = [connection, head = std::move(eventLineHead)](deep_agent::StreamEventJson event) {
    std::string line = head;
    line += rpc::encode_json(event);
    line += "}}";
    connection->send(std::move(line));
  };
  auto st =
      co_await service->chatStream(std::move(message), std::move(history), std::move(onEvent), std::move(options));
  if (st.ok()) {
    auto line = envelope(requestId);
    line["result"]["stream"] = false;
    line["result"]["done"] = true;
    connection->send(rpc::encode_json(line));
  } else {
    connection->send(errorLine(requestId, failureObject(st.error())));
  }
  co_return true;
}

}  // namespace core
