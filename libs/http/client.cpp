/*
 * Sends an HTTP/1.1 request and hands back its response, over a new connection or an idle one from
 * a pool. open() runs one round per redirect hop: it makes a new BodyStream::Impl, takes an idle
 * connection or calls establish(), and send_and_read_head() then writes the request and parses the
 * head. The Impl holds the socket, read buffer, parser and deadlines, and read() continues the
 * body from that same buffer and parser. fetch() reads the body to its end and then offers the
 * connection to the pool. An abort sets a flag and closes the socket, which ends the pending
 * operation.
 */
#include "http/client.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <variant>

#include <sys/socket.h>
#include <cerrno>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "http/url.hpp"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using base::Errc;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The lambda takes unsigned char because std::tolower is undefined for a negative char.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// The system store is loaded once: reading it costs milliseconds per request otherwise.
asio::ssl::context& shared_tls_context() {
  static asio::ssl::context ctx = [] {
    asio::ssl::context c(asio::ssl::context::tls_client);
    c.set_default_verify_paths();
    c.set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return ctx;
}

// A context of its own keeps the extra authority out of the shared context, where it would count
// for other requests too.
std::shared_ptr<asio::ssl::context> private_tls_context(const std::string& pem) {
  auto c = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  c->set_default_verify_paths();
  c->set_verify_mode(asio::ssl::verify_peer);
  boost::system::error_code ec;
  c->add_certificate_authority(asio::buffer(pem), ec);
  return c;
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

constexpr size_t kReadBufferBytes = 64 * 1024;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using AnyStream = std::variant<std::monostate, PlainStream, TlsStream>;

struct ConnectionPool::Impl {
  struct Idle {
    std::string key;
    asio::any_io_executor executor;
    std::unique_ptr<AnyStream> stream;        // held by pointer: a TLS stream moves but cannot be assigned
    std::shared_ptr<asio::ssl::context> tls;  // a private context the stream refers to
    Clock::time_point since;
  };
  std::chrono::milliseconds max_idle;
  size_t max_per_host;
  // Ordered by age: give_back() appends, so the last entry is the newest and the first one with a
  // given key is that key's oldest.
  std::vector<Idle> idle;
  size_t opened = 0;

  static std::string key_of(const Url& url, const std::string& extra_ca) {
    return fmt::format("{}://{}:{}|{}", url.tls ? "https" : "http", url.host, url.port, extra_ca);
  }
};

namespace {

tcp::socket& socket_of(AnyStream& s) {
  if (auto* t = std::get_if<TlsStream>(&s)) return beast::get_lowest_layer(*t).socket();
  return std::get<PlainStream>(s).socket();
}

// A kept connection is usable when the server has neither closed it nor sent anything since: a
// peek that would block means both.
bool still_open(AnyStream& s) {
  auto& sock = socket_of(s);
  if (!sock.is_open()) return false;
  char c;
  // MSG_PEEK leaves a waiting byte in the socket and MSG_DONTWAIT keeps the call from blocking the
  // event loop. A result of 0 means the peer has closed, 1 means unexpected data; both give false.
  ssize_t n = ::recv(sock.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

ConnectionPool::ConnectionPool(std::chrono::milliseconds max_idle, size_t max_per_host)
    : impl_(std::make_unique<Impl>()) {
  impl_->max_idle = max_idle;
  impl_->max_per_host = max_per_host;
}
ConnectionPool::~ConnectionPool() = default;
size_t ConnectionPool::idle_count() const { return impl_->idle.size(); }
size_t ConnectionPool::opened_count() const { return impl_->opened; }

struct BodyStream::Impl {
  explicit Impl(asio::any_io_executor ex) : executor(ex) {}

  asio::any_io_executor executor;
  std::shared_ptr<asio::ssl::context> own_tls;
  AnyStream stream;
  std::optional<tcp::resolver> resolver;
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::buffer_body> parser;
  std::array<char, 16384> chunk{};
  std::string host;
  Clock::duration idle{};
  std::optional<Clock::time_point> total_deadline;
  // A fixed point in time, not a span per step: with a limit of 30 s, a look-up that takes 10 s
  // leaves 20 s for everything up to the response head.
  Clock::time_point head_deadline{};
  bool reused = false;  // the connection came from a pool
  std::string pool_key;
  int status = 0;
  std::string reason;
  Headers headers;
  bool aborted = false;
  bool done = false;

  beast::tcp_stream& lowest() {
    if (auto* t = std::get_if<TlsStream>(&stream)) return beast::get_lowest_layer(*t);
    return std::get<PlainStream>(stream);
  }
  // Index 0 is std::monostate: no stream put in yet, or already moved out by give_back(). lowest()
  // would throw in that state.
  bool has_socket() const { return stream.index() != 0; }

  void shut() {
    if (resolver) resolver->cancel();
    if (has_socket()) lowest().close();
  }

  // The deadline of the next operation: `op` from now, but never beyond the whole exchange's.
  void arm(Clock::time_point op) {
    if (total_deadline && *total_deadline < op) op = *total_deadline;
    lowest().expires_at(op);
  }

  // `unsent`: the failure came before any byte of the request was written.
  base::Error error(std::string what, const boost::system::error_code& ec, bool unsent = false) {
    // Cancellation and time-out come first, so they keep their own codes even when `unsent` is
    // true. After that a refused connect gives Unavailable, while a reset once sending has begun
    // gives ConnectionReset.
    if (aborted || ec == asio::error::operation_aborted) return base::Error("request cancelled", Errc::Cancelled);
    if (ec == beast::error::timeout) return base::Error(fmt::format("{} {}: timed out", what, host), Errc::TimedOut);
    Errc code = unsent ? Errc::Unavailable : Errc::Io;
    if (!unsent) {
      if (ec == asio::error::connection_reset) code = Errc::ConnectionReset;
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || ec == bhttp::error::partial_message ||
          ec == bhttp::error::end_of_stream)
        code = Errc::ConnectionClosed;
      if (ec == asio::error::broken_pipe) code = Errc::BrokenPipe;
    }
    std::string detail = ec.message();
    if (ec == bhttp::error::partial_message) detail = "connection closed before the response was complete";
    if (ec.category() == asio::error::get_ssl_category()) {
      // The SSL error text only says that verification failed; the result kept in the SSL object
      // tells why, for example an expired certificate.
      long verify = 0;
      if (auto* t = std::get_if<TlsStream>(&stream)) verify = SSL_get_verify_result(t->native_handle());
      if (verify != X509_V_OK)
        detail = std::string("certificate not trusted: ") + X509_verify_cert_error_string(verify);
    }
    return base::Error(fmt::format("{} {}: {}", what, host, detail), code);
  }
};

namespace {

template <class S>
asio::awaitable<boost::system::error_code> read_piece(S& s, BodyStream::Impl& im, size_t& got) {
  auto& body = im.parser.get().body();
  body.data = im.chunk.data();
  body.size = im.chunk.size();
  auto [ec, n] = co_await bhttp::async_read_some(s, im.buffer, im.parser, kTuple);
  (void)n;
  if (ec == bhttp::error::need_buffer) ec = {};
  // The parser lowers body.size as it fills the chunk, so the difference is the byte count: 16384
  // minus 16000 still free gives 384.
  got = im.chunk.size() - im.parser.get().body().size;
  co_return ec;
}

// Parses body bytes that already sit in the read buffer into the chunk, without touching the
// socket: a burst of small chunks (one SSE event each, as providers stream) comes out as one
// piece instead of one asynchronous read per chunk.
boost::system::error_code take_buffered(BodyStream::Impl& im, size_t& got) {
  auto& body = im.parser.get().body();
  body.data = im.chunk.data();
  body.size = im.chunk.size();
  boost::system::error_code ec;
  while (im.buffer.size() > 0 && !im.parser.is_done() && body.size > 0) {
    size_t used = im.parser.put(im.buffer.data(), ec);
    im.buffer.consume(used);
    // Neither code is a failure: the buffered bytes end in the middle of something, or the chunk
    // is full.
    if (ec == bhttp::error::need_more || ec == bhttp::error::need_buffer) {
      ec = {};
      break;
    }
    if (ec || used == 0) break;
  }
  got = im.chunk.size() - body.size;
  return ec;
}

// Look-up, connect and TLS hand-shake of a new connection.
asio::awaitable<base::Status> establish(std::shared_ptr<BodyStream::Impl> im, Url url, Request req) {
  auto ex = im->executor;
  Clock::time_point head_deadline = im->head_deadline;

  // Name look-up has no socket to time out on, so it races a timer.
  im->resolver.emplace(ex);
  asio::steady_timer timer(ex);
  timer.expires_at(head_deadline);
  boost::system::error_code rec;
  tcp::resolver::results_type endpoints;
  bool timed_out = false;
  {
    using namespace asio::experimental::awaitable_operators;
    // Both lambdas take what they need as parameters, which live in the coroutine frame; captures
    // would live in the lambda object instead.
    auto lookup = [](tcp::resolver& r, std::string host, std::string port, boost::system::error_code& out_ec,
                     tcp::resolver::results_type& out) -> asio::awaitable<void> {
      auto [ec, res] = co_await r.async_resolve(host, port, kTuple);
      out_ec = ec;
      out = std::move(res);
    };
    auto wait = [](asio::steady_timer& t, bool& flag) -> asio::awaitable<void> {
      auto [ec] = co_await t.async_wait(kTuple);
      if (!ec) flag = true;
    };
    // operator|| cancels the slower side. When the look-up wins, the timer's wait ends with an
    // error and timed_out stays false.
    co_await (lookup(*im->resolver, url.host, url.port, rec, endpoints) || wait(timer, timed_out));
  }
  im->resolver.reset();
  // The order counts: an abort or an expired timer can disturb the look-up as well, so rec is read
  // last, when it can only stand for a failure of the resolver itself.
  if (im->aborted) co_return base::fail("request cancelled", Errc::Cancelled);
  if (timed_out) co_return base::fail(fmt::format("resolve {}: timed out", url.host), Errc::TimedOut);
  if (rec) co_return base::fail(fmt::format("resolve {}: {}", url.host, rec.message()), Errc::Unavailable);

  if (url.tls) {
    asio::ssl::context* ctx = &shared_tls_context();
    if (!req.extra_ca_pem.empty()) {
      im->own_tls = private_tls_context(req.extra_ca_pem);
      ctx = im->own_tls.get();
    }
    im->stream.emplace<TlsStream>(ex, *ctx);
  } else {
    im->stream.emplace<PlainStream>(ex);
  }
  if (im->aborted) co_return base::fail("request cancelled", Errc::Cancelled);

  im->arm(head_deadline);
  auto [cec, ep] = co_await im->lowest().async_connect(endpoints, kTuple);
  (void)ep;
  if (cec) co_return im->error("connect to", cec, true);
  if (auto* t = std::get_if<TlsStream>(&im->stream)) {
    // Server name indication carries host names, not IP addresses, so a literal address is left
    // out. It has to be set before the handshake, whose first message contains it.
    if (!is_ip_literal(url.host) && !SSL_set_tlsext_host_name(t->native_handle(), url.host.c_str()))
      co_return base::fail(fmt::format("TLS set-up for {} failed", url.host), Errc::Unavailable);
    // The chain check alone would accept a valid certificate issued for another host; this
    // callback also compares the name.
    t->set_verify_callback(asio::ssl::host_name_verification(url.host));
    im->arm(head_deadline);
    auto [hec] = co_await t->async_handshake(asio::ssl::stream_base::client, kTuple);
    if (hec) co_return im->error("TLS handshake with", hec, true);
  }
  co_return base::Status();
}

// Sends the request on the connection in place and reads the response head.
asio::awaitable<base::Status> send_and_read_head(std::shared_ptr<BodyStream::Impl> im, Url url, Request req) {
  Clock::time_point head_deadline = im->head_deadline;

  bhttp::verb verb = bhttp::string_to_verb(req.method);
  if (verb == bhttp::verb::unknown) co_return base::fail("unknown HTTP method", Errc::InvalidParams);
  // A reply to HEAD announces a body it does not send.
  if (verb == bhttp::verb::head) im->parser.skip(true);
  bhttp::request<bhttp::string_body> msg{verb, url.target, 11};
  msg.set(bhttp::field::host, url.authority());
  msg.set(bhttp::field::user_agent, "tavik");
  // set() replaces a field of the same name, so a request header overrides the Host or User-Agent
  // above, and of two headers with one name the last counts.
  for (const auto& [k, v] : req.headers) msg.set(k, v);
  // prepare_payload() derives Content-Length from the body. POST and PUT go through it even with
  // an empty body, which is then announced as length 0.
  if (!req.body.empty() || verb == bhttp::verb::post || verb == bhttp::verb::put) {
    msg.body() = req.body;
    msg.prepare_payload();
  }

  if (auto* t = std::get_if<TlsStream>(&im->stream)) {
    im->arm(head_deadline);
    auto [wec, wn] = co_await bhttp::async_write(*t, msg, kTuple);
    (void)wn;
    if (wec) co_return im->error("send request to", wec);
    im->arm(head_deadline);
    // This read may bring in body bytes behind the head; they stay in im->buffer, where
    // take_buffered() picks them up.
    auto [rec2, rn] = co_await bhttp::async_read_header(*t, im->buffer, im->parser, kTuple);
    (void)rn;
    if (rec2) co_return im->error("read response from", rec2);
  } else {
    auto& s = std::get<PlainStream>(im->stream);
    im->arm(head_deadline);
    auto [wec, wn] = co_await bhttp::async_write(s, msg, kTuple);
    (void)wn;
    if (wec) co_return im->error("send request to", wec);
    im->arm(head_deadline);
    auto [rec2, rn] = co_await bhttp::async_read_header(s, im->buffer, im->parser, kTuple);
    (void)rn;
    if (rec2) co_return im->error("read response from", rec2);
  }
  auto& head = im->parser.get();
  im->status = static_cast<int>(head.result_int());
  im->reason = std::string(head.reason());
  for (const auto& f : head) im->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  // Already true for a reply without a body, such as a 204 or the answer to HEAD; read() then ends
  // without touching the socket.
  im->done = im->parser.is_done();
  co_return base::Status();
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool same_origin(const Url& a, const Url& b) { return a.tls == b.tls && a.host == b.host && a.port == b.port; }

// Credentials go only to the origin they were meant for.
void drop_credentials(Headers& headers) {
  std::erase_if(headers, [](const auto& h) {
    return iequals(h.first, "authorization") || iequals(h.first, "x-api-key") || iequals(h.first, "cookie") ||
           iequals(h.first, "proxy-authorization");
  });
}

}  // namespace

BodyStream::BodyStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
BodyStream::BodyStream(BodyStream&&) noexcept = default;
BodyStream& BodyStream::operator=(BodyStream&&) noexcept = default;
BodyStream::~BodyStream() {
  if (impl_) impl_->shut();
}

int BodyStream::status() const { return impl_->status; }
const std::string& BodyStream::reason() const { return impl_->reason; }
const Headers& BodyStream::headers() const { return impl_->headers; }

void BodyStream::close() {
  // Set before the socket closes, so that error() reports Cancelled whatever code the pending read
  // wakes up with.
  impl_->aborted = true;
  impl_->shut();
}

asio::awaitable<base::Result<std::string>> BodyStream::read() {
  // This copy keeps the Impl alive across a suspension even if the BodyStream is moved or
  // destroyed meanwhile.
  auto im = impl_;
  // A round can yield no bytes although the body goes on, for example when only a chunk-size line
  // has arrived. Returning an empty text then would tell the caller that the body had ended.
  while (!im->done) {
    if (im->aborted) co_return base::fail("request cancelled", Errc::Cancelled);
    size_t got = 0;
    boost::system::error_code ec = take_buffered(*im, got);
    if (!ec && got == 0 && !im->parser.is_done()) {
      // Nothing received is left to hand out: wait for the socket, under a fresh idle time-out.
      im->arm(Clock::now() + im->idle);
      if (auto* t = std::get_if<TlsStream>(&im->stream))
        ec = co_await read_piece(*t, *im, got);
      else
        ec = co_await read_piece(std::get<PlainStream>(im->stream), *im, got);
    }
    if (ec) {
      im->done = true;
      auto err = im->error("read response from", ec);
      im->shut();
      co_return err;
    }
    if (im->parser.is_done()) im->done = true;
    if (got > 0) co_return std::string(im->chunk.data(), got);
  }
  co_return std::string();
}

asio::awaitable<base::Result<std::string>> BodyStream::read_all(size_t limit) {
  std::string all;
  for (;;) {
    auto piece = co_await read();
    if (!piece.ok()) co_return base::fail(std::move(piece).error());
    if (piece->empty()) co_return all;
    // Tested before appending, so the text never outgrows the limit: with 8 bytes held and a limit
    // of 10, a piece of 4 fails.
    if (all.size() + piece->size() > limit)
      co_return base::fail(fmt::format("response from {} is larger than {} bytes", impl_->host, limit),
                           Errc::InvalidInput);
    all += *piece;
  }
}

namespace {

std::shared_ptr<BodyStream::Impl> new_impl(asio::any_io_executor ex, const Request& req, const Url& url,
                                           std::optional<Clock::time_point> total) {
  auto im = std::make_shared<BodyStream::Impl>(ex);
  im->host = url.host;
  im->idle = req.idle_timeout;
  im->total_deadline = total;
  im->head_deadline = Clock::now() + req.connect_timeout;
  if (total && *total < im->head_deadline) im->head_deadline = *total;
  im->parser.body_limit(boost::none);
  im->parser.header_limit(64 * 1024);
  // Beast reads at most the buffer's free capacity (at least 512 bytes) per system call: room
  // for a burst of streamed events makes it one read instead of one per half kilobyte.
  im->buffer.reserve(kReadBufferBytes);
  if (req.signal) {
    // A weak pointer, so that a signal which outlives the exchange does not keep the Impl and its
    // socket alive.
    std::weak_ptr<BodyStream::Impl> weak = im;
    req.signal->on_abort([weak] {
      if (auto i = weak.lock()) {
        i->aborted = true;
        i->shut();
      }
    });
  }
  return im;
}

// Moves the newest usable idle connection for `key` into `im`; drops the expired and closed ones.
bool take_idle(ConnectionPool::Impl& pool, const std::string& key, BodyStream::Impl& im) {
  auto now = Clock::now();
  std::erase_if(pool.idle,
                [&](ConnectionPool::Impl::Idle& c) { return now - c.since > pool.max_idle || !still_open(*c.stream); });
  for (auto it = pool.idle.rbegin(); it != pool.idle.rend(); ++it) {
    if (it->key != key || it->executor != im.executor) continue;
    if (auto* t = std::get_if<TlsStream>(it->stream.get()))
      im.stream.emplace<TlsStream>(std::move(*t));
    else
      im.stream.emplace<PlainStream>(std::move(std::get<PlainStream>(*it->stream)));
    im.own_tls = std::move(it->tls);
    im.reused = true;
    // base() of a reverse iterator points one past its element, so the base() of the next one is
    // the forward iterator to the element itself.
    pool.idle.erase(std::next(it).base());
    return true;
  }
  return false;
}

void give_back(ConnectionPool::Impl& pool, BodyStream::Impl& im, const std::string& key) {
  // Reuse needs a connection that stands exactly between two answers: the body read to its end,
  // nothing left over in the buffer and keep-alive agreed.
  if (im.aborted || !im.done || !im.has_socket() || !im.parser.keep_alive() || im.buffer.size() != 0) return;
  pool.idle.push_back({key, im.executor, std::make_unique<AnyStream>(std::move(im.stream)), im.own_tls, Clock::now()});
  // With no stream left in `im`, the BodyStream's destructor finds nothing to close and the pooled
  // connection stays open.
  im.stream.emplace<std::monostate>();
  size_t same = 0;
  for (const auto& c : pool.idle) same += c.key == key;
  if (same > pool.max_per_host) {
    // With max_per_host at 4, a fifth connection makes `same` 5, and the first match, the oldest,
    // is dropped.
    auto oldest = std::find_if(pool.idle.begin(), pool.idle.end(), [&](const auto& c) { return c.key == key; });
    pool.idle.erase(oldest);
  }
}

// A request on a reused connection that fails before its answer began may have met a connection
// the server was closing just then; only a request that is safe to repeat is sent again.
bool retry_on_new_connection(const base::Status& st, const std::string& method) {
  if (st.ok() || (method != "GET" && method != "HEAD")) return false;
  auto code = st.error().code();
  // A cancelled request must not start again, and one that timed out has used up its wait.
  return code != Errc::Cancelled && code != Errc::TimedOut;
}

}  // namespace

asio::awaitable<base::Result<BodyStream>> open(Request req) {
  auto ex = co_await asio::this_coro::executor;
  auto parsed = parse_url(req.url);
  if (!parsed.ok()) co_return base::fail(std::move(parsed).error());
  Url url = std::move(parsed).value();
  std::optional<Clock::time_point> total;
  // Fixed once ahead of the loop, so redirects and the retry share it; each new_impl() starts a
  // new head deadline, cut to this one.
  if (req.total_timeout) total = Clock::now() + *req.total_timeout;

  for (int hop = 0;; ++hop) {
    auto im = new_impl(ex, req, url, total);
    if (im->aborted) co_return base::fail("request cancelled", Errc::Cancelled);
    std::string key = ConnectionPool::Impl::key_of(url, req.extra_ca_pem);
    base::Status st;
    bool fresh = true;
    if (req.pool && take_idle(req.pool->impl(), key, *im)) {
      st = co_await send_and_read_head(im, url, req);
      fresh = retry_on_new_connection(st, req.method);
      if (fresh) {
        im->shut();
        // The old parser and buffer may hold part of the failed answer, and its socket is closed,
        // so the second try needs a new Impl.
        im = new_impl(ex, req, url, total);
      }
    }
    if (fresh) {
      st = co_await establish(im, url, req);
      if (st.ok()) {
        if (req.pool) ++req.pool->impl().opened;
        st = co_await send_and_read_head(im, url, req);
      }
    }
    if (!st.ok()) {
      im->shut();
      co_return base::fail(std::move(st).error());
    }
    im->pool_key = std::move(key);
    BodyStream stream(im);
    auto location = stream.header("location");
    // `hop` counts the redirects followed so far: with max_redirects at 2, hops 0 and 1 may go on,
    // and hop 2 returns its reply even if that is another redirect.
    if (!is_redirect(im->status) || hop >= req.max_redirects || !location) co_return stream;

    auto next = resolve_location(url, *location);
    if (!next.ok()) co_return base::fail(std::move(next).error().with("follow redirect"));
    // The old body is drained only so far as it is small; the connection is not reused.
    stream.close();
    // Must run before `url` moves on to the next hop. The headers are erased from `req` itself, so
    // they stay away even if a later hop leads back to the first origin.
    if (!same_origin(url, *next)) drop_credentials(req.headers);
    // A POST answered with 302 goes on as a GET without body or Content-Type; after 307 or 308 the
    // same method and body are sent again.
    if (im->status == 303 || ((im->status == 301 || im->status == 302) && req.method == "POST")) {
      req.method = "GET";
      req.body.clear();
      std::erase_if(req.headers, [](const auto& h) { return iequals(h.first, "content-type"); });
    }
    url = std::move(next).value();
  }
}

asio::awaitable<base::Result<Response>> fetch(Request req, size_t max_body) {
  auto pool = req.pool;
  auto stream = co_await open(std::move(req));
  if (!stream.ok()) co_return base::fail(std::move(stream).error());
  Response r;
  r.status = stream->status();
  r.reason = stream->reason();
  r.headers = stream->headers();
  auto body = co_await stream->read_all(max_body);
  if (!body.ok()) co_return base::fail(std::move(body).error());
  r.body = std::move(body).value();
  // Reached only once the whole body has been read. pool_key belongs to the last hop, so after a
  // redirect the connection is filed under the server that gave the final answer.
  if (pool) give_back(pool->impl(), *stream->impl_, stream->impl_->pool_key);
  co_return r;
}

}  // namespace http
