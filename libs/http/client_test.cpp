#include "http/client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "support/http_async.hpp"
#include "support/http_fake_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::Errc;
using support::HttpReply;

using Framing = HttpReply::Framing;

// Builds an event-stream reply whose body is sent in the given parts, each with the same gap. The
// framing decides how the client learns where the body ends, so one set of parts can be tried with
// several framings.
HttpReply parts_reply(std::vector<std::string> parts, Framing framing, std::chrono::milliseconds gap = 0ms) {
  HttpReply r;
  r.framing = framing;
  r.headers = {{"Content-Type", "text/event-stream"}, {"X-Trace", "abc"}};
  for (auto& p : parts) r.parts.push_back({std::move(p), gap});
  return r;
}

// Reads a streamed response to its end, piece by piece.
asio::awaitable<base::Result<std::vector<std::string>>> read_pieces(http::Request req) {
  auto s = co_await http::open(std::move(req));
  // The error is moved into this coroutine's own result type, so a failed open and a failed read
  // look the same to the test.
  if (!s.ok()) co_return base::fail(std::move(s).error());
  std::vector<std::string> pieces;
  for (;;) {
    auto p = co_await s->read();
    if (!p.ok()) co_return base::fail(std::move(p).error());
    // An empty piece is the end of the body, not an error. A body that was cut has to show up as a
    // failed read above, otherwise it would pass for a complete one.
    if (p->empty()) co_return pieces;
    pieces.push_back(std::move(p).value());
  }
}

// Piece boundaries need not match the parts the server sent, so tests compare the joined text and
// look at the number of pieces separately.
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (auto& p : v) s += p;
  return s;
}

TEST(HttpClient, SendsTheRequestAndReadsStatusHeadersAndBody) {
  support::FakeHttpServer server;
  auto reply = HttpReply::json(201, {{"ok", true}});
  reply.headers.push_back({"Retry-After", "3"});
  server.enqueue(reply);
  http::Request req;
  req.method = "POST";
  req.url = server.url() + "/v1/things?x=1";
  req.headers = {{"Content-Type", "application/json"}, {"x-api-key", "k-123"}};
  req.body = R"({"a":1})";
  auto r = support::run_for(http::fetch(req));
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // good result here.
  ASSERT_TRUE(r && r->ok()) << (r ? r->error().message() : "");
  EXPECT_EQ((*r)->status, 201);
  EXPECT_EQ((*r)->reason, "Created");
  EXPECT_EQ((*r)->body, R"({"ok":true})");
  // Looked up in lower case although the server sent "Retry-After": header names compare without
  // regard to case.
  EXPECT_EQ((*r)->header("retry-after"), "3");
  EXPECT_EQ((*r)->header("content-type"), "application/json");

  // The same exchange from the server's side: the query stays in the target, and the Host header
  // carries the port because it is not the default one.
  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/v1/things?x=1");
  EXPECT_EQ(got[0].header("X-API-KEY"), "k-123");
  EXPECT_EQ(got[0].header("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(got[0].body, R"({"a":1})");
}

// A HEAD reply may announce the length that a GET would have had, yet no body follows. The reply
// names 1234 bytes and then hangs, so a client that waited for them would not finish within the 3
// s given to the run.
TEST(HttpClient, AHeadReplyHasNoBodyWhateverItsLength) {
  support::FakeHttpServer server;
  auto reply = HttpReply::text(200, "");
  reply.headers.push_back({"Content-Length", "1234"});
  reply.framing = Framing::CloseDelimited;  // the fake adds no length of its own
  reply.hang = true;
  server.enqueue(reply);
  http::Request req;
  req.method = "HEAD";
  req.url = server.url() + "/";
  auto r = support::run_for(http::fetch(req), 3s);
  ASSERT_TRUE(r && r->ok()) << (r ? r->error().message() : "");
  EXPECT_EQ((*r)->status, 200);
  EXPECT_EQ((*r)->body, "");
}

// Sends the same three events under each framing, whole and cut short. There is no cut case for
// the close-delimited framing: there the close itself marks the end, so a shortened body cannot be
// told from a complete one.
TEST(HttpClient, StreamsEveryFramingAndFailsWhenTheBodyIsCut) {
  struct Case {
    const char* name;
    Framing framing;
    bool cut;
  };
  const Case cases[] = {
      {"content-length", Framing::ContentLength, false},
      {"chunked", Framing::Chunked, false},
      {"close-delimited", Framing::CloseDelimited, false},
      {"content-length cut", Framing::ContentLength, true},
      {"chunked cut", Framing::Chunked, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::FakeHttpServer server;
    auto reply = parts_reply({"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"}, c.framing, 20ms);
    reply.cut = c.cut;
    server.enqueue(reply);
    http::Request req;
    req.url = server.url() + "/s";
    auto r = support::run_for(read_pieces(req));
    ASSERT_TRUE(r);
    // The parts that did arrive do not turn a cut body into a success; the error has to reach the
    // caller in place of the pieces.
    if (c.cut) {
      ASSERT_FALSE(r->ok());
      EXPECT_EQ(r->error().code(), Errc::ConnectionClosed) << r->error().message();
    } else {
      ASSERT_TRUE(r->ok()) << r->error().message();
      EXPECT_EQ(joined(r->value()), "data: 1\n\ndata: 2\n\ndata: 3\n\n");
      // The pauses between parts show the body is handed on as it arrives, not at its end.
      EXPECT_GE(r->value().size(), 3u);
    }
  }
}

TEST(HttpClient, ChunksReceivedTogetherComeOutTogetherAndWhole) {
  // Fifty small chunks (one SSE event each, as providers stream them), then one larger than a
  // piece, all sent in one write: the small ones come out in one piece, the large one split.
  std::string body, wire;
  // Appends one chunk to the wire text, as its size in hex, CRLF, the data and CRLF, and the bare
  // data to the expected body. "data: 0\n\n" has 9 bytes and gives the size line "9"; "data:
  // 10\n\n" has 10 and gives "a".
  auto chunk = [&](const std::string& data) {
    body += data;
    wire += fmt::format("{:x}\r\n{}\r\n", data.size(), data);
  };
  for (int i = 0; i < 50; ++i) chunk(fmt::format("data: {}\n\n", i));
  chunk(std::string(40000, 'x'));
  // The zero-size chunk ends the body. Without it the close would count as a cut.
  wire += "0\r\n\r\n";
  HttpReply reply;
  // The chunk coding is already written out in the wire text, so the fake must add none of its
  // own; the Transfer-Encoding header below is what tells the client to decode it.
  reply.framing = Framing::CloseDelimited;
  reply.headers = {{"Content-Type", "text/event-stream"}, {"Transfer-Encoding", "chunked"}};
  reply.parts = {{wire, 0ms}};
  support::FakeHttpServer server;
  server.enqueue(reply);
  http::Request req;
  req.url = server.url() + "/s";
  auto r = support::run_for(read_pieces(req));
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->ok()) << r->error().message();
  EXPECT_EQ(joined(r->value()), body);
  // There are 51 chunks, so handing them on one by one would give at least 51 pieces. The bound of
  // 4 leaves room for the large chunk to be split and for the data to arrive in a few reads.
  EXPECT_LE(r->value().size(), 4u) << "one piece per chunk";
}

// Each case sets one limit and a reply that breaks just that one. The three share an error code,
// so callers need not know which limit ran out.
TEST(HttpClient, TimeOutsCoverTheHeadTheBodyAndTheWhole) {
  struct Case {
    const char* name;
    HttpReply reply;
    http::Request req;
  };
  auto stall_head = parts_reply({"x"}, Framing::ContentLength);
  // The connection is accepted at once and only the head is late, so this case shows that
  // connect_timeout also covers the wait for the response head.
  stall_head.head_delay = 5s;
  auto stall_body = parts_reply({"data: 1\n\n"}, Framing::Chunked);
  stall_body.hang = true;
  // Six parts 100 ms apart take about half a second in all, well past the 250 ms total, while each
  // single wait stays short.
  auto slow_body = parts_reply({"a", "b", "c", "d", "e", "f"}, Framing::Chunked, 100ms);

  http::Request head_req;
  head_req.connect_timeout = 200ms;
  http::Request body_req;
  body_req.idle_timeout = 200ms;
  http::Request total_req;
  total_req.total_timeout = 250ms;  // each read comes within the idle time, the whole does not

  std::vector<Case> cases = {{"stalled head", stall_head, head_req},
                             {"stalled body", stall_body, body_req},
                             {"slow whole", slow_body, total_req}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::FakeHttpServer server;
    server.enqueue(c.reply);
    c.req.url = server.url() + "/";
    auto start = std::chrono::steady_clock::now();
    auto r = support::run_for(read_pieces(c.req), 3s);
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error().code(), Errc::TimedOut) << r->error().message();
    // The message has to name the host, so that a time-out in a log can be traced to its server.
    EXPECT_NE(r->error().message().find("127.0.0.1"), std::string::npos) << r->error().message();
    // Under both the 3 s run limit and the 5 s head delay, so only the client's own time-out can
    // have ended the request this early.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
}

// Takes one piece and then blocks in a second read, which puts the connection in mid-body when the
// cancelling tests strike. The sum at the end is reached only if the server sends more.
asio::awaitable<base::Result<std::string>> read_then_wait(http::Request req) {
  auto s = co_await http::open(std::move(req));
  if (!s.ok()) co_return base::fail(std::move(s).error());
  auto first = co_await s->read();
  if (!first.ok()) co_return base::fail(std::move(first).error());
  auto second = co_await s->read();  // the server hangs here
  if (!second.ok()) co_return base::fail(std::move(second).error());
  co_return *first + *second;
}

// Aborts through the request's own signal while a read is waiting. The caller must get Cancelled,
// and the server must see the connection go, so that an aborted stream does not stay open behind
// the caller's back.
TEST(HttpClient, AbortSignalClosesTheConnectionMidBody) {
  support::FakeHttpServer server;
  auto reply = parts_reply({"data: 1\n\n"}, Framing::Chunked);
  reply.hang = true;
  server.enqueue(reply);
  http::Request req;
  req.url = server.url() + "/";
  req.signal = base::AbortSignal::make();

  // The loop is run by hand here because the timer that aborts has to share it with the request.
  asio::io_context io;
  std::optional<base::Result<std::string>> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await read_then_wait(req)); }, asio::detached);
  // 150 ms leaves time for the first piece to arrive over loopback, so that the abort meets the
  // second read.
  asio::steady_timer t(io, 150ms);
  t.async_wait([&](auto) { req.signal->abort(); });
  // Returns early once the coroutine has ended and the timer has fired, as no work is left then;
  // the 3 s only bound a failure.
  io.run_for(3s);
  ASSERT_TRUE(out);
  ASSERT_FALSE(out->ok());
  EXPECT_EQ(out->error().code(), Errc::Cancelled);
  EXPECT_TRUE(server.wait_abandoned(1, 2s));
}

// The same outcome as with the abort signal, but reached through Asio's own cancellation: the slot
// is bound to the completion token of co_spawn, and emitting on it reaches the operation the
// coroutine is waiting in.
TEST(HttpClient, AsioCancellationClosesTheConnection) {
  support::FakeHttpServer server;
  auto reply = parts_reply({"data: 1\n\n"}, Framing::Chunked);
  reply.hang = true;
  server.enqueue(reply);
  http::Request req;
  req.url = server.url() + "/";

  asio::io_context io;
  asio::cancellation_signal cancel;
  std::optional<base::Result<std::string>> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await read_then_wait(req)); },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::steady_timer t(io, 150ms);
  t.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
  io.run_for(3s);
  // Cancellation has to come back as a result. Had it left the coroutine as an exception, the
  // detached token would have dropped it and the optional would still be empty.
  ASSERT_TRUE(out);
  ASSERT_FALSE(out->ok());
  EXPECT_EQ(out->error().code(), Errc::Cancelled);
  EXPECT_TRUE(server.wait_abandoned(1, 2s));
}

// The signal has already fired when fetch begins. No reply is queued, and the request count shows
// that the server was not asked for anything.
TEST(HttpClient, AnAbortBeforeTheStartSendsNothing) {
  support::FakeHttpServer server;
  http::Request req;
  req.url = server.url() + "/";
  req.signal = base::AbortSignal::make();
  req.signal->abort();
  auto r = support::run_for(http::fetch(req));
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().code(), Errc::Cancelled);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClient, FollowsRedirectsOnlyWhenAskedAndKeepsCredentialsAtTheirOrigin) {
  support::FakeHttpServer origin, other;
  other.set_handler([](const auto&) { return HttpReply::text(200, "elsewhere"); });
  origin.set_handler([&](const support::HttpRequestRecord& r) {
    if (r.path == "/start") {
      HttpReply rep = HttpReply::text(302, "moved");
      rep.headers.push_back({"Location", "/next"});
      return rep;
    }
    if (r.path == "/next") {
      HttpReply rep = HttpReply::text(307, "");
      rep.headers.push_back({"Location", other.url() + "/far"});
      return rep;
    }
    return HttpReply::text(404, "");
  });

  http::Request req;
  req.url = origin.url() + "/start";
  req.headers = {{"Authorization", "Bearer sk-secret"}, {"X-Other", "kept"}};

  // With max_redirects left at its default the 302 itself is the result, and its Location is there
  // for the caller to read.
  auto plain = support::run_for(http::fetch(req));
  ASSERT_TRUE(plain && plain->ok());
  EXPECT_EQ((*plain)->status, 302);
  EXPECT_EQ((*plain)->header("location"), "/next");
  EXPECT_EQ(other.request_count(), 0u);

  // One hop allowed: /start is followed, and the 307 from /next is handed back as a normal
  // response. Running out of hops is not an error.
  req.max_redirects = 1;
  auto one = support::run_for(http::fetch(req));
  ASSERT_TRUE(one && one->ok());
  EXPECT_EQ((*one)->status, 307);

  req.max_redirects = 5;
  auto all = support::run_for(http::fetch(req));
  ASSERT_TRUE(all && all->ok()) << (*all).error().message();
  EXPECT_EQ((*all)->status, 200);
  EXPECT_EQ((*all)->body, "elsewhere");
  // The origin has recorded the requests of all three fetches, five in total, so the last one is
  // the /next request of the final fetch.
  auto seen = origin.requests();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.back().header("authorization"), "Bearer sk-secret");  // same origin keeps it
  auto far = other.requests();
  // Exactly one request, as the two earlier fetches stopped before the second server.
  ASSERT_EQ(far.size(), 1u);
  EXPECT_EQ(far[0].path, "/far");
  // The credential is dropped when the origin changes, while an ordinary header such as X-Other
  // travels on.
  EXPECT_FALSE(far[0].header("authorization"));
  EXPECT_EQ(far[0].header("x-other"), "kept");
}

TEST(HttpClient, ARefusedConnectionFailsAtOnce) {
  // Takes a port that was just in use and lets the server go out of scope, so that nothing listens
  // there and loopback refuses the connection at once.
  uint16_t port;
  {
    support::FakeHttpServer gone;
    port = gone.port();
  }
  http::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto r = support::run_for(http::fetch(req), 3s);
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->ok());
  // Nothing was sent: a caller may know that even a POST did not happen.
  EXPECT_EQ(r->error().code(), Errc::Unavailable);
  EXPECT_NE(r->error().message().find("connect to 127.0.0.1"), std::string::npos) << r->error().message();
}

// Sends the requests strictly one after another, so each connection is free again before the next
// request looks for one. A failure becomes an "error: " line instead of ending the run, which
// keeps the results in step with the requests.
asio::awaitable<std::vector<std::string>> fetch_all(std::vector<http::Request> reqs) {
  std::vector<std::string> out;
  for (auto& r : reqs) {
    auto got = co_await http::fetch(r);
    out.push_back(got.ok() ? fmt::format("{} {}", got->status, got->body) : "error: " + got.error().message());
  }
  co_return out;
}

// Counts connections on the server's side to tell reuse from reconnecting. Three requests over one
// connection prove reuse, also for a POST; two requests over two connections prove that a closed
// one was given up.
TEST(HttpPool, KeptAliveConnectionsAreReusedPerHostUnlessTheServerClosesThem) {
  struct Case {
    const char* name;
    std::vector<HttpReply> replies;
    std::vector<const char*> methods;
    size_t connections;
  };
  auto plain = [](std::string body) { return HttpReply::text(200, std::move(body)); };
  auto closing = plain("a");
  closing.framing = Framing::CloseDelimited;  // says "Connection: close"
  auto dropping = plain("a");
  dropping.drop = true;  // closes without saying so: the kept connection is dead, found so by
                         // the check before reuse or by the failed send, and the GET goes again
  std::vector<Case> cases = {
      {"reused", {plain("a"), plain("b"), plain("c")}, {"GET", "POST", "GET"}, 1},
      {"server asks to close", {closing, plain("b")}, {"GET", "GET"}, 2},
      {"server closed silently", {dropping, plain("b")}, {"GET", "GET"}, 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::TestLoop loop;  // before the pool: its kept connections belong to the loop
    support::FakeHttpServer server;
    for (auto& r : c.replies) server.enqueue(r);
    auto pool = std::make_shared<http::ConnectionPool>();
    std::vector<http::Request> reqs;
    for (const char* m : c.methods) {
      http::Request req;
      req.method = m;
      req.url = server.url() + "/x";
      req.pool = pool;
      reqs.push_back(req);
    }
    auto out = loop.run_for(fetch_all(reqs), 3s);
    ASSERT_TRUE(out);
    // rfind with position 0 matches only at the start, so this tests for the prefix "200 ".
    for (const auto& o : *out) EXPECT_EQ(o.rfind("200 ", 0), 0u) << o;
    EXPECT_EQ(server.connection_count(), c.connections);
    // Each request is counted once, also where the kept connection turned out to be dead and the
    // GET went again.
    EXPECT_EQ(server.request_count(), c.replies.size());
  }
}

// A self-signed certificate for "localhost", made fresh for the test.
struct TestCert {
  // Both in PEM form: the server loads the pair, and the client may be given the certificate as an
  // extra CA.
  std::string cert_pem, key_pem;
};

// Fills in an X.509 certificate field by field, signs it with its own key and returns both as PEM
// text. The OpenSSL objects are owned here and freed before returning; only strings leave the
// function.
TestCert make_cert() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  // Versions are stored counting from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from a minute ago, so a small clock difference does not make it "not yet valid", until
  // an hour from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer and subject are the same name, which is what makes the certificate self-signed and lets
  // it act as its own CA.
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  // The alternative name is what the host check compares with the URL. CA:TRUE lets the
  // certificate be used as a trust anchor for itself.
  for (auto [nid, value] :
       {std::pair{NID_subject_alt_name, "DNS:localhost"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // X509_add_ext stores a copy, so the extension is still ours to free.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the fields and extensions set above; a later
  // change would invalidate it.
  X509_sign(x, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data;
    long n = BIO_get_mem_data(b, &data);
    // The pointer refers to memory owned by the BIO, so the bytes are copied before the BIO is
    // freed.
    std::string s(data, n);
    BIO_free(b);
    return s;
  };
  TestCert out;
  out.cert_pem = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  out.key_pem = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// A one-thread TLS server that answers every request with "200 secure".
class TlsServer {
 public:
  explicit TlsServer(const TestCert& cert) : ctx_(asio::ssl::context::tls_server), acceptor_(io_) {
    ctx_.use_certificate_chain(asio::buffer(cert.cert_pem));
    ctx_.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
    // Port 0 lets the system pick a free port, which is read back after binding.
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Spawned before the thread starts, so that run() finds work and does not return at once. The
    // socket already listens by then, so a client may connect as soon as the constructor returns.
    asio::co_spawn(io_, serve(this), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TlsServer() {
    // Stop first, then join: the accept loop has no end of its own, so a join without the stop
    // would wait forever. The thread must be gone before the members it uses are destroyed.
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  // Accepts and serves one connection at a time. The tuple token returns error codes as values, so
  // a failed client does not end the loop with an exception.
  static asio::awaitable<void> serve(TlsServer* self) {
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    for (;;) {
      auto [ec, sock] = co_await self->acceptor_.async_accept(tuple);
      if (ec) co_return;
      asio::ssl::stream<asio::ip::tcp::socket> s(std::move(sock), self->ctx_);
      auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::server, tuple);
      // Clients that reject the certificate end up here; the server has to go on to serve the next
      // case.
      if (hec) continue;
      std::string req;
      char buf[1024];
      // Reads until the blank line that ends the request head. The requests here are GETs, so
      // there is no body to wait for.
      while (req.find("\r\n\r\n") == std::string::npos) {
        auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), tuple);
        if (rec) break;
        req.append(buf, n);
      }
      // The length matches the six bytes of "secure", so the client knows the body is complete
      // without relying on how the connection closes.
      std::string out = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecure";
      co_await asio::async_write(s, asio::buffer(out), tuple);
    }
  }

  // Declared before the acceptor, which is built on it and has to be destroyed before it.
  asio::io_context io_;
  asio::ssl::context ctx_;
  asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Two separate checks are covered: whether the certificate chains to something trusted, and
// whether it was issued for the host in the URL.
TEST(HttpClient, HttpsVerifiesTheCertificateAndTheHostName) {
  TestCert cert = make_cert();
  TlsServer server(cert);
  auto port = std::to_string(server.port());
  struct Case {
    const char* name;
    std::string url;
    bool trust;
    bool ok;
    const char* error_part;
  };
  const Case cases[] = {
      {"untrusted certificate", "https://localhost:" + port + "/", false, false, "certificate not trusted"},
      {"trusted, matching name", "https://localhost:" + port + "/", true, true, ""},
      {"trusted, other name", "https://127.0.0.1:" + port + "/", true, false, "TLS handshake"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req;
    req.url = c.url;
    if (c.trust) req.extra_ca_pem = cert.cert_pem;
    auto r = support::run_for(http::fetch(req), 5s);
    ASSERT_TRUE(r);
    if (c.ok) {
      ASSERT_TRUE(r->ok()) << r->error().message();
      EXPECT_EQ((*r)->body, "secure");
    } else {
      ASSERT_FALSE(r->ok());
      EXPECT_NE(r->error().message().find(c.error_part), std::string::npos) << r->error().message();
    }
  }
}

}  // namespace
