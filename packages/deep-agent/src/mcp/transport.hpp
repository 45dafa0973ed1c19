#pragma once
// One connection to an MCP server, whatever carries it: a child process's standard input and
// output, streamable HTTP, or the older HTTP event-stream transport. The session above it sends
// JSON-RPC messages and gets every message the server sends through one callback.
//
// Everything runs on the executor of the coroutine that calls start(); the callbacks are called
// there as well, never after close() has begun.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/abort_signal.hpp"
#include "base/result.hpp"
#include "deep_agent/mcp/protocol.hpp"

namespace deep_agent::mcp {

class McpTransport {
 public:
  using OnMessage = std::function<void(Json message)>;
  // The connection is gone (the process ended, the event stream broke). Called at most once.
  using OnClosed = std::function<void(base::Error reason)>;

  virtual ~McpTransport() = default;

  // Opens the connection: starts the process, or opens the event stream and waits for its
  // endpoint. Fails when that cannot be done by `deadline`.
  virtual boost::asio::awaitable<base::Status> start(OnMessage onMessage, OnClosed onClosed,
                                                     std::chrono::steady_clock::time_point deadline) = 0;

  // Sends one message. Answers arrive through OnMessage (over HTTP, possibly in the reply to this
  // very send). Firing `signal` gives up the send and any reply still streaming for it.
  virtual boost::asio::awaitable<base::Status> send(Json message, base::AbortSignalPtr signal) = 0;

  // The revision agreed in `initialize`; the HTTP transports send it with every later request.
  virtual void setProtocolVersion(std::string version) { (void)version; }

  // The status of a 4xx answer with which an HTTP server refused this transport, if it did.
  virtual std::optional<int> refusedStatus() const { return std::nullopt; }

  // Ends the connection and everything it started (a local server is stopped and reaped).
  // Idempotent; completes when done.
  virtual boost::asio::awaitable<void> close() = 0;
};

using McpTransportPtr = std::shared_ptr<McpTransport>;

}  // namespace deep_agent::mcp
