#pragma once
// HTTP/1.1 client for http:// and https:// URLs: one connection per request, or kept alive in a
// ConnectionPool and reused for the next request to the same scheme, host and port.
//
// TLS verifies the peer against the system CA store and the host name, and sends SNI. Every
// request has deadlines: `connect_timeout` covers name look-up, connect, TLS handshake, sending
// the request and receiving the response head; `idle_timeout` bounds each wait for body bytes;
// `total_timeout`, when set, bounds the whole exchange. Firing `signal` (or cancelling the
// awaiting coroutine through its Asio cancellation slot) closes the socket at once and the
// pending call fails with Errc::Cancelled. Redirects are followed only up to `max_redirects`.
//
// A status other than 2xx is not an error here: the caller reads it from the response. A failure
// with Errc::Unavailable means the server could not be reached (look-up, connect or TLS hand-shake
// failed): nothing of the request was sent, so even a non-idempotent request is known not to have
// happened. Any other failure may come after the server got the request.
// Error texts name the host and what failed, never a header or the request body, so keys stay
// out of them. All calls run on the awaiting coroutine's executor.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/abort_signal.hpp"
#include "base/result.hpp"

namespace http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, by case-insensitive name.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

// Idle keep-alive connections by scheme, host and port. `fetch` hands a connection back once it
// has read the whole response and the server did not ask to close it; a connection idle for longer
// than `max_idle`, or closed by the server meanwhile, is dropped instead of reused. A GET or HEAD
// that fails on a reused connection before any answer arrived is sent once more on a new one.
// Not thread-safe: one event loop, whose executor the connections belong to. Requires: that
// event loop outlives the pool.
class ConnectionPool {
 public:
  explicit ConnectionPool(std::chrono::milliseconds max_idle = std::chrono::seconds(30), size_t max_per_host = 4);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  size_t idle_count() const;
  // Connections opened through this pool so far.
  size_t opened_count() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds idle_timeout{120000};
  std::optional<std::chrono::milliseconds> total_timeout;
  int max_redirects = 0;  // 0: a 3xx reply is returned as it is
  base::AbortSignalPtr signal;
  // PEM certificates trusted besides the system store (a private CA; tests).
  std::string extra_ca_pem;
  // Reuse kept-alive connections (fetch only); the pool must outlive the call.
  std::shared_ptr<ConnectionPool> pool;
};

struct Response {
  int status = 0;
  std::string reason;  // the status line's reason phrase as the server sent it
  Headers headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

// An open response whose body is read piece by piece as it arrives. Dropping it closes the
// connection. Requires: one read at a time.
class BodyStream {
 public:
  struct Impl;
  explicit BodyStream(std::shared_ptr<Impl> impl);
  BodyStream(BodyStream&&) noexcept;
  BodyStream& operator=(BodyStream&&) noexcept;
  ~BodyStream();

  int status() const;
  const std::string& reason() const;
  const Headers& headers() const;
  std::optional<std::string> header(std::string_view name) const { return find_header(headers(), name); }

  // The next piece of the body (chunked or not, already decoded); the empty text once the
  // body has ended. A connection that closes before the announced end fails.
  boost::asio::awaitable<base::Result<std::string>> read();
  // The rest of the body; fails (InvalidInput) when it grows beyond `limit` bytes.
  boost::asio::awaitable<base::Result<std::string>> read_all(size_t limit = 64u << 20);
  // Closes the connection now; a pending read fails with Errc::Cancelled.
  void close();

 private:
  friend boost::asio::awaitable<base::Result<Response>> fetch(Request request, size_t max_body);
  std::shared_ptr<Impl> impl_;
};

// Sends the request and waits for the response head.
boost::asio::awaitable<base::Result<BodyStream>> open(Request request);
// Sends the request and reads the whole response.
boost::asio::awaitable<base::Result<Response>> fetch(Request request, size_t max_body = 64u << 20);

}  // namespace http
