/*
 * Runs one MCP conversation over a transport and matches answers to requests by id. `request`
 * files a Pending under a new id, sends the message and sleeps on the Pending's timer; `dispatch`
 * finds the entry when the answer arrives and settles it, which wakes the waiting coroutine.
 * Timeout, cancellation and a lost connection settle the same entry, and the first outcome wins.
 * `initialize` has to come first, as it starts the transport and stores the executor that detached
 * replies run on. Once `closed_` is set, new requests fail at once and incoming messages are
 * dropped.
 */
#include "deep_agent/mcp/session.hpp"

#include <set>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/spawn.hpp"

namespace deep_agent::mcp {

namespace asio = boost::asio;
using base::Errc;

namespace {
// Awaits give back the error code instead of throwing, since a cancelled timer is the normal way
// to be woken here.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The longest `close` waits for replies still being sent.
constexpr std::chrono::milliseconds kReplyDrain{2000};

// The id of a reply as we sent it: our ids are integers, some servers echo them as texts.
std::optional<int64_t> replyId(const Json& id) {
  if (id.is_number_integer()) return id.get<int64_t>();
  if (id.is_string()) {
    const auto& s = id.get_ref<const std::string&>();
    char* end = nullptr;
    long long n = std::strtoll(s.c_str(), &end, 10);
    // The whole text must be a number: "12" gives 12, "12a" is refused. Without the check for an
    // empty text, "" would be read as id 0.
    if (!s.empty() && *end == '\0') return n;
  }
  return std::nullopt;
}
}  // namespace

// One request waiting for its outcome. The timer serves as both deadline and wake-up call: it
// expires at the deadline, or never when there is none, and `settle` cancels it to wake the waiter
// early.
struct McpSession::Pending {
  explicit Pending(asio::any_io_executor ex) : wake(ex, Clock::time_point::max()) {}
  asio::steady_timer wake;
  std::optional<base::Result<Json>> outcome;
  void settle(base::Result<Json> r) {
    // An answer, a timeout and a cancellation can come close together; later ones must not replace
    // an outcome the waiter may be about to read.
    if (outcome) return;
    outcome.emplace(std::move(r));
    wake.cancel();
  }
};

McpSession::McpSession(std::string serverName, McpTransportPtr transport)
    : serverName_(std::move(serverName)), transport_(std::move(transport)), log_(createLogger("mcp")) {}

asio::awaitable<base::Status> McpSession::initialize(Clock::time_point deadline) {
  ex_ = co_await asio::this_coro::executor;
  // The session owns the transport, so callbacks holding a strong pointer could keep both alive in
  // a cycle. `shared_from_this` requires the session to be held by a shared_ptr already.
  std::weak_ptr<McpSession> weak = shared_from_this();
  // Named values: GCC 12 destroys temporaries of a co_await expression twice.
  McpTransport::OnMessage onMessage = [weak](Json m) {
    if (auto s = weak.lock()) s->onMessage(std::move(m));
  };
  McpTransport::OnClosed onClosed = [weak](base::Error e) {
    if (auto s = weak.lock()) s->onTransportClosed(std::move(e));
  };
  auto started = co_await transport_->start(std::move(onMessage), std::move(onClosed), deadline);
  if (!started.ok()) co_return base::fail(std::move(started).error());

  std::string method = "initialize";
  Json params = initializeParams();
  auto result = co_await request(std::move(method), std::move(params), deadline, nullptr);
  if (!result.ok()) co_return base::fail(std::move(result).error().with("initialize"));
  const Json& r = result.value();
  // A missing or non-text version becomes an empty one, which the check below refuses.
  std::string version = r.is_object() && r.contains("protocolVersion") && r["protocolVersion"].is_string()
                            ? r["protocolVersion"].get<std::string>()
                            : std::string();
  if (!isSupportedProtocolVersion(version))
    co_return base::fail(
        fmt::format("server chose protocol version \"{}\", which this client does not support", version),
        Errc::InvalidInput);
  protocolVersion_ = version;
  if (r.contains("capabilities") && r["capabilities"].is_object()) capabilities_ = r["capabilities"];
  // Set before the next send, so the notification already goes out under the agreed revision.
  transport_->setProtocolVersion(version);
  Json initialized = makeNotification("notifications/initialized");
  auto sent = co_await transport_->send(std::move(initialized), nullptr);
  if (!sent.ok()) co_return base::fail(std::move(sent).error().with("notifications/initialized"));
  initialized_ = true;
  Json info = r.contains("serverInfo") ? r["serverInfo"] : Json();
  log_.info({{"server", serverName_}, {"protocolVersion", version}, {"serverInfo", info}}, "MCP server initialized");
  co_return base::Status{};
}

// Follows `nextCursor` from page to page until a page has none or an empty one. The timeout
// applies to each page, so a long list may take several times as long. A failure on a later page
// drops the tools already gathered.
asio::awaitable<base::Result<std::vector<Json>>> McpSession::listTools(std::chrono::milliseconds pageTimeout) {
  std::vector<Json> tools;
  std::set<std::string> cursors;
  std::optional<std::string> cursor;
  for (;;) {
    Json params = Json::object();
    if (cursor) params["cursor"] = *cursor;
    std::string method = "tools/list";
    auto page = co_await request(std::move(method), std::move(params), Clock::now() + pageTimeout, nullptr);
    if (!page.ok()) {
      // A server without this method simply has no tools to offer, which is not an error.
      if (page.error().code() == Errc::Rpc && page.error().rpc_code == kMethodNotFound) co_return tools;
      co_return base::fail(std::move(page).error().with("tools/list"));
    }
    const Json& p = page.value();
    if (p.is_object() && p.contains("tools") && p["tools"].is_array())
      for (const auto& t : p["tools"]) tools.push_back(t);
    if (!p.is_object() || !p.contains("nextCursor") || !p["nextCursor"].is_string() ||
        p["nextCursor"].get_ref<const std::string&>().empty())
      co_return tools;
    cursor = p["nextCursor"].get<std::string>();
    // A server that hands out a cursor twice would keep us listing forever.
    if (!cursors.insert(*cursor).second)
      co_return base::fail("tools/list: the server repeated a cursor", Errc::InvalidInput);
  }
}

// Without a timeout the call waits until an answer, the abort signal or the end of the connection.
asio::awaitable<base::Result<Json>> McpSession::callTool(std::string name, Json arguments,
                                                         std::optional<std::chrono::milliseconds> timeout,
                                                         base::AbortSignalPtr signal) {
  Json params;
  params["name"] = std::move(name);
  params["arguments"] = std::move(arguments);
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + *timeout;
  std::string method = "tools/call";
  co_return co_await request(std::move(method), std::move(params), deadline, std::move(signal));
}

asio::awaitable<base::Result<Json>> McpSession::request(std::string method, Json params,
                                                        std::optional<Clock::time_point> deadline,
                                                        base::AbortSignalPtr signal) {
  auto ex = co_await asio::this_coro::executor;
  if (closed_) co_return base::fail(fmt::format("MCP server {} is not connected", serverName_), Errc::ConnectionClosed);
  int64_t id = nextId_++;
  auto pending = std::make_shared<Pending>(ex);
  // Registered before the send, because the answer may arrive while the send is still being
  // awaited.
  pending_[id] = pending;
  if (deadline) pending->wake.expires_at(*deadline);

  // Gives up the send (an HTTP request still waiting for its answer) with the request.
  auto sendSignal = base::AbortSignal::make();
  auto guard = std::make_shared<asio::steady_timer>(ex, deadline.value_or(Clock::time_point::max()));
  guard->async_wait([sendSignal](const boost::system::error_code& ec) {
    // Cancelling the guard also runs this handler, but with an error code, so a request that
    // finished in time does not abort anything.
    if (!ec) sendSignal->abort();
  });
  if (signal) {
    // The caller's signal may outlive this request; a weak pointer makes a late abort find nothing
    // to settle.
    std::weak_ptr<Pending> weakPending = pending;
    signal->on_abort([weakPending, sendSignal] {
      sendSignal->abort();
      if (auto p = weakPending.lock()) p->settle(base::fail("request cancelled", Errc::Cancelled));
    });
  }

  auto timedOut = [&] {
    return base::Error(fmt::format("MCP server {} did not answer {} in time", serverName_, method), Errc::TimedOut);
  };
  Json message = makeRequest(id, method, std::move(params));
  auto sent = co_await transport_->send(std::move(message), sendSignal);
  // A failed send matters only if nothing has settled the request yet. Past the deadline the
  // failure most likely comes from the guard's abort, so it is reported as a timeout and not as
  // the transport's error.
  if (!sent.ok() && !pending->outcome) {
    if (deadline && Clock::now() >= *deadline)
      pending->settle(timedOut());
    else
      pending->settle(base::fail(std::move(sent).error()));
  }
  // With a 5 s deadline and an answer after 2 s, `settle` cancels the timer, the wait ends with an
  // error code and the loop sees the outcome. With no answer the wait ends without an error at 5
  // s, and the request is settled as timed out.
  while (!pending->outcome) {
    auto [ec] = co_await pending->wake.async_wait(kTuple);
    if (!ec && !pending->outcome) pending->settle(timedOut());
  }
  guard->cancel();
  // From here on a late answer matches nothing, and `dispatch` ignores it.
  pending_.erase(id);
  base::Result<Json> outcome = std::move(*pending->outcome);
  // Tells the server to stop working on a request nobody waits for any more. The protocol does not
  // allow `initialize` to be cancelled. The note is sent detached, so the caller gets its outcome
  // without waiting for it.
  if (!outcome.ok() && method != "initialize" && !closed_ &&
      (outcome.error().code() == Errc::TimedOut || outcome.error().code() == Errc::Cancelled)) {
    Json note;
    note["requestId"] = id;
    note["reason"] = outcome.error().code() == Errc::TimedOut ? "timed out" : "cancelled by the client";
    reply(makeNotification("notifications/cancelled", std::move(note)));
  }
  co_return outcome;
}

void McpSession::onMessage(Json message) {
  if (message.is_array()) {
    // A batch (protocol revision 2025-03-26): each member on its own.
    for (auto& m : message) dispatch(std::move(m));
    return;
  }
  dispatch(std::move(message));
}

void McpSession::dispatch(Json m) {
  if (closed_) return;
  switch (classify(m)) {
    case MessageKind::Response: {
      auto id = replyId(m["id"]);
      // An id that cannot be read is treated like an unknown one, such as that of a request
      // already given up.
      auto it = id ? pending_.find(*id) : pending_.end();
      if (it == pending_.end()) {
        log_.debug({{"server", serverName_}, {"id", m["id"]}}, "MCP reply to no pending request; ignored");
        return;
      }
      // Checked first, so a message with both keys counts as an error.
      if (m.contains("error")) {
        base::Error e(errorText(m["error"]), Errc::Rpc);
        // `listTools` relies on this code to tell a missing method from a real failure.
        if (m["error"].is_object() && m["error"].contains("code") && m["error"]["code"].is_number_integer())
          e.rpc_code = m["error"]["code"].get<int>();
        it->second->settle(std::move(e));
      } else {
        it->second->settle(std::move(m["result"]));
      }
      return;
    }
    case MessageKind::Request: {
      const std::string method = m["method"].get<std::string>();
      if (method == "ping") {
        reply(makeResult(m["id"], Json::object()));
      } else {
        // We declare no client capabilities: sampling, roots and elicitation are not ours.
        log_.debug({{"server", serverName_}, {"method", method}}, "MCP server request not supported");
        // The server gets an answer even to what is not supported, so it need not wait for one.
        reply(makeError(m["id"], kMethodNotFound, "Method not found"));
      }
      return;
    }
    case MessageKind::Notification:
      log_.debug({{"server", serverName_}, {"method", m["method"]}}, "MCP notification");
      return;
    case MessageKind::Invalid:
      log_.warn({{"server", serverName_}}, "MCP server sent a message that is not JSON-RPC; ignored");
      return;
  }
}

// Sends without making the caller wait, as `dispatch` is no coroutine and cannot await. Besides
// replies it carries the cancellation notes from `request`. Before `initialize` has stored the
// executor, or after closing, the message is dropped.
void McpSession::reply(Json message) {
  if (!ex_ || closed_) return;
  base::spawn(*ex_, "mcp reply", sendDetached(shared_from_this(), std::move(message)));
}

// `self` is held by the coroutine, so the session outlives the send even if its owner lets go. The
// last send to finish wakes a `close` that is waiting for the count to reach zero.
asio::awaitable<void> McpSession::sendDetached(std::shared_ptr<McpSession> self, Json message) {
  ++self->inflight_;
  auto st = co_await self->transport_->send(std::move(message), nullptr);
  if (--self->inflight_ == 0 && self->drained_) self->drained_->cancel();
  if (!st.ok())
    self->log_.debug({{"server", self->serverName_}, {"error", st.error().message()}}, "MCP reply not sent");
}

void McpSession::failPending(const base::Error& error) {
  // The map is emptied before anything is settled; the `erase` each woken request does later then
  // finds nothing, which is harmless.
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [id, p] : pending) p->settle(base::Error(error));
}

// Runs its body at most once, and not at all after `close`. `closed_` is set before the requests
// fail, so none of them tries to send anything more.
void McpSession::onTransportClosed(base::Error reason) {
  if (closed_) return;
  closed_ = true;
  log_.warn({{"server", serverName_}, {"reason", reason.message()}}, "MCP server connection lost");
  failPending(base::Error(fmt::format("MCP server {} closed the connection: {}", serverName_, reason.message()),
                          Errc::ConnectionClosed));
  // Moved out before the call, so the session no longer holds the callback while it runs.
  if (auto cb = std::move(onClosed_)) cb(std::move(reason));
}

// Fails the waiting requests, lets replies in flight finish and then closes the transport. The
// transport is closed even when the connection was already lost; only the wait for replies is
// skipped then.
asio::awaitable<void> McpSession::close() {
  bool wasOpen = !closed_;
  if (!closed_) {
    closed_ = true;
    failPending(base::Error(fmt::format("MCP server {} connection closed", serverName_), Errc::ConnectionClosed));
  }
  onClosed_ = nullptr;
  // Answers to the server's own requests still on their way go out first, for a short while.
  if (wasOpen && inflight_ > 0) {
    drained_.emplace(co_await asio::this_coro::executor, Clock::now() + kReplyDrain);
    while (inflight_ > 0) {
      auto [ec] = co_await drained_->async_wait(kTuple);
      // No error means the time ran out, so the rest are given up. A cancelled wait means the last
      // send finished, and the loop checks the count again.
      if (!ec) break;
    }
  }
  co_await transport_->close();
}

}  // namespace deep_agent::mcp
