/*
 * Serves scripted MCP answers over HTTP from one background thread that runs an io_context, with
 * one coroutine per connection. Each connection's loop reads a request, records it and routes it
 * by mode and path. In streamable mode the answer goes back on the same connection; in legacy mode
 * it is queued for the coroutine that holds the open event stream, which a timer wakes. The test's
 * thread reads only what the mutex guards, or what is fixed once the constructor returns.
 */
#include "support/mcp_http_fake_server.hpp"

#include <deque>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "support/mcp_fake_logic.hpp"

namespace support {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using nlohmann::json;

namespace {
// Makes each awaited operation return its error code as a value, so a client that drops the
// connection ends a loop instead of throwing out of a coroutine.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kLegacySession = "legacy-7";

// The blank line ends the event. One data line is enough because dump() without an indent puts the
// JSON on a single line.
std::string sseEvent(const std::string& event, const std::string& data) {
  return fmt::format("event: {}\ndata: {}\n\n", event, data);
}
// The size is in hexadecimal: 26 bytes of data are announced as "1a". Empty data would produce the
// chunk that ends the body.
std::string chunk(const std::string& data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }
}  // namespace

// Everything the coroutines share. The constructor builds logic from options.script, so options
// must stay declared before logic; likewise io before acceptor. The mutex covers requests,
// received and closedStreams, which the test's thread reads; the legacy queue and its timer need
// no lock, as only the server's thread touches them.
struct FakeMcpHttpServer::State {
  explicit State(Options o) : options(std::move(o)), logic(options.script) {}

  Options options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  McpFakeLogic logic;  // used on the server's thread only

  mutable std::mutex mu;
  std::vector<HttpRequestRecord> requests;
  std::vector<json> received;
  size_t closedStreams = 0;

  // The legacy event stream: events waiting to be written, and the wake of its writer.
  std::deque<std::string> legacyOut;
  std::shared_ptr<asio::steady_timer> legacyWake;

  std::vector<json> handle(const json& message) {
    auto out = logic.handle(message);
    std::lock_guard lk(mu);
    received.push_back(message);
    return out;
  }
  // Cancelling the timer ends the stream writer's wait. With no stream open the events stay
  // queued, and the next stream sends them before it first waits.
  void pushLegacy(const std::vector<json>& messages) {
    for (const auto& m : messages) legacyOut.push_back(sseEvent("message", m.dump()));
    if (legacyWake) legacyWake->cancel();
  }
  void streamClosed() {
    std::lock_guard lk(mu);
    ++closedStreams;
  }
};

namespace {

using State = FakeMcpHttpServer::State;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Texts handed to a coroutine are named values: GCC 12 mishandles temporaries in a co_await.
asio::awaitable<bool> writeAll(tcp::socket& s, std::string data) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(data), kTuple);
  (void)n;
  co_return !ec;
}

// Content-Length is written even for an empty body, because the connection stays open and the
// client needs to know where the reply ends.
std::string replyText(int status, const std::string& body, const HeaderList& headers = {}) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, status < 300 ? "OK" : "Error");
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  head += fmt::format("Content-Length: {}\r\n\r\n", body.size());
  return head + body;
}

asio::awaitable<bool> writeReply(tcp::socket& s, int status, const char* body, const char* allow = nullptr) {
  HeaderList headers;
  if (allow) headers.emplace_back("Allow", allow);
  std::string text = replyText(status, body, headers);
  co_return co_await writeAll(s, std::move(text));
}

// Writes the head of a chunked event stream.
std::string streamHead(const HeaderList& extra) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n";
  for (const auto& [k, v] : extra) head += k + ": " + v + "\r\n";
  head += "Transfer-Encoding: chunked\r\n\r\n";
  return head;
}

// Waits until the client closes the connection.
asio::awaitable<void> waitForClose(tcp::socket& s) {
  char sink[512];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(sink), kTuple);
    (void)n;
    if (ec) co_return;
  }
}

// Held by shared pointer because the stream's writer and watchClose both use the socket, and
// either may finish first.
struct LegacyConnection {
  explicit LegacyConnection(tcp::socket sock) : s(std::move(sock)) {}
  tcp::socket s;
  bool gone = false;
};

// Notices the client going away: a read on the stream's connection fails.
asio::awaitable<void> watchClose(std::shared_ptr<LegacyConnection> c, std::shared_ptr<asio::steady_timer> wake) {
  co_await waitForClose(c->s);
  c->gone = true;
  wake->cancel();
}

asio::awaitable<void> legacyStream(State* st, std::shared_ptr<LegacyConnection> c) {
  std::string head = streamHead({});
  if (!co_await writeAll(c->s, std::move(head))) co_return;
  std::string endpoint = chunk(sseEvent("endpoint", std::string("/messages?sessionId=") + kLegacySession));
  if (!co_await writeAll(c->s, std::move(endpoint))) co_return;
  auto wake = std::make_shared<asio::steady_timer>(st->io, asio::steady_timer::time_point::max());
  st->legacyWake = wake;
  asio::co_spawn(st->io, watchClose(c, wake), asio::detached);
  while (!c->gone) {
    // The queue is checked again after each write, since events may arrive while the write is
    // suspended and their cancel then finds no wait to end. Between the last check and the wait
    // nothing suspends, so no wake is lost on this single thread.
    while (!c->gone && !st->legacyOut.empty()) {
      std::string ev = std::move(st->legacyOut.front());
      st->legacyOut.pop_front();
      std::string text = chunk(ev);
      if (!co_await writeAll(c->s, std::move(text))) c->gone = true;
    }
    if (c->gone) break;
    // The timer never expires by itself: only pushLegacy or watchClose ends the wait, by
    // cancelling it.
    wake->expires_at(asio::steady_timer::time_point::max());
    co_await wake->async_wait(kTuple);
  }
  boost::system::error_code ignore;
  c->s.close(ignore);
  // A later GET may have installed its own timer, which must stay in place.
  if (st->legacyWake == wake) st->legacyWake.reset();
  st->streamClosed();
}

bool acceptsBoth(const HttpRequestRecord& rec) {
  auto a = rec.header("accept").value_or("");
  return a.find("application/json") != std::string::npos && a.find("text/event-stream") != std::string::npos;
}

// One streamable-HTTP POST. Returns false when the connection must close.
asio::awaitable<bool> streamablePost(State* st, tcp::socket& s, const HttpRequestRecord& rec) {
  const auto& o = st->options;
  // Requests turned away here or by the checks below never reach the logic, so they appear in
  // requests() but not in received().
  if (o.refuseStatus) co_return co_await writeReply(s, o.refuseStatus, "refused");
  if (!acceptsBoth(rec)) co_return co_await writeReply(s, 406, "Not Acceptable");
  json message = json::parse(rec.body, nullptr, false);
  if (message.is_discarded()) co_return co_await writeReply(s, 400, "Parse error");
  bool isInitialize = message.is_object() && message.value("method", "") == "initialize";
  if (!isInitialize && !o.sessionId.empty() && rec.header("mcp-session-id").value_or("") != o.sessionId)
    co_return co_await writeReply(s, 400, "Bad Request: missing or unknown session");

  auto out = st->handle(message);
  bool isRequest = message.is_object() && message.contains("method") && message.contains("id");
  if (!isRequest) co_return co_await writeReply(s, 202, "");

  HeaderList headers;
  if (isInitialize && !o.sessionId.empty()) headers.emplace_back("Mcp-Session-Id", o.sessionId);
  if (out.empty()) {
    // A stalled method: the answer never comes; the client has to give up.
    std::string head = streamHead(headers);
    // Without sseReplies not even a head is sent, so the client sees no response at all.
    if (o.sseReplies) co_await writeAll(s, std::move(head));
    co_await waitForClose(s);
    st->streamClosed();
    co_return false;
  }
  if (!o.sseReplies) {
    headers.emplace_back("Content-Type", "application/json");
    // A single JSON body has room for one message, so only the reply, the last element, is sent;
    // scripted requests and notifications are left out.
    std::string text = replyText(200, out.back().dump(), headers);
    co_return co_await writeAll(s, std::move(text));
  }
  std::string stream = streamHead(headers);
  for (const auto& m : out) stream += chunk(sseEvent("message", m.dump()));
  // The zero-length chunk ends the body while leaving the connection open for the next request.
  stream += "0\r\n\r\n";
  co_return co_await writeAll(s, std::move(stream));
}

asio::awaitable<void> session(State* st, tcp::socket s) {
  // Lives outside the loop because a read may take in bytes of the next request, which the next
  // parser must still get.
  boost::beast::flat_buffer buf;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    // 64 MiB; a larger body makes the read fail, which closes the connection without a reply.
    parser.body_limit(64u << 20);
    auto [ec, n] = co_await bhttp::async_read(s, buf, parser, kTuple);
    (void)n;
    if (ec) co_return;
    auto& req = parser.get();
    HttpRequestRecord rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    rec.path = rec.target.substr(0, rec.target.find('?'));
    for (const auto& f : req) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    rec.body = req.body();
    {
      std::lock_guard lk(st->mu);
      st->requests.push_back(rec);
    }

    bool keep = true;
    if (st->options.mode == FakeMcpHttpServer::Mode::Streamable) {
      if (rec.path != "/mcp") {
        keep = co_await writeReply(s, 404, "Not Found");
      } else if (rec.method == "POST") {
        keep = co_await streamablePost(st, s, rec);
      } else if (rec.method == "DELETE") {
        keep = co_await writeReply(s, 200, "");
      } else {
        keep = co_await writeReply(s, 405, "Method Not Allowed", "POST, DELETE");
      }
    } else {
      if (rec.path == "/sse" && rec.method == "GET") {
        // The socket moves into the stream's object, so this loop cannot go on and returns when
        // the stream ends.
        auto connection = std::make_shared<LegacyConnection>(std::move(s));
        co_await legacyStream(st, std::move(connection));
        co_return;
      }
      if (rec.path == "/messages" && rec.method == "POST") {
        if (rec.target.find(std::string("sessionId=") + kLegacySession) == std::string::npos) {
          keep = co_await writeReply(s, 404, "Could not find session");
        } else {
          json message = json::parse(rec.body, nullptr, false);
          auto out = st->handle(message);
          // Queued before the 202 is written, so the client may see the answer on the stream
          // first.
          st->pushLegacy(out);
          keep = co_await writeReply(s, 202, "Accepted");
        }
      } else if (rec.path == "/sse") {
        keep = co_await writeReply(s, 405, "Method Not Allowed", "GET");
      } else {
        keep = co_await writeReply(s, 404, "Not Found");
      }
    }
    if (!keep) co_return;
  }
}

asio::awaitable<void> listen(State* st) {
  for (;;) {
    auto [ec, sock] = co_await st->acceptor.async_accept(kTuple);
    if (ec) co_return;
    // Each connection gets its own coroutine, so an open event stream or a stalled reply does not
    // hold up other connections.
    asio::co_spawn(st->io, session(st, std::move(sock)), asio::detached);
  }
}

}  // namespace

// Port 0 lets the system choose a free port, read back after the bind. The socket already listens
// before the thread starts, so clients can connect as soon as the constructor returns. The accept
// loop is spawned before run(), which would return at once if it had no work.
FakeMcpHttpServer::FakeMcpHttpServer(Options options) : state_(std::make_unique<State>(std::move(options))) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(ep.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(ep);
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();
  asio::co_spawn(state_->io, listen(state_.get()), asio::detached);
  thread_ = std::thread([st = state_.get()] { st->io.run(); });
}

// The order matters: stop() makes run() return, join() waits until no coroutine is running, and
// only then is the state they point to destroyed.
FakeMcpHttpServer::~FakeMcpHttpServer() {
  state_->io.stop();
  thread_.join();
  state_.reset();
}

std::string FakeMcpHttpServer::baseUrl() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::string FakeMcpHttpServer::url() const {
  return baseUrl() + (state_->options.mode == Mode::Streamable ? "/mcp" : "/sse");
}

std::vector<HttpRequestRecord> FakeMcpHttpServer::requests() const {
  std::lock_guard lk(state_->mu);
  return state_->requests;
}

std::vector<json> FakeMcpHttpServer::received() const {
  std::lock_guard lk(state_->mu);
  return state_->received;
}

// The count rises when the server's read notices the close, which can be a little after the client
// closed, so a test may have to wait for it.
size_t FakeMcpHttpServer::closedStreams() const {
  std::lock_guard lk(state_->mu);
  return state_->closedStreams;
}

}  // namespace support
