#pragma once
// A fake core service for front-end tests: listens on 127.0.0.1 (port 0), reads newline-delimited
// requests and answers each from a script chosen by the request's "method". It records every line
// it receives (auth lines included) per connection and whether the client closed it.
// It runs on a thread of its own, so tests drive the client on their own io_context.
//
//   support::RpcFakeServer server;
//   server.on("agent.status", {{support::RpcFakeServer::result({{"connected", true}, {"tools_count", 1}})}});
//   RpcClient client(io.get_executor(), server.addr());
//
// A script is a list of replies; each request of that method takes the next one and the last one
// repeats. A reply is a list of actions run in order; an empty reply answers nothing (the request
// hangs). A request of a method without a script is answered with error -32601.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace boost::asio {
class io_context;
}

namespace support {

class RpcFakeServer {
 public:
  struct Action {
    enum class Kind { Write, Close, Sleep, RepeatUntilClosed } kind = Kind::Write;
    // For Write and RepeatUntilClosed: bytes to write; every "{id}" becomes the request's id as
    // JSON (null when it had none).
    std::string bytes;
    std::chrono::milliseconds delay{0};  // Sleep; the pause between RepeatUntilClosed writes
  };
  using Reply = std::vector<Action>;

  // Writes `text` and "\n".
  static Action line(std::string text);
  // Writes bytes as given (no line feed added): a reply cut short, several lines at once, ...
  static Action raw(std::string bytes);
  // {"jsonrpc":"2.0","id":<id>,"result":<value>}
  static Action result(const nlohmann::json& value);
  // {"jsonrpc":"2.0","id":<id>,"error":{"code":<code>,"message":<message>}}
  static Action error(int code, std::string message);
  // A stream event line {"jsonrpc":"2.0","id":<id>,"result":{"stream":true,"event":<event>}}.
  static Action event(const nlohmann::json& event);
  // The stream's final line {"jsonrpc":"2.0","id":<id>,"result":{"stream":false,"done":true}}.
  static Action stream_done();
  // Closes the connection (both directions).
  static Action close();
  static Action sleep(std::chrono::milliseconds delay);
  // Writes `text` and "\n" every `interval` until a write fails (the client went away).
  static Action repeat_until_closed(std::string text, std::chrono::milliseconds interval);

  RpcFakeServer();
  ~RpcFakeServer();
  RpcFakeServer(const RpcFakeServer&) = delete;
  RpcFakeServer& operator=(const RpcFakeServer&) = delete;

  uint16_t port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string addr() const;

  void on(std::string method, std::vector<Reply> replies);
  // From now on, a connection whose first line is not {"auth":"<token>"} is closed at once.
  void require_token(std::string token);
  // From now on, every connection is closed as soon as it is accepted.
  void close_on_accept(bool enabled);

  struct Connection {
    std::vector<std::string> lines;  // without their "\n"
    bool closed_by_client = false;
  };
  std::vector<Connection> connections() const;
  // Every received line, connection by connection.
  std::vector<std::string> lines() const;
  // Every received line that parses as a request (has "method"), connection by connection.
  std::vector<nlohmann::json> requests() const;

  // Waits until `pred` holds for the current connections, or the time runs out.
  bool wait_until(const std::function<bool(const std::vector<Connection>&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  struct Impl;  // public only so the server's coroutines can hold it

 private:
  std::shared_ptr<Impl> impl_;
  std::unique_ptr<boost::asio::io_context> io_;
  std::thread thread_;
  uint16_t port_ = 0;
};

}  // namespace support
