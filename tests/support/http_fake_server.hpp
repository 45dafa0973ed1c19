#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1, port 0, for client tests. It runs on its own thread,
// answers each request with the next queued reply (else the handler, else 404), writes replies
// byte for byte as scripted (pauses between parts, chunked or fixed-length framing, a cut
// before the end, a stall) and records every request it received.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace support {

struct HttpRequestRecord {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
  // The first query parameter of that name, percent-decoded ("+" as a blank).
  std::optional<std::string> query(std::string_view name) const;
  // The body read as JSON (a discarded value when it is not JSON).
  nlohmann::json json() const;
};

struct HttpReply {
  struct Part {
    std::string data;
    std::chrono::milliseconds delay{0};  // pause before this part
  };
  enum class Framing { ContentLength, Chunked, CloseDelimited };

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<Part> parts;
  Framing framing = Framing::ContentLength;
  std::chrono::milliseconds head_delay{0};  // pause before the status line (a stall when long)
  bool cut = false;                         // close before the body's announced end (no final chunk, missing bytes)
  bool hang = false;                        // after the parts, keep the connection open until the client closes it
  bool drop = false;                        // close the connection after a complete reply without announcing it

  static HttpReply text(int status, std::string body, std::string content_type = "text/plain");
  static HttpReply json(int status, const nlohmann::json& body);
};

class FakeHttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequestRecord&)>;

  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>"

  // Called on the server's thread for requests when the queue is empty.
  void set_handler(Handler handler);
  void enqueue(HttpReply reply);

  std::vector<HttpRequestRecord> requests() const;
  size_t request_count() const;
  // Connections accepted so far.
  size_t connection_count() const;
  // Replies the client walked away from before they were complete (it closed the connection).
  size_t abandoned() const;
  // Waits until at least n replies were abandoned; false after the time-out.
  bool wait_abandoned(size_t n, std::chrono::milliseconds timeout) const;
  bool wait_requests(size_t n, std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace support
