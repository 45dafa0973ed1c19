#pragma once
// The core's TCP listener: newline-delimited JSON-RPC 2.0. Every `agent.chatStream` request goes
// to the streaming handler, every other line to the dispatcher; each connection has one writer
// draining a queue, so replies and stream events never interleave. When a token is set, the first
// line of a connection must be {"auth":"<token>"}: anything else, or nothing within authTimeout,
// closes it without a reply.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/server/agent_runtime.hpp"

namespace boost::asio {
class io_context;
}

namespace core {

class JsonRpcDispatcher;

inline constexpr size_t kMaxRequestLineBytes = 64u << 20;  // admits the largest history the front end sends
inline constexpr size_t kMaxAuthLineBytes = 4096;
inline constexpr size_t kMaxJsonNesting = 512;  // a chat history nests about five levels

struct TcpServerOptions {
  std::shared_ptr<JsonRpcDispatcher> server;
  std::string host = "127.0.0.1";  // empty means 127.0.0.1
  int port = 9100;
  AgentAccess streaming;
  std::optional<std::string> authToken;
  // With a token: how long a connection may take to send its token line. Without this any local
  // process could hold every descriptor with connections that never speak.
  std::chrono::milliseconds authTimeout = std::chrono::seconds(5);
  // Pause of the accept loop after a failure that an immediate retry would only repeat (out of
  // descriptors or memory): the pending connection stays queued, so retrying at once spins.
  std::chrono::milliseconds acceptBackoff = std::chrono::milliseconds(100);
  size_t maxLineBytes = kMaxRequestLineBytes;
  // Called (on the loop) after "TCP server error: ..." has been printed on standard error.
  std::function<void(const std::string& error)> onListenError;
};

class TcpServer {
 public:
  virtual ~TcpServer() = default;
  // The bound port (useful with port 0); 0 when listening failed.
  virtual uint16_t port() const = 0;
  // Stops accepting; open connections stay until their peers close them.
  virtual void close() = 0;
};

// Binds and listens at once; a failure is reported on the loop, after the caller's next lines.
std::shared_ptr<TcpServer> startTcpServer(boost::asio::io_context& io, TcpServerOptions options);

}  // namespace core
