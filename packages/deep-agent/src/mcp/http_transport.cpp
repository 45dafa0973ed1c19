/*
 * Carries MCP messages over HTTP in two ways behind the same McpTransport interface.
 * StreamableHttpTransport posts each message and takes the answer from the reply to that POST,
 * either a JSON body or an event stream. SseTransport keeps one GET stream open for incoming
 * messages and posts outgoing ones to an endpoint the server names on that stream. In both,
 * start() has to succeed before send(), since it stores the callbacks and, for SseTransport, waits
 * for the endpoint. LiveSignals lets close() or a lost connection abort the requests in flight;
 * after that no message is delivered, and only a loss is reported through the closed callback.
 */
#include "deep_agent/mcp/http_transport.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json_nesting.hpp"
#include "base/spawn.hpp"
#include "deep_agent/logger.hpp"
#include "http/client.hpp"
#include "http/sse.hpp"
#include "http/url.hpp"

namespace deep_agent::mcp {

namespace asio = boost::asio;
using base::Errc;
using Clock = std::chrono::steady_clock;

namespace {

// Makes an awaited operation return its error code instead of throwing, so a cancelled timer is an
// ordinary result.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::milliseconds kConnectTimeout{30000};
// An event stream may stay silent for as long as a tool runs or the user is away; its end is
// noticed by the connection, the request's own time limit or close().
constexpr std::chrono::milliseconds kStreamIdle = std::chrono::hours(24 * 365);
constexpr std::chrono::milliseconds kDeleteTimeout{2000};
// 64 MiB, the limit for a reply read as one body; event streams are read piece by piece and do not
// fall under it.
constexpr size_t kMaxJsonBody = 64u << 20;

// Compares only the media type: parameters after ";" are cut, blanks dropped and letters lowered,
// so "Text/Event-Stream; charset=utf-8" matches "text/event-stream". The type passed in must be
// lower case already. A missing header matches nothing.
bool mediaTypeIs(const std::optional<std::string>& contentType, std::string_view type) {
  if (!contentType) return false;
  std::string v;
  for (char c : *contentType) {
    if (c == ';') break;
    // std::tolower is undefined for negative values, which a plain char can hold, hence the cast.
    if (c != ' ' && c != '\t') v += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return v == type;
}

std::string urlText(const http::Url& u) { return (u.tls ? "https://" : "http://") + u.authority() + u.target; }

// Scheme, host and port must all agree, so http and https on the same host are different origins.
bool sameOrigin(const http::Url& a, const http::Url& b) {
  return a.tls == b.tls && a.host == b.host && a.port == b.port;
}

// The live abort signals of one transport's requests, all fired by close().
class LiveSignals {
 public:
  // The list keeps weak pointers only, so the caller must hold the returned signal for as long as
  // the request runs, or abortAll() can no longer reach it.
  base::AbortSignalPtr make(const base::AbortSignalPtr& outer) {
    // Drops the signals of finished requests, so the list does not grow with every message sent.
    std::erase_if(live_, [](const auto& w) { return w.expired(); });
    auto s = base::AbortSignal::make();
    // A request made after abortAll() gets a signal that has already fired.
    if (closed_) s->abort();
    live_.push_back(s);
    if (outer) {
      // The outer signal may live longer than the request, so its listener must not keep the
      // request signal alive. The link goes one way: aborting the request leaves the outer signal
      // alone.
      std::weak_ptr<base::AbortSignal> weak = s;
      outer->on_abort([weak] {
        if (auto x = weak.lock()) x->abort();
      });
    }
    return s;
  }
  void abortAll() {
    closed_ = true;
    // Moved out first, so a listener that calls make() while the signals fire does not change the
    // list being walked.
    auto live = std::move(live_);
    for (auto& w : live)
      if (auto s = w.lock()) s->abort();
  }

 private:
  std::vector<std::weak_ptr<base::AbortSignal>> live_;
  bool closed_ = false;
};

// One JSON message of a body or event (an object, or a batch); none, and a log line, otherwise.
std::optional<Json> parseMessage(const std::string& text, const Logger& log, const std::string& server) {
  auto j = base::parse_outside_json<Json>(text);
  // A bare number or text is valid JSON but no message. The log line gives only the size, not the
  // content.
  if (j.is_discarded() || !(j.is_object() || j.is_array())) {
    log.warn({{"server", server}, {"bytes", text.size()}},
             "MCP server sent a body that is not a JSON message; skipped");
    return std::nullopt;
  }
  return j;
}

// Feeds an event stream to the callback until it ends; `message` events (and events without a
// name) carry one JSON message each.
asio::awaitable<base::Status> pumpEvents(http::BodyStream& stream, std::function<void(http::SseEvent&&)> onEvent) {
  // One parser serves the whole stream, because an event may be split across several reads.
  http::SseParser parser(std::move(onEvent));
  for (;;) {
    auto piece = co_await stream.read();
    if (!piece.ok()) co_return base::fail(std::move(piece).error());
    // An empty piece marks the regular end of the stream, which is a success here; the callers
    // decide whether it came too early.
    if (piece->empty()) co_return base::Status{};
    parser.feed(*piece);
  }
}

// Has no standing connection: each send() is a request of its own, tied to the others by the
// session id. send() calls shared_from_this(), so the object must be owned by a shared_ptr.
class StreamableHttpTransport : public McpTransport, public std::enable_shared_from_this<StreamableHttpTransport> {
 public:
  explicit StreamableHttpTransport(HttpServerParams params) : params_(std::move(params)), log_(createLogger("mcp")) {}

  // Contacts no server: it checks the URL and stores the callbacks, which is why the deadline is
  // not used. An unreachable server shows only at the first send().
  asio::awaitable<base::Status> start(OnMessage onMessage, OnClosed onClosed, Clock::time_point) override {
    auto url = http::parse_url(params_.url);
    if (!url.ok()) co_return base::fail(std::move(url).error());
    ex_ = co_await asio::this_coro::executor;
    onMessage_ = std::move(onMessage);
    onClosed_ = std::move(onClosed);
    co_return base::Status{};
  }

  asio::awaitable<base::Status> send(Json message, base::AbortSignalPtr signal) override {
    if (closed_) co_return base::fail("MCP server connection is closed", Errc::ConnectionClosed);
    // A batch is an array, and value() throws on anything but an object, so the type is tested
    // first.
    bool isInitialize = message.is_object() && message.value("method", "") == "initialize";
    http::Request req;
    req.method = "POST";
    req.url = params_.url;
    req.headers = params_.headers;
    req.headers.emplace_back("Content-Type", "application/json");
    req.headers.emplace_back("Accept", "application/json, text/event-stream");
    // Both headers are added once their values are known, so the first initialize request carries
    // neither.
    if (sessionId_) req.headers.emplace_back("Mcp-Session-Id", *sessionId_);
    if (protocolVersion_) req.headers.emplace_back("MCP-Protocol-Version", *protocolVersion_);
    // With the default handler dump() throws on invalid UTF-8; replace puts a substitution
    // character there instead.
    req.body = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    req.connect_timeout = kConnectTimeout;
    req.idle_timeout = kStreamIdle;
    // Held here: the client keeps only a listener on it, and the reply may stream for long.
    base::AbortSignalPtr requestSignal = signals_.make(signal);
    req.signal = requestSignal;
    auto opened = co_await http::open(std::move(req));
    if (!opened.ok()) co_return base::fail(std::move(opened).error());
    http::BodyStream stream = std::move(opened).value();
    int status = stream.status();

    // Must come before the general status check. Without a session id a 404 is an ordinary refusal
    // and does not end the transport.
    if (status == 404 && sessionId_) {
      // The server forgot our session: this connection is over.
      stream.close();
      lost(base::Error("MCP server ended the session", Errc::ConnectionClosed));
      co_return base::fail("MCP server ended the session", Errc::ConnectionClosed);
    }
    if (status < 200 || status > 299) {
      stream.close();
      // Recorded only until the protocol version is set: a 405 to the first request is kept for
      // refusedStatus(), a 500 is not, and neither is a 4xx later on.
      if (status >= 400 && status <= 499 && !protocolVersion_) refused_ = status;
      co_return base::fail(fmt::format("MCP server answered HTTP {}", status), Errc::Unavailable);
    }
    if (isInitialize) {
      if (auto id = stream.header("mcp-session-id"); id && !id->empty()) sessionId_ = *id;
    }
    // Accepted without an answer. The body is read and dropped, and a failure in doing so is
    // ignored.
    if (status == 202) {
      (void)co_await stream.read_all(1 << 20);
      co_return base::Status{};
    }
    auto type = stream.header("content-type");
    if (mediaTypeIs(type, "text/event-stream")) {
      // The answer streams in, maybe after requests and notifications of the server's own; the
      // send lasts until the stream ends, and a stream that ends without the answer fails it.
      Json id = message.is_object() && message.contains("method") && message.contains("id") ? message["id"] : Json();
      // Only a request with an id waits for an answer. For a notification, a reply or a batch the
      // id is null, so the stream may end without one.
      bool answered = id.is_null();
      // Keeps the transport alive while the stream is read, even if a message callback drops the
      // last other reference.
      auto self = shared_from_this();
      std::function<void(http::SseEvent &&)> onEvent = [&](http::SseEvent&& ev) {
        if (self->closed_ || ev.data.empty() || ev.event != "message") return;
        auto j = parseMessage(ev.data, self->log_, self->params_.serverName);
        if (!j) return;
        // The server numbers its own requests and may use the same id, so a message with a
        // "method" is not taken for the answer. This has to run before the message is moved into
        // the callback.
        if (j->is_object() && j->contains("id") && (*j)["id"] == id && !j->contains("method")) answered = true;
        if (self->onMessage_) self->onMessage_(std::move(*j));
      };
      auto st = co_await pumpEvents(stream, std::move(onEvent));
      if (!st.ok()) co_return base::fail(std::move(st).error());
      if (!answered)
        co_return base::fail("MCP server ended its reply stream without an answer", Errc::ConnectionClosed);
      co_return base::Status{};
    }
    auto body = co_await stream.read_all(kMaxJsonBody);
    if (!body.ok()) co_return base::fail(std::move(body).error());
    // Comes before the media type check, since a reply without a body need not name a type.
    if (body->empty()) co_return base::Status{};
    if (!mediaTypeIs(type, "application/json"))
      co_return base::fail("MCP server answered with neither JSON nor an event stream", Errc::InvalidInput);
    // close() may have run while the body was being read, so the callback and closed_ are tested
    // again.
    if (auto j = parseMessage(*body, log_, params_.serverName); j && onMessage_ && !closed_) onMessage_(std::move(*j));
    co_return base::Status{};
  }

  void setProtocolVersion(std::string version) override { protocolVersion_ = std::move(version); }
  std::optional<int> refusedStatus() const override { return refused_; }

  // The callbacks are dropped before the requests are aborted, so a deliberate close does not
  // reach onClosed. After lost() this returns at once and sends no DELETE.
  asio::awaitable<void> close() override {
    if (closed_) co_return;
    closed_ = true;
    onMessage_ = nullptr;
    onClosed_ = nullptr;
    signals_.abortAll();
    // Without a session there is nothing for the server to drop.
    if (!sessionId_ || !ex_) co_return;
    // Tells the server it may drop the session; its answer does not matter.
    http::Request req;
    req.method = "DELETE";
    req.url = params_.url;
    req.headers = params_.headers;
    req.headers.emplace_back("Mcp-Session-Id", *sessionId_);
    if (protocolVersion_) req.headers.emplace_back("MCP-Protocol-Version", *protocolVersion_);
    req.connect_timeout = kDeleteTimeout;
    req.total_timeout = kDeleteTimeout;
    (void)co_await http::fetch(std::move(req), 1 << 16);
  }

 private:
  // Runs once at most, because closed_ is set before anything else happens. The callback is moved
  // out and called last, so it may call close() or release the transport without later steps
  // depending on it.
  void lost(base::Error reason) {
    if (closed_) return;
    closed_ = true;
    signals_.abortAll();
    auto cb = std::move(onClosed_);
    onMessage_ = nullptr;
    if (cb) cb(std::move(reason));
  }

  HttpServerParams params_;
  Logger log_;
  // Set by start(); close() only tests whether it is present.
  std::optional<asio::any_io_executor> ex_;
  OnMessage onMessage_;
  OnClosed onClosed_;
  // Taken from the reply to initialize, then sent with every later request and with the closing
  // DELETE.
  std::optional<std::string> sessionId_;
  std::optional<std::string> protocolVersion_;
  std::optional<int> refused_;
  LiveSignals signals_;
  bool closed_ = false;
};

// Sending and receiving are separate: readStream() runs as its own coroutine and delivers
// messages, while send() only posts. The two meet in endpoint_, endpointError_ and the timer
// endpointWake_, through which start() learns what the stream brought.
class SseTransport : public McpTransport, public std::enable_shared_from_this<SseTransport> {
 public:
  explicit SseTransport(HttpServerParams params) : params_(std::move(params)), log_(createLogger("mcp")) {}

  asio::awaitable<base::Status> start(OnMessage onMessage, OnClosed onClosed, Clock::time_point deadline) override {
    auto ex = co_await asio::this_coro::executor;
    auto url = http::parse_url(params_.url);
    if (!url.ok()) co_return base::fail(std::move(url).error());
    url_ = std::move(url).value();
    onMessage_ = std::move(onMessage);
    onClosed_ = std::move(onClosed);

    http::Request req;
    req.method = "GET";
    req.url = params_.url;
    req.headers = params_.headers;
    req.headers.emplace_back("Accept", "text/event-stream");
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Keeps the connect limit within the time left: 5 seconds left give 5000 ms, a deadline
    // already past gives 1 ms, and more than 30 seconds are cut to 30.
    req.connect_timeout = std::clamp(left, std::chrono::milliseconds(1), kConnectTimeout);
    req.idle_timeout = kStreamIdle;
    // Held by the transport for the stream's life: close() fires it.
    streamSignal_ = signals_.make(nullptr);
    req.signal = streamSignal_;
    auto opened = co_await http::open(std::move(req));
    if (!opened.ok()) co_return base::fail(std::move(opened).error());
    http::BodyStream stream = std::move(opened).value();
    // The type matters as much as the status: an ordinary page with status 200 would never bring
    // an endpoint event.
    if (stream.status() != 200 || !mediaTypeIs(stream.header("content-type"), "text/event-stream")) {
      int status = stream.status();
      stream.close();
      co_return base::fail(fmt::format("MCP server answered the event-stream request with HTTP {}", status),
                           Errc::Unavailable);
    }

    // Has to exist before the reader is spawned, because onEvent() cancels it without checking.
    endpointWake_.emplace(ex, deadline);
    base::spawn(ex, "mcp sse stream", readStream(shared_from_this(), std::move(stream)));
    // The timer is both deadline and wake-up call. A cancelled wait returns an error and the loop
    // looks at the state again; a wait without error means that time is up. Testing the state
    // before waiting covers an endpoint that has already arrived.
    while (!endpoint_ && !endpointError_ && !closed_) {
      auto [ec] = co_await endpointWake_->async_wait(kTuple);
      if (!ec) break;  // the deadline
    }
    if (endpointError_) co_return base::fail(*endpointError_);
    // Also reached when close() ends the wait. Aborting the signals stops the reader, which would
    // otherwise keep the stream open after a failed start.
    if (!endpoint_) {
      signals_.abortAll();
      co_return base::fail("MCP server sent no endpoint event in time", Errc::TimedOut);
    }
    co_return base::Status{};
  }

  // Success means only that the server accepted the message; the answer arrives through
  // readStream(). The reply body is read up to 1 MiB and not used.
  asio::awaitable<base::Status> send(Json message, base::AbortSignalPtr signal) override {
    if (closed_ || !endpoint_) co_return base::fail("MCP server connection is closed", Errc::ConnectionClosed);
    http::Request req;
    req.method = "POST";
    req.url = *endpoint_;
    req.headers = params_.headers;
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    req.connect_timeout = kConnectTimeout;
    base::AbortSignalPtr requestSignal = signals_.make(signal);
    req.signal = requestSignal;
    auto reply = co_await http::fetch(std::move(req), 1 << 20);
    if (!reply.ok()) co_return base::fail(std::move(reply).error());
    if (reply->status < 200 || reply->status > 299)
      co_return base::fail(fmt::format("MCP server answered HTTP {}", reply->status), Errc::Unavailable);
    co_return base::Status{};
  }

  asio::awaitable<void> close() override {
    closed_ = true;
    onMessage_ = nullptr;
    onClosed_ = nullptr;
    signals_.abortAll();
    // Wakes a start() that is still waiting for the endpoint.
    if (endpointWake_) endpointWake_->cancel();
    co_return;
  }

 private:
  void onEvent(http::SseEvent&& ev) {
    if (closed_) return;
    if (ev.event == "endpoint") {
      // The first endpoint stays in force; later ones are ignored.
      if (endpoint_) return;
      auto resolved = http::resolve_location(url_, ev.data);
      if (!resolved.ok() || !sameOrigin(url_, *resolved)) {
        endpointError_ = base::Error("MCP server named an endpoint on another origin", Errc::InvalidInput);
      } else {
        endpoint_ = urlText(*resolved);
      }
      // Wakes start() in both cases, to return either success or the error.
      endpointWake_->cancel();
      return;
    }
    if (ev.event != "message" || ev.data.empty()) return;
    if (auto j = parseMessage(ev.data, log_, params_.serverName); j && onMessage_) onMessage_(std::move(*j));
  }

  void lost(base::Error reason) {
    if (closed_) return;
    closed_ = true;
    signals_.abortAll();
    if (endpointWake_) endpointWake_->cancel();
    // Hands the reason to a start() that is still waiting; without it, start() would leave its
    // loop because of closed_ and report a timeout.
    if (!endpoint_ && !endpointError_) endpointError_ = reason;
    auto cb = std::move(onClosed_);
    onMessage_ = nullptr;
    if (cb) cb(std::move(reason));
  }

  // Takes the shared pointer by value, so the coroutine frame keeps the transport alive until the
  // stream has ended.
  static asio::awaitable<void> readStream(std::shared_ptr<SseTransport> self, http::BodyStream stream) {
    std::function<void(http::SseEvent &&)> onEvent = [&](http::SseEvent&& ev) { self->onEvent(std::move(ev)); };
    auto st = co_await pumpEvents(stream, std::move(onEvent));
    // After close() the end of the stream is expected and stays silent. Otherwise even a regular
    // end is a loss, since no further messages can arrive.
    if (self->closed_) co_return;
    self->lost(st.ok() ? base::Error("MCP server ended the event stream", Errc::ConnectionClosed)
                       : std::move(st).error().with("MCP event stream failed"));
  }

  HttpServerParams params_;
  Logger log_;
  http::Url url_;
  OnMessage onMessage_;
  OnClosed onClosed_;
  std::optional<std::string> endpoint_;
  std::optional<base::Error> endpointError_;
  // Optional because the timer needs the executor, which is known only once start() runs.
  std::optional<asio::steady_timer> endpointWake_;
  base::AbortSignalPtr streamSignal_;
  LiveSignals signals_;
  bool closed_ = false;
};

}  // namespace

// Ownership by shared_ptr is required for shared_from_this(); no request is made until the
// transport is used.
McpTransportPtr makeStreamableHttpTransport(HttpServerParams params) {
  return std::make_shared<StreamableHttpTransport>(std::move(params));
}

McpTransportPtr makeSseTransport(HttpServerParams params) { return std::make_shared<SseTransport>(std::move(params)); }

}  // namespace deep_agent::mcp
