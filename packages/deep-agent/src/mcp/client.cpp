/*
 * Connects to the configured MCP servers, offers their tools to the agent and carries the calls.
 * McpClient::connect() opens the servers one after another and stores the tool definitions of
 * those that answer; tools() later turns these into Tool objects, so it has nothing to offer
 * before connect() has run. A tool's handler goes through runMcpTool() to
 * McpServerConnection::callTool() and shapes the answer with mapToolResult(). Each connection
 * replaces its own session after a loss, while the tool list stays as first read. closed_ flags in
 * client and connection tell suspended coroutines to stop.
 */
#include "deep_agent/mcp/client.hpp"

#include <set>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/spawn.hpp"
#include "deep_agent/logger.hpp"
#include "deep_agent/mcp/schema.hpp"
#include "deep_agent/mcp/session.hpp"

namespace deep_agent::mcp {

namespace asio = boost::asio;
using base::Errc;
using Clock = std::chrono::steady_clock;

namespace {
constexpr int64_t kDefaultRetryAttempts = 3;
constexpr int64_t kDefaultRetryDelayMs = 1000;
}  // namespace

// One configured server: its session, and starting or connecting again after a loss when the
// entry asks for it.
class McpServerConnection : public std::enable_shared_from_this<McpServerConnection> {
 public:
  // open() calls shared_from_this(), so an instance must be owned by a shared_ptr, and
  // setExecutor() must have run before a session can be lost.
  McpServerConnection(McpServerEntry entry, McpClientOptions options)
      : entry_(std::move(entry)), options_(std::move(options)), log_(createLogger("mcp")) {}

  const McpServerEntry& entry() const { return entry_; }
  const std::string& name() const { return entry_.name; }

  asio::awaitable<base::Status> connect() { co_return co_await open(); }

  asio::awaitable<base::Result<std::vector<Json>>> listTools() {
    if (!session_ || !session_->open())
      co_return base::fail(fmt::format("MCP server {} is not connected", name()), Errc::ConnectionClosed);
    co_return co_await session_->listTools(options_.listTimeout);
  }

  asio::awaitable<base::Result<Json>> callTool(std::string tool, Json arguments, base::AbortSignalPtr signal) {
    // A call made while a reconnect is under way fails at once; it is not held back until a new
    // session exists.
    if (closed_ || !session_ || !session_->open())
      co_return base::fail(fmt::format("MCP server {} is not connected", name()), Errc::ConnectionClosed);
    std::optional<std::chrono::milliseconds> timeout;
    if (entry_.defaultToolTimeout) timeout = std::chrono::milliseconds(*entry_.defaultToolTimeout);
    // The session may be replaced by a restart meanwhile; this call keeps the one it began on.
    auto session = session_;
    co_return co_await session->callTool(std::move(tool), std::move(arguments), timeout, std::move(signal));
  }

  asio::awaitable<void> close() {
    // Set first, so that a loss reported from here on starts no retry and a running retry() stops
    // at its next check. Cancelling the timer ends its pause early, and moving session_ out leaves
    // a second close() nothing to do.
    closed_ = true;
    if (retryWake_) retryWake_->cancel();
    if (auto s = std::move(session_)) co_await s->close();
  }

 private:
  const RetryPolicy& policy() const {
    if (auto* s = std::get_if<StdioConnection>(&entry_.connection)) return s->restart;
    return std::get<HttpConnection>(entry_.connection).reconnect;
  }

  // One attempt at a working session, by the initialisation time limit.
  asio::awaitable<base::Status> open() {
    // One deadline covers both HTTP transports: with a limit of 30 s, a refusal after 10 s leaves
    // 20 s for the event-stream try.
    auto deadline = Clock::now() + options_.initializeTimeout;
    McpSessionPtr session;
    base::Status st;
    if (auto* s = std::get_if<StdioConnection>(&entry_.connection)) {
      session = std::make_shared<McpSession>(name(), makeStdioTransport(s->params, options_.stdio));
      st = co_await session->initialize(deadline);
    } else {
      const auto& h = std::get<HttpConnection>(entry_.connection);
      bool tryEventStream = h.sseOnly;
      if (!h.sseOnly) {
        auto transport = makeStreamableHttpTransport(h.params);
        session = std::make_shared<McpSession>(name(), transport);
        st = co_await session->initialize(deadline);
        // The fallback needs a status with which the server refused the request. A failure without
        // one, or an entry that does not allow the fallback, keeps the first error.
        if (!st.ok() && transport->refusedStatus() && h.automaticSSEFallback) {
          log_.info({{"server", name()}, {"status", *transport->refusedStatus()}},
                    "MCP server refused streamable HTTP; trying the event-stream transport");
          // The refused session is closed before the variable is given the next one, since nothing
          // else refers to it for closing.
          co_await session->close();
          tryEventStream = true;
        }
      }
      if (tryEventStream) {
        session = std::make_shared<McpSession>(name(), makeSseTransport(h.params));
        st = co_await session->initialize(deadline);
      }
    }
    if (!st.ok()) {
      co_await session->close();
      co_return st;
    }
    // The connection owns the session and the session holds this callback, so a shared_ptr here
    // would form a cycle that keeps both alive. It is set only after a successful start, so a
    // failed one is reported through the return value and not through onLost().
    std::weak_ptr<McpServerConnection> weak = shared_from_this();
    session->setOnClosed([weak](base::Error reason) {
      if (auto self = weak.lock()) self->onLost(std::move(reason));
    });
    session_ = std::move(session);
    co_return base::Status{};
  }

  void onLost(base::Error reason) {
    if (closed_) return;
    // Without an enabled policy the lost session stays in place, and later calls answer that the
    // server is not connected.
    const RetryPolicy& p = policy();
    if (!p.enabled) return;
    log_.info({{"server", name()}, {"reason", reason.message()}}, "MCP server lost; connecting again");
    // attempts_ belongs to the connection and a success does not set it back: with a limit of 3, a
    // loss that took two tries leaves one for the next loss.
    if (attempts_ >= p.maxAttempts.value_or(kDefaultRetryAttempts)) {
      log_.warn({{"server", name()}, {"attempts", attempts_}}, "MCP server lost; no attempts left");
      return;
    }
    base::spawn(*ex_, "mcp reconnect", retry(shared_from_this()));
  }

  // Static with self by value, so the coroutine itself keeps the connection alive while it is
  // suspended. close() can run during each co_await, which is why closed_ is looked at again after
  // the pause and after open().
  static asio::awaitable<void> retry(std::shared_ptr<McpServerConnection> self) {
    auto ex = co_await asio::this_coro::executor;
    int64_t max = self->policy().maxAttempts.value_or(kDefaultRetryAttempts);
    // The same pause comes before each try, the first included. A negative setting counts as 0.
    auto delay = std::chrono::milliseconds(std::max<int64_t>(0, self->policy().delayMs.value_or(kDefaultRetryDelayMs)));
    while (!self->closed_ && self->attempts_ < max) {
      ++self->attempts_;
      self->retryWake_.emplace(ex, delay);
      // as_tuple hands back the cancellation as a value, so a close() during the pause resumes
      // here without an exception.
      co_await self->retryWake_->async_wait(asio::as_tuple(asio::use_awaitable));
      if (self->closed_) co_return;
      // session_ is empty from here until open() succeeds, so calls in between are refused.
      auto old = std::move(self->session_);
      if (old) co_await old->close();
      auto st = co_await self->open();
      if (self->closed_) {
        // A close() that ran during open() found session_ empty and had nothing to close, so the
        // session opened since then must be closed here.
        if (auto s = std::move(self->session_)) co_await s->close();
        co_return;
      }
      if (st.ok()) {
        self->log_.info({{"server", self->name()}, {"attempt", self->attempts_}}, "MCP server connected again");
        co_return;
      }
      self->log_.warn({{"server", self->name()}, {"attempt", self->attempts_}, {"error", st.error().message()}},
                      "MCP server could not be connected again");
    }
  }

 public:
  void setExecutor(asio::any_io_executor ex) { ex_ = std::move(ex); }

 private:
  McpServerEntry entry_;
  McpClientOptions options_;
  Logger log_;
  std::optional<asio::any_io_executor> ex_;
  McpSessionPtr session_;
  std::optional<asio::steady_timer> retryWake_;
  int64_t attempts_ = 0;
  bool closed_ = false;
};

bool isValidToolName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  // The unsigned type matters: std::isalnum is undefined for negative values, which bytes above
  // 127 would be as a signed char.
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '_' && c != '-') return false;
  return true;
}

namespace {
// The kind of a result part; a part whose "type" is not a text has no known kind (json::value()
// would throw on it).
std::string partKind(const Json& part) {
  if (!part.is_object()) return "";
  auto it = part.find("type");
  return it != part.end() && it->is_string() ? it->get<std::string>() : "";
}
}  // namespace

// Turns a tool's result into the text for the model. The output filter applies to successful
// results only; an error result becomes a failure carrying its text parts.
base::Result<std::string> mapToolResult(const Json& result, const std::string& tool, const std::string& server,
                                        const OutputHandling& handling) {
  if (!result.is_object())
    return base::fail(fmt::format("MCP tool '{}' on server '{}' returned a result that is not an object", tool, server),
                      Errc::InvalidInput);
  // Missing or malformed content counts as an empty list.
  Json content = result.contains("content") && result["content"].is_array() ? result["content"] : Json::array();
  // Only the boolean true marks an error; a string "true" does not.
  if (result.contains("isError") && result["isError"] == true) {
    std::string texts;
    // A flag is used because texts can still be empty after a first, empty part. Texts "a" and "b"
    // with an image between them give "a", a line break and "b".
    bool first = true;
    for (const auto& part : content) {
      if (partKind(part) != "text" || !part.contains("text") || !part["text"].is_string()) continue;
      if (!first) texts += "\n";
      texts += part["text"].get<std::string>();
      first = false;
    }
    return base::fail(fmt::format("MCP tool '{}' on server '{}' returned an error: {}", tool, server, texts));
  }
  Json forModel = Json::array();
  for (const auto& part : content) {
    std::string kind = partKind(part);
    if (handling.toModel(kind)) forModel.push_back(part);
  }
  // A single remaining text part is returned bare. Anything else becomes a JSON array as text,
  // "[]" when no part was kept: a text and an image both kept give an array of two.
  if (forModel.size() == 1 && partKind(forModel[0]) == "text" && forModel[0].contains("text") &&
      forModel[0]["text"].is_string())
    return forModel[0]["text"].get<std::string>();
  // Invalid UTF-8 from a server is replaced; by default dump() would throw on it.
  return forModel.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// The parameters are taken by value because the coroutine may outlive the handler call that
// started it.
asio::awaitable<base::Result<ToolResult>> runMcpTool(std::weak_ptr<McpServerConnection> weak, std::string server,
                                                     std::string tool, OutputHandling handling, nlohmann::json params,
                                                     ToolCallContext ctx) {
  // The locked pointer is held to the end, so the connection survives the call even if the client
  // lets go of it meanwhile.
  auto conn = weak.lock();
  if (!conn) co_return base::fail(fmt::format("MCP tool '{}' on server '{}' is no longer available", tool, server));
  Json arguments(params);
  auto r = co_await conn->callTool(tool, std::move(arguments), ctx.signal);
  if (!r.ok()) {
    const auto& e = r.error();
    // The configured limit can be named only when the entry has one; other timeouts take the
    // general message below and keep their code.
    if (e.code() == Errc::TimedOut && conn->entry().defaultToolTimeout)
      co_return base::fail(fmt::format("MCP tool '{}' on server '{}' did not answer within {} ms", tool, server,
                                       *conn->entry().defaultToolTimeout),
                           Errc::TimedOut);
    co_return base::fail(fmt::format("MCP tool '{}' on server '{}' failed: {}", tool, server, e.message()), e.code());
  }
  auto text = mapToolResult(r.value(), tool, server, handling);
  if (!text.ok()) co_return base::fail(std::move(text).error());
  co_return ToolResult(std::move(text).value());
}

}  // namespace

McpClient::McpClient(std::vector<McpServerEntry> servers, McpClientOptions options)
    : servers_(std::move(servers)), options_(std::move(options)) {}

McpClient::~McpClient() = default;

asio::awaitable<void> McpClient::connect() {
  auto ex = co_await asio::this_coro::executor;
  Logger log = createLogger("mcp");
  for (const auto& entry : servers_) {
    // Looked at before each server, so a close() during one connection attempt starts no further
    // server.
    if (closed_) co_return;
    auto conn = std::make_shared<McpServerConnection>(entry, options_);
    conn->setExecutor(ex);
    auto st = co_await conn->connect();
    if (!st.ok()) {
      log.warn({{"server", entry.name}, {"error", st.error().message()}}, "MCP server skipped: could not connect");
      continue;
    }
    auto tools = co_await conn->listTools();
    if (!tools.ok()) {
      log.warn({{"server", entry.name}, {"error", tools.error().message()}},
               "MCP server skipped: could not list its tools");
      // This connection will not be stored, so the client's close() would never reach it.
      co_await conn->close();
      continue;
    }
    log.info({{"server", entry.name}, {"tools", tools->size()}}, "MCP server connected");
    // The three lists grow only after both connecting and listing succeeded, so a skipped server
    // leaves no trace in them.
    for (auto& t : *tools) listed_.push_back({entry.name, std::move(t)});
    connections_.push_back(std::move(conn));
    connectedNames_.push_back(entry.name);
  }
}

// Names are only added, so a server stays listed after its session is lost or the client is
// closed.
std::vector<std::string> McpClient::connectedServers() const { return connectedNames_; }

base::Result<ToolList> McpClient::tools() const {
  Logger log = createLogger("mcp");
  ToolList out;
  std::set<std::string> taken;
  for (const auto& listed : listed_) {
    const Json& d = listed.definition;
    if (!d.is_object() || !d.contains("name") || !d["name"].is_string() ||
        d["name"].get_ref<const std::string&>().empty())
      continue;
    std::string name = d["name"].get<std::string>();
    if (!isValidToolName(name)) {
      log.warn({{"server", listed.server}, {"tool", name}},
               "MCP tool skipped: its name is not 1 to 64 letters, digits, '_' or '-'");
      continue;
    }
    // Names are unique across all servers. The first in connection order wins: if two servers
    // offer "search", the later one is skipped.
    if (!taken.insert(name).second) {
      log.warn({{"server", listed.server}, {"tool", name}}, "MCP tool skipped: another MCP tool already has this name");
      continue;
    }
    auto schema = toLlmSchema(d.contains("inputSchema") ? d["inputSchema"] : Json());
    // Unlike a bad or repeated name, an unusable schema fails the whole list and not just this
    // tool.
    if (!schema.ok())
      return base::fail(std::move(schema).error().with(
          fmt::format("MCP tool '{}' on server '{}' cannot be used", name, listed.server)));
    auto conn = std::find_if(connections_.begin(), connections_.end(),
                             [&](const auto& c) { return c->name() == listed.server; });
    // Tools can outlive the client, so they hold the connection weakly; once it is gone a call
    // reports the tool as no longer available.
    std::weak_ptr<McpServerConnection> weak = conn == connections_.end() ? nullptr : *conn;
    OutputHandling handling = conn == connections_.end() ? OutputHandling{} : (*conn)->entry().outputHandling;

    Tool tool;
    tool.name = name;
    tool.description =
        d.contains("description") && d["description"].is_string() ? d["description"].get<std::string>() : "";
    tool.parameters = nlohmann::json(schema.value());
    std::string server = listed.server;
    // A plain lambda that passes copies on to the coroutine. Were it a coroutine itself, its
    // captures would dangle if the handler were destroyed while a call is suspended.
    tool.fallibleHandler = [weak, server, name, handling](nlohmann::json params, ToolCallContext ctx) {
      return runMcpTool(weak, server, name, handling, std::move(params), std::move(ctx));
    };
    out.push_back(std::move(tool));
  }
  return out;
}

asio::awaitable<void> McpClient::close() {
  if (closed_) co_return;
  closed_ = true;
  // Moved to a local list first, so the connections stay alive while they close and tools() no
  // longer finds them.
  auto connections = std::move(connections_);
  connections_.clear();
  if (connections.empty()) co_return;
  // All at once: each local server may take its grace period to stop.
  auto ex = co_await asio::this_coro::executor;
  auto remaining = std::make_shared<size_t>(connections.size());
  // The timer never expires by itself; it serves as a signal that the last task to end gives by
  // cancelling it. With three servers the count goes 3, 2, 1, 0, and a task that ended with a
  // fault is counted too. The count is checked before each wait, so nothing hangs if all have
  // already ended.
  auto done = std::make_shared<asio::steady_timer>(ex, Clock::time_point::max());
  for (auto& c : connections)
    base::spawn(ex, "mcp close", c->close(), {}, [remaining, done](const base::TaskEnd& end) {
      if (!end.fault.empty()) logger().error(end.fault);
      if (--*remaining == 0) done->cancel();
    });
  while (*remaining > 0) co_await done->async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace deep_agent::mcp
