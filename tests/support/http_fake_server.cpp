/*
 * Runs a small HTTP server on one background thread that plays back scripted replies, faults on
 * the wire included. The constructor binds the port and starts the thread; listen() accepts
 * connections and gives each its own session() coroutine, which reads a request, gets a reply from
 * State::next() and writes it part by part. Tests and the server thread meet in State, whose
 * queue, handler, log and counters are guarded by mu, with cv waking the waiting calls.
 */
#include "support/http_fake_server.hpp"

#include <algorithm>
#include <cctype>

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

namespace support {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {
// Errors come back as the first element of the result instead of being thrown, so each session
// step can test for a client that has gone.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 529:
      return "Overloaded";
    default:
      return "Status";
  }
}
}  // namespace

std::optional<std::string> HttpRequestRecord::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::optional<std::string> HttpRequestRecord::query(std::string_view name) const {
  auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  auto decode = [](std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out += ' ';
      } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(uint8_t(s[i + 1])) &&
                 std::isxdigit(uint8_t(s[i + 2]))) {
        out += char(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  std::string_view rest = std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    auto eq = pair.find('=');
    // The name is compared after decoding and the split comes before it, so an encoded & or =
    // stays inside its value.
    if (decode(pair.substr(0, eq)) != name) continue;
    // A name without = counts as present with an empty value, unlike a missing name.
    return eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

nlohmann::json HttpRequestRecord::json() const { return nlohmann::json::parse(body, nullptr, false); }

HttpReply HttpReply::text(int status, std::string body, std::string content_type) {
  HttpReply r;
  r.status = status;
  r.headers = {{"Content-Type", std::move(content_type)}};
  r.parts = {{std::move(body), {}}};
  return r;
}

HttpReply HttpReply::json(int status, const nlohmann::json& body) {
  return text(status, body.dump(), "application/json");
}

struct FakeHttpServer::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::deque<HttpReply> queue;
  Handler handler;
  std::vector<HttpRequestRecord> requests;
  size_t abandoned = 0;
  size_t connections = 0;

  // Logs the request before choosing the reply, so wait_requests() can return while the answer is
  // still to be sent. The queue wins over the handler. The handler is copied and called without
  // mu, so it may itself call enqueue() or requests(); it still occupies the one server thread, so
  // blocking in it holds up every connection.
  HttpReply next(const HttpRequestRecord& rec) {
    Handler h;
    {
      std::lock_guard lk(mu);
      requests.push_back(rec);
      cv.notify_all();
      if (!queue.empty()) {
        HttpReply r = std::move(queue.front());
        queue.pop_front();
        return r;
      }
      h = handler;
    }
    if (h) return h(rec);
    return HttpReply::text(404, "no reply scripted");
  }

  void mark_abandoned() {
    std::lock_guard lk(mu);
    ++abandoned;
    cv.notify_all();
  }
};

namespace {

// Suspends only this connection, not the thread. Nothing reads the socket meanwhile, so a client
// that leaves is not noticed during the pause.
asio::awaitable<void> pause(tcp::socket& s, std::chrono::milliseconds d) {
  if (d.count() <= 0) co_return;
  asio::steady_timer t(s.get_executor());
  t.expires_after(d);
  co_await t.async_wait(kTuple);
}

// Coroutines hold the state by plain pointer: the state owns the context that owns them.
// Serves requests on one connection until either side closes it.
asio::awaitable<void> session(FakeHttpServer::State* st, tcp::socket s) {
  // The head and the body go out as separate writes: without this, Nagle holds the body back for
  // the client's delayed ACK (some 40 ms) on every answer of a kept-alive connection.
  boost::system::error_code nodelay;
  s.set_option(tcp::no_delay(true), nodelay);
  // The buffer outlives each request because a read may take in bytes of the next one; the parser
  // serves a single message and is made anew.
  boost::beast::flat_buffer buf;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    // 64 << 20 is 67108864 bytes; a larger body makes the read fail, and the connection closes
    // without a log entry.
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
    bool keep_alive = req.keep_alive();

    HttpReply reply = st->next(rec);
    co_await pause(s, reply.head_delay);

    size_t total = 0;
    for (const auto& p : reply.parts) total += p.data.size();
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason(reply.status));
    for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    using F = HttpReply::Framing;
    // A cut reply announces 10 bytes more than it sends: a 5-byte body claims 15, so the client
    // sees the connection end too soon.
    if (reply.framing == F::ContentLength) head += fmt::format("Content-Length: {}\r\n", total + (reply.cut ? 10 : 0));
    if (reply.framing == F::Chunked) head += "Transfer-Encoding: chunked\r\n";
    // drop is not part of this, so the head does not tell the client that the connection will
    // close.
    bool close_after = reply.cut || reply.framing == F::CloseDelimited || !keep_alive;
    if (close_after) head += "Connection: close\r\n";
    head += "\r\n";
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(head), kTuple);
    (void)wn;
    if (wec) {
      st->mark_abandoned();
      co_return;
    }
    for (const auto& p : reply.parts) {
      co_await pause(s, p.delay);
      std::string out = reply.framing == F::Chunked && !p.data.empty()
                            ? fmt::format("{:x}\r\n{}\r\n", p.data.size(), p.data)
                            : p.data;
      auto [pec, pn] = co_await asio::async_write(s, asio::buffer(out), kTuple);
      (void)pn;
      if (pec) {
        st->mark_abandoned();
        co_return;
      }
    }
    // This comes before the final chunk, so a hanging chunked reply stays incomplete.
    if (reply.hang) {
      // Wait for the client to go away; what it sends meanwhile is ignored.
      char sink[512];
      for (;;) {
        auto [rec2, rn] = co_await s.async_read_some(asio::buffer(sink), kTuple);
        (void)rn;
        if (rec2) break;
      }
      st->mark_abandoned();
      co_return;
    }
    if (reply.framing == F::Chunked && !reply.cut) {
      auto [tec, tn] = co_await asio::async_write(s, asio::buffer(std::string("0\r\n\r\n")), kTuple);
      (void)tn;
      if (tec) co_return;
    }
    if (close_after || reply.drop) {
      boost::system::error_code ignore;
      s.shutdown(tcp::socket::shutdown_both, ignore);
      s.close(ignore);
      co_return;
    }
  }
}

// Sessions are detached, so a stalled reply does not hold up new connections. The pending accept
// also keeps io.run() from returning.
asio::awaitable<void> listen(FakeHttpServer::State* st) {
  for (;;) {
    auto [ec, sock] = co_await st->acceptor.async_accept(kTuple);
    if (ec) co_return;
    {
      std::lock_guard lk(st->mu);
      ++st->connections;
    }
    // A reply goes out in parts; without this each later part waits for the client's delayed
    // acknowledgement (40 ms), which no real server's answer costs.
    boost::system::error_code ignored;
    sock.set_option(asio::ip::tcp::no_delay(true), ignored);
    asio::co_spawn(st->io, session(st, std::move(sock)), asio::detached);
  }
}

}  // namespace

// The port is bound and listening before the thread starts, so port() and url() are valid and
// clients can connect as soon as the constructor returns. Port 0 lets the system pick a free one,
// which is read back from the acceptor.
FakeHttpServer::FakeHttpServer() : state_(std::make_unique<State>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(ep.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(ep);
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();
  asio::co_spawn(state_->io, listen(state_.get()), asio::detached);
  thread_ = std::thread([st = state_.get()] { st->io.run(); });
}

FakeHttpServer::~FakeHttpServer() {
  // stop() makes run() return without waiting for stalled sessions, and the join must come before
  // the state they use is freed.
  state_->io.stop();
  thread_.join();
  // Destroying the context destroys the suspended sessions, which closes their sockets.
  state_.reset();
}

std::string FakeHttpServer::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

void FakeHttpServer::set_handler(Handler handler) {
  std::lock_guard lk(state_->mu);
  state_->handler = std::move(handler);
}

void FakeHttpServer::enqueue(HttpReply reply) {
  std::lock_guard lk(state_->mu);
  state_->queue.push_back(std::move(reply));
}

std::vector<HttpRequestRecord> FakeHttpServer::requests() const {
  std::lock_guard lk(state_->mu);
  return state_->requests;
}

size_t FakeHttpServer::request_count() const {
  std::lock_guard lk(state_->mu);
  return state_->requests.size();
}

size_t FakeHttpServer::connection_count() const {
  std::lock_guard lk(state_->mu);
  return state_->connections;
}

size_t FakeHttpServer::abandoned() const {
  std::lock_guard lk(state_->mu);
  return state_->abandoned;
}

// n counts from the server's start, not from this call, so a total already reached returns true at
// once.
bool FakeHttpServer::wait_abandoned(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, timeout, [&] { return state_->abandoned >= n; });
}

bool FakeHttpServer::wait_requests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, timeout, [&] { return state_->requests.size() >= n; });
}

}  // namespace support
