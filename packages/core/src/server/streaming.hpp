#pragma once
// The streamed chat call's service half: runs one chat turn and writes each of its events as a
// result line {"stream":true,"event":...} of the request's id, then {"stream":false,"done":true}
// or one error line. The turn is aborted when its connection ends.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/server/agent_runtime.hpp"

namespace core {

// What the streaming handler needs of a connection.
class StreamConnection {
 public:
  virtual ~StreamConnection() = default;
  // Queues one line (without its line feed); dropped once the connection has ended.
  virtual void send(std::string line) = 0;
  // Runs f once when the peer closes, ends its sending direction or the connection fails; at
  // once when that has happened already.
  virtual void onEnd(std::function<void()> f) = 0;
};

// requestId: the request's "id" as it stands (none: the lines carry no "id"); args: the first
// element of a list "params", else "params" itself. Returns false, having written nothing, only
// when the agent service exists and args' "message" is present but not a text: the caller then
// hands the line to the dispatcher. Otherwise returns true once the turn's last line is queued.
boost::asio::awaitable<bool> handleStreamingChat(AgentAccess ctx, std::shared_ptr<StreamConnection> connection,
                                                 std::optional<nlohmann::json> requestId,
                                                 std::optional<nlohmann::json> args);

}  // namespace core
