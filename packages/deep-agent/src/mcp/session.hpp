#pragma once
// One MCP client session over a transport: the `initialize` handshake with version negotiation,
// requests matched to their replies by id under a time limit, and the server's own messages
// answered as the protocol asks (`ping` with an empty result, any other request with "Method not
// found", notifications ignored), so a server never waits on us.
//
// Runs on the executor of the coroutine that calls initialize(); a session is used from that
// executor only. Errors: Errc::TimedOut when the time limit passed, Errc::Cancelled when the
// caller's signal fired, Errc::ConnectionClosed when the connection is gone, Errc::Rpc (with
// rpc_code) for an error reply of the server.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/abort_signal.hpp"
#include "base/result.hpp"
#include "deep_agent/logger.hpp"
#include "deep_agent/mcp/transport.hpp"

namespace deep_agent::mcp {

class McpSession : public std::enable_shared_from_this<McpSession> {
 public:
  using Clock = std::chrono::steady_clock;

  McpSession(std::string serverName, McpTransportPtr transport);

  // Starts the transport, sends `initialize`, checks the revision the server chose and sends
  // `notifications/initialized`; all of it by `deadline`.
  boost::asio::awaitable<base::Status> initialize(Clock::time_point deadline);

  // Every tool the server lists, following `nextCursor`; each page has `pageTimeout`. A server
  // without the tools/list method lists none.
  boost::asio::awaitable<base::Result<std::vector<Json>>> listTools(std::chrono::milliseconds pageTimeout);

  // The `tools/call` result object. No time limit when `timeout` is absent.
  boost::asio::awaitable<base::Result<Json>> callTool(std::string name, Json arguments,
                                                      std::optional<std::chrono::milliseconds> timeout,
                                                      base::AbortSignalPtr signal);

  // One request; the reply's `result`. A request given up (time-out, signal) is cancelled with
  // `notifications/cancelled`, except `initialize`, which the protocol forbids cancelling.
  boost::asio::awaitable<base::Result<Json>> request(std::string method, Json params,
                                                     std::optional<Clock::time_point> deadline,
                                                     base::AbortSignalPtr signal);

  // Called once when the connection is lost (not on close()).
  void setOnClosed(std::function<void(base::Error)> onClosed) { onClosed_ = std::move(onClosed); }

  bool open() const { return initialized_ && !closed_; }
  const std::string& protocolVersion() const { return protocolVersion_; }
  const Json& serverCapabilities() const { return capabilities_; }

  // Fails every pending request and closes the transport. Idempotent.
  boost::asio::awaitable<void> close();

 private:
  struct Pending;

  void onMessage(Json message);
  void dispatch(Json message);
  void onTransportClosed(base::Error reason);
  void failPending(const base::Error& error);
  void reply(Json message);
  static boost::asio::awaitable<void> sendDetached(std::shared_ptr<McpSession> self, Json message);

  std::string serverName_;
  McpTransportPtr transport_;
  Logger log_;
  std::optional<boost::asio::any_io_executor> ex_;
  std::map<int64_t, std::shared_ptr<Pending>> pending_;
  int64_t nextId_ = 0;
  bool initialized_ = false;
  bool closed_ = false;
  std::string protocolVersion_;
  Json capabilities_ = Json::object();
  std::function<void(base::Error)> onClosed_;
  int inflight_ = 0;  // replies to the server being sent
  std::optional<boost::asio::steady_timer> drained_;
};

using McpSessionPtr = std::shared_ptr<McpSession>;

}  // namespace deep_agent::mcp
