#pragma once
// Fake remote MCP servers on 127.0.0.1, port 0, for the client's HTTP transports, answering from
// an McpFakeLogic script and recording every HTTP request and every MCP message received.
//
// Streamable mode (protocol revision 2025-03-26 and later): POST to /mcp. A request is answered
// as one JSON body or, with `sseReplies`, as an event stream (the script's own requests and
// notifications first, then the reply); notifications and replies get 202. The initialize
// reply carries Mcp-Session-Id, which every later request must send (400 otherwise); a POST
// without both media types in Accept gets 406. DELETE /mcp ends the session.
//
// Legacy mode (revision 2024-11-05): GET /sse opens the event stream, whose first event is
// `endpoint` with "/messages?sessionId=<id>"; POSTs there get 202 and their answers come on the
// stream as `message` events. A POST to /sse gets 405, as such servers answer the newer transport.
//
// Runs on its own thread.

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_fake_server.hpp"

namespace support {

class FakeMcpHttpServer {
 public:
  enum class Mode { Streamable, LegacySse };
  struct Options {
    Mode mode = Mode::Streamable;
    nlohmann::json script = nlohmann::json::object();
    bool sseReplies = false;              // streamable: answer requests as event streams
    std::string sessionId = "session-1";  // streamable: empty gives no session
    int refuseStatus = 0;                 // streamable: answer every POST with this status
  };

  explicit FakeMcpHttpServer(Options options);
  ~FakeMcpHttpServer();
  FakeMcpHttpServer(const FakeMcpHttpServer&) = delete;
  FakeMcpHttpServer& operator=(const FakeMcpHttpServer&) = delete;

  // The URL a client is configured with: ".../mcp" (streamable) or ".../sse" (legacy).
  std::string url() const;
  std::string baseUrl() const;  // "http://127.0.0.1:<port>"

  std::vector<HttpRequestRecord> requests() const;
  std::vector<nlohmann::json> received() const;
  // Event streams (legacy GET, streamed replies) the client has closed.
  size_t closedStreams() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace support
