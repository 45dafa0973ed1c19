#include "http/client.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <variant>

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
#include <fmt/format.h>
#include <openssl/ssl.h>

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

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

struct BodyStream::Impl {
  explicit Impl(asio::any_io_executor ex) : executor(ex) {}

  asio::any_io_executor executor;
  std::shared_ptr<asio::ssl::context> own_tls;
  std::variant<std::monostate, PlainStream, TlsStream> stream;
  std::optional<tcp::resolver> resolver;
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::buffer_body> parser;
  std::array<char, 16384> chunk{};
  std::string host;
  Clock::duration idle{};
  std::optional<Clock::time_point> total_deadline;
  int status = 0;
  Headers headers;
  bool aborted = false;
  bool done = false;

  beast::tcp_stream& lowest() {
    if (auto* t = std::get_if<TlsStream>(&stream)) return beast::get_lowest_layer(*t);
    return std::get<PlainStream>(stream);
  }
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

  base::Error error(std::string what, const boost::system::error_code& ec) {
    if (aborted || ec == asio::error::operation_aborted) return base::Error("request cancelled", Errc::Cancelled);
    if (ec == beast::error::timeout) return base::Error(fmt::format("{} {}: timed out", what, host), Errc::TimedOut);
    Errc code = Errc::Io;
    if (ec == asio::error::connection_reset) code = Errc::ConnectionReset;
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || ec == bhttp::error::partial_message ||
        ec == bhttp::error::end_of_stream)
      code = Errc::ConnectionClosed;
    if (ec == asio::error::broken_pipe) code = Errc::BrokenPipe;
    std::string detail = ec.message();
    if (ec == bhttp::error::partial_message) detail = "connection closed before the response was complete";
    if (ec.category() == asio::error::get_ssl_category()) {
      long verify = 0;
      if (auto* t = std::get_if<TlsStream>(&stream)) verify = SSL_get_verify_result(t->native_handle());
      if (verify != X509_V_OK) detail = std::string("certificate not trusted: ") + X509_verify_cert_error_string(verify);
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
  got = im.chunk.size() - im.parser.get().body().size;
  co_return ec;
}

asio::awaitable<base::Status> connect_and_send(std::shared_ptr<BodyStream::Impl> im, Url url, Request req) {
  auto ex = im->executor;
  Clock::time_point head_deadline = Clock::now() + req.connect_timeout;
  if (im->total_deadline && *im->total_deadline < head_deadline) head_deadline = *im->total_deadline;

  // Name look-up has no socket to time out on, so it races a timer.
  im->resolver.emplace(ex);
  asio::steady_timer timer(ex);
  timer.expires_at(head_deadline);
  boost::system::error_code rec;
  tcp::resolver::results_type endpoints;
  bool timed_out = false;
  {
    using namespace asio::experimental::awaitable_operators;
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
    co_await (lookup(*im->resolver, url.host, url.port, rec, endpoints) || wait(timer, timed_out));
  }
  im->resolver.reset();
  if (im->aborted) co_return base::fail("request cancelled", Errc::Cancelled);
  if (timed_out) co_return base::fail(fmt::format("resolve {}: timed out", url.host), Errc::TimedOut);
  if (rec) co_return base::fail(fmt::format("resolve {}: {}", url.host, rec.message()), Errc::Io);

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
  if (cec) co_return im->error("connect to", cec);

  bhttp::verb verb = bhttp::string_to_verb(req.method);
  if (verb == bhttp::verb::unknown) co_return base::fail("unknown HTTP method", Errc::InvalidParams);
  // A reply to HEAD announces a body it does not send.
  if (verb == bhttp::verb::head) im->parser.skip(true);
  bhttp::request<bhttp::string_body> msg{verb, url.target, 11};
  msg.set(bhttp::field::host, url.authority());
  msg.set(bhttp::field::user_agent, "tavik");
  for (const auto& [k, v] : req.headers) msg.set(k, v);
  if (!req.body.empty() || verb == bhttp::verb::post || verb == bhttp::verb::put) {
    msg.body() = req.body;
    msg.prepare_payload();
  }

  if (auto* t = std::get_if<TlsStream>(&im->stream)) {
    if (!is_ip_literal(url.host) && !SSL_set_tlsext_host_name(t->native_handle(), url.host.c_str()))
      co_return base::fail(fmt::format("TLS set-up for {} failed", url.host), Errc::Io);
    t->set_verify_callback(asio::ssl::host_name_verification(url.host));
    im->arm(head_deadline);
    auto [hec] = co_await t->async_handshake(asio::ssl::stream_base::client, kTuple);
    if (hec) co_return im->error("TLS handshake with", hec);
    im->arm(head_deadline);
    auto [wec, wn] = co_await bhttp::async_write(*t, msg, kTuple);
    (void)wn;
    if (wec) co_return im->error("send request to", wec);
    im->arm(head_deadline);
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
  for (const auto& f : head) im->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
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
const Headers& BodyStream::headers() const { return impl_->headers; }

void BodyStream::close() {
  impl_->aborted = true;
  impl_->shut();
}

asio::awaitable<base::Result<std::string>> BodyStream::read() {
  auto im = impl_;
  while (!im->done) {
    if (im->aborted) co_return base::fail("request cancelled", Errc::Cancelled);
    im->arm(Clock::now() + im->idle);
    size_t got = 0;
    boost::system::error_code ec;
    if (auto* t = std::get_if<TlsStream>(&im->stream))
      ec = co_await read_piece(*t, *im, got);
    else
      ec = co_await read_piece(std::get<PlainStream>(im->stream), *im, got);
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
    if (all.size() + piece->size() > limit)
      co_return base::fail(fmt::format("response from {} is larger than {} bytes", impl_->host, limit),
                           Errc::InvalidInput);
    all += *piece;
  }
}

asio::awaitable<base::Result<BodyStream>> open(Request req) {
  auto ex = co_await asio::this_coro::executor;
  auto parsed = parse_url(req.url);
  if (!parsed.ok()) co_return base::fail(std::move(parsed).error());
  Url url = std::move(parsed).value();
  std::optional<Clock::time_point> total;
  if (req.total_timeout) total = Clock::now() + *req.total_timeout;

  for (int hop = 0;; ++hop) {
    auto im = std::make_shared<BodyStream::Impl>(ex);
    im->host = url.host;
    im->idle = req.idle_timeout;
    im->total_deadline = total;
    im->parser.body_limit(boost::none);
    im->parser.header_limit(64 * 1024);
    if (req.signal) {
      std::weak_ptr<BodyStream::Impl> weak = im;
      req.signal->on_abort([weak] {
        if (auto i = weak.lock()) {
          i->aborted = true;
          i->shut();
        }
      });
    }
    if (im->aborted) co_return base::fail("request cancelled", Errc::Cancelled);
    auto st = co_await connect_and_send(im, url, req);
    if (!st.ok()) {
      im->shut();
      co_return base::fail(std::move(st).error());
    }
    BodyStream stream(im);
    auto location = stream.header("location");
    if (!is_redirect(im->status) || hop >= req.max_redirects || !location) co_return stream;

    auto next = resolve_location(url, *location);
    if (!next.ok()) co_return base::fail(std::move(next).error().with("follow redirect"));
    // The old body is drained only so far as it is small; the connection is not reused.
    stream.close();
    if (!same_origin(url, *next)) drop_credentials(req.headers);
    if (im->status == 303 || ((im->status == 301 || im->status == 302) && req.method == "POST")) {
      req.method = "GET";
      req.body.clear();
      std::erase_if(req.headers, [](const auto& h) { return iequals(h.first, "content-type"); });
    }
    url = std::move(next).value();
  }
}

asio::awaitable<base::Result<Response>> fetch(Request req, size_t max_body) {
  auto stream = co_await open(std::move(req));
  if (!stream.ok()) co_return base::fail(std::move(stream).error());
  Response r;
  r.status = stream->status();
  r.headers = stream->headers();
  auto body = co_await stream->read_all(max_body);
  if (!body.ok()) co_return base::fail(std::move(body).error());
  r.body = std::move(body).value();
  co_return r;
}

}  // namespace http
