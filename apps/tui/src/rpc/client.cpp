/*
 * Sends JSON-RPC requests as single lines over TCP and reads replies line by line, in coroutines
 * that return network errors as values. Typed calls go through call, which repeats attempt on
 * transient failures; attempt connects if no socket is held, writes one line and reads one, and
 * read_result then turns the JSON into a record. A streamed turn builds a client of its own and
 * passes events to a channel until a final line, an error or a departed receiver. Socket, line
 * buffer and stream flags belong to one connection, and disconnect resets them together. Reply ids
 * are not compared, so requests on one client must not overlap.
 */
#include "rpc/client.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/utf8.hpp"

namespace tavik {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Completions arrive as tuples that start with an error code, so a network failure is a value to
// test and not an exception out of co_await.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr int kAttempts = 3;
constexpr std::chrono::milliseconds kRetryStep{300};

// The six kinds an attempt may be repeated after map onto the transient codes of base::Errc;
// everything else (a refused connection, an unknown host, ...) is final.
base::Errc classify(const boost::system::error_code& ec) {
  namespace e = asio::error;
  if (ec == e::connection_reset || ec == e::connection_aborted) return base::Errc::ConnectionReset;
  if (ec == e::not_connected || ec == e::eof) return base::Errc::ConnectionClosed;
  if (ec == e::broken_pipe) return base::Errc::BrokenPipe;
  if (ec == e::timed_out) return base::Errc::TimedOut;
  // Cancellation has a code of its own because call drops the connection for it and yet does not
  // repeat the request.
  if (ec == e::operation_aborted) return base::Errc::Cancelled;
  return base::Errc::Io;
}

base::Error io_error(const boost::system::error_code& ec) { return base::Error(ec.message(), classify(ec)); }

// A complete error reply: its message, with the reply's numeric code kept for callers to decide by.
base::Error rpc_error(const rpc::Value& err, std::string message) {
  base::Error e(std::move(message), base::Errc::Rpc);
  // Only an integer code is kept: {"code":-32000} sets rpc_code, while {"code":"x"}, an absent
  // code or an error that is null leaves it unset.
  if (err.is_object())
    if (auto code = err.find("code"); code != err.end() && code->is_number_integer()) e.rpc_code = code->get<int>();
  return e;
}

base::Error overflow_error() {
  return base::Error(fmt::format("reply line longer than {} bytes", rpc::kMaxLineBytes), base::Errc::InvalidInput);
}

// {"auth": token}, written before anything else on a connection to a core that requires it.
std::string auth_line(const std::string& token) { return rpc::encode_line(nlohmann::json{{"auth", token}}); }

std::string request_line(uint64_t id, const std::string& method, const nlohmann::json& params) {
  // nlohmann::json keeps keys in byte order: "id", "jsonrpc", "method", "params".
  return rpc::encode_line(nlohmann::json{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
}

// {"id":1,...,"params":[{"history":[...],"message":"...","threadId":"..." or null}]}. Built outside
// the coroutine: GCC 12 miscompiles nested braced JSON initialisers in coroutine bodies.
std::string chat_stream_line(const std::string& message, const std::vector<ChatMessageData>& history,
                             const std::optional<std::string>& thread_id) {
  nlohmann::json args = nlohmann::json::object();
  args["history"] = to_json(history);
  args["message"] = message;
  args["threadId"] = thread_id ? nlohmann::json(*thread_id) : nlohmann::json(nullptr);
  nlohmann::json params = nlohmann::json::array();
  params.push_back(std::move(args));
  return request_line(1, "agent.chatStream", params);
}

// Runs after call has returned, so a result that does not fit the record is final and costs no
// further attempt. An error from the call itself passes through as it is.
template <class T>
base::Result<T> read_result(base::Result<rpc::Value> r) {
  if (!r.ok()) return std::move(r).error();
  return rpc::read_as<T>(*r);
}

}  // namespace

void drop_receiver(StreamEventChannel& channel) {
  // Cancel first: it completes a send that waits for room; close then refuses every later send.
  channel.cancel();
  channel.close();
}

RpcClient::RpcClient(asio::any_io_executor executor, Endpoint endpoint)
    : executor_(std::move(executor)), endpoint_(std::move(endpoint)) {}

RpcClient::RpcClient(asio::any_io_executor executor, std::string addr)
    : RpcClient(std::move(executor), Endpoint{std::move(addr), std::nullopt}) {}

RpcClient::~RpcClient() = default;
RpcClient::RpcClient(RpcClient&&) noexcept = default;
RpcClient& RpcClient::operator=(RpcClient&&) noexcept = default;

// Tells whether a socket is held, not whether the peer is still there: after the service closes
// its side this stays true until a failing call disconnects.
bool RpcClient::connected() const { return socket_.has_value(); }

// Can be called with no socket held. The id counter, endpoint and sleep hook survive, so ids keep
// growing across connections; buffered bytes go, or they would be read as the next connection's
// first reply.
void RpcClient::disconnect() {
  if (socket_) {
    boost::system::error_code ignored;
    socket_->shutdown(tcp::socket::shutdown_both, ignored);
    socket_->close(ignored);
  }
  socket_.reset();
  buffer_ = rpc::LineBuffer();
  desynced_ = false;
  peer_ended_ = false;
}

// Builds the new connection in a local socket and installs it only after the last step that can
// fail, so an error on the way leaves the held connection untouched.
asio::awaitable<base::Status> RpcClient::connect() {
  const auto& addr = endpoint_.addr;
  // The last colon starts the port, so colons inside an IPv6 address stay with the host:
  // "[::1]:9100" splits into "[::1]" and "9100", and the brackets come off below to give "::1".
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) co_return base::fail("invalid socket address", base::Errc::InvalidInput);
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  tcp::resolver resolver(executor_);
  // No structured bindings of non-trivial results across co_await: GCC 12 miscompiles them.
  std::tuple<boost::system::error_code, tcp::resolver::results_type> resolved =
      co_await resolver.async_resolve(host, port, tcp::resolver::numeric_service, kUse);
  if (auto rec = std::get<0>(resolved)) co_return io_error(rec);
  const auto& endpoints = std::get<1>(resolved);
  tcp::socket socket(executor_);
  auto [cec, connected_to] = co_await asio::async_connect(socket, endpoints, kUse);
  if (cec) co_return io_error(cec);
  boost::system::error_code ignored;
  // Requests and replies are single small lines: send each at once.
  socket.set_option(tcp::no_delay(true), ignored);
  if (endpoint_.auth_token) {
    const std::string auth = auth_line(*endpoint_.auth_token);
    auto [wec, n] = co_await asio::async_write(socket, asio::buffer(auth), kUse);
    if (wec) co_return io_error(wec);
  }
  // Comes after the token write, which may still fail, and before emplace, because disconnect
  // would otherwise throw away the new socket.
  disconnect();
  socket_.emplace(std::move(socket));
  co_return base::Status{};
}

// Needs a held socket. The bytes are taken by value because the buffer only refers to them, and
// the coroutine's frame keeps them alive until the write has completed.
asio::awaitable<base::Status> RpcClient::write_all(std::string bytes) {
  auto [ec, n] = co_await asio::async_write(*socket_, asio::buffer(bytes), kUse);
  if (ec) co_return io_error(ec);
  co_return base::Status{};
}

// Everything up to the next "\n", or up to the end of the stream (then *at_end is set and the
// line is whatever was left, possibly nothing).
asio::awaitable<base::Result<std::string>> RpcClient::read_line(bool* at_end) {
  *at_end = false;
  for (;;) {
    // Buffered lines go first, even after the peer has ended the stream, so replies that arrived
    // in one read are handed out one per call.
    if (auto line = buffer_.pop_line()) co_return std::move(*line);
    // Once the peer has ended the stream, reading again would wait for an edge that never comes.
    if (peer_ended_) {
      *at_end = true;
      // Once the rest has been taken this gives an empty line, which is how stream_turn notices
      // the end after an unterminated last line.
      co_return buffer_.take_rest();
    }
    if (buffer_.overflowed()) {
      // The remainder of the long line is still to come and would be taken for the next reply, so
      // call drops the connection on this flag.
      desynced_ = true;
      co_return overflow_error();
    }
    auto room = buffer_.prepare(rpc::kReadChunk);
    auto [ec, n] = co_await socket_->async_read_some(asio::buffer(room.data(), room.size()), kUse);
    buffer_.commit(n);
    if (ec == asio::error::eof) {
      // Eof brings no bytes and pop_line has just found no full line, so what is left is at most
      // one line without its newline.
      peer_ended_ = true;
      *at_end = true;
      co_return buffer_.take_rest();
    }
    if (ec) co_return io_error(ec);
  }
}

asio::awaitable<base::Result<rpc::Value>> RpcClient::attempt(const std::string& method, const nlohmann::json& params) {
  if (!socket_) {
    if (auto s = co_await connect(); !s) co_return std::move(s).error();
  }
  // Counted after connecting, so a refused connection uses up no id, while a repeat on a new
  // connection takes the next one.
  ++next_id_;
  if (auto s = co_await write_all(request_line(next_id_, method, params)); !s) co_return std::move(s).error();

  bool at_end = false;
  auto line = co_await read_line(&at_end);
  if (!line) co_return std::move(line).error();
  if (!base::utf8::valid(*line)) co_return base::Error("stream did not contain valid UTF-8", base::Errc::InvalidInput);
  auto text = base::utf8::trim(*line);
  // Covers a blank line as well as a connection closed without a reply, where read_line returns
  // nothing; ConnectionClosed lets call repeat both.
  if (text.empty()) co_return base::Error("empty response from RPC server", base::Errc::ConnectionClosed);

  bool truncated = false;
  auto reply = rpc::parse_json(text, rpc::Duplicates::LastWins, &truncated);
  if (!reply) {
    // A reply cut short is a connection that died mid-line: worth another attempt.
    co_return base::Error(reply.error().message(), truncated ? base::Errc::ConnectionClosed : base::Errc::InvalidInput);
  }
  if (reply->is_object()) {
    // Looked up before result, so a reply holding both is an error. A null error counts too: it
    // has no message and is reported as its JSON text, "null".
    if (auto err = reply->find("error"); err != reply->end()) {
      auto msg = err->is_object() ? err->find("message") : err->end();
      std::string text = (msg != err->end() && msg->is_string())
                             ? msg->get<std::string>()
                             : err->dump(-1, ' ', false, rpc::Value::error_handler_t::replace);
      co_return rpc_error(*err, std::move(text));
    }
    if (auto result = reply->find("result"); result != reply->end()) co_return std::move(*result);
  }
  co_return base::Error("missing result field", base::Errc::InvalidInput);
}

// Holds method and params by value and lends them to each attempt, so a repeat sends the same
// request under a new id. When attempts run out, the caller gets the error of the last one.
asio::awaitable<base::Result<rpc::Value>> RpcClient::call(std::string method, nlohmann::json params) {
  for (int attempt_no = 1;; ++attempt_no) {
    auto r = co_await attempt(method, params);
    if (r.ok()) co_return r;
    const auto code = r.error().code();
    // A final error in a complete reply leaves the connection open: its whole line has been read,
    // so the next call can carry on from there.
    const bool transient = base::is_transient(code);
    // After a cancelled or overlong read the connection's position in the reply stream is unknown.
    if (transient || code == base::Errc::Cancelled || desynced_) disconnect();
    if (!transient || attempt_no >= kAttempts) co_return r;
    // The step times the number of the attempt that failed: 300 * 1, then 300 * 2. A third failure
    // has already returned above without waiting.
    auto delay = kRetryStep * attempt_no;
    if (sleep_) {
      co_await sleep_(delay);
    } else {
      asio::steady_timer timer(executor_, delay);
      co_await timer.async_wait(kUse);
    }
  }
}

// Like the two portfolio calls below, sends an empty array as params; the agent calls further down
// that take no arguments send an empty object.
asio::awaitable<base::Result<AgentStatus>> RpcClient::get_status() {
  co_return read_result<AgentStatus>(co_await call("agent.status", nlohmann::json::array()));
}

asio::awaitable<base::Result<PortfolioResponse>> RpcClient::get_spot() {
  co_return read_result<PortfolioResponse>(co_await call("portfolio.getSpot", nlohmann::json::array()));
}

asio::awaitable<base::Result<PerpsResponse>> RpcClient::get_perps() {
  co_return read_result<PerpsResponse>(co_await call("portfolio.getPerps", nlohmann::json::array()));
}

asio::awaitable<base::Result<WatchlistResponse>> RpcClient::get_watchlist(std::vector<std::string> symbols) {
  nlohmann::json params = {{"symbols", std::move(symbols)}};
  co_return read_result<WatchlistResponse>(co_await call("market.getWatchlist", std::move(params)));
}

asio::awaitable<base::Result<LlmConfigResponse>> RpcClient::get_config() {
  co_return read_result<LlmConfigResponse>(co_await call("agent.getConfig", nlohmann::json::object()));
}

asio::awaitable<base::Result<ListProvidersResponse>> RpcClient::list_providers() {
  co_return read_result<ListProvidersResponse>(co_await call("agent.listProviders", nlohmann::json::object()));
}

asio::awaitable<base::Result<SwitchProviderResponse>> RpcClient::switch_provider(std::string provider,
                                                                                 std::string model) {
  nlohmann::json params = {{"model", std::move(model)}, {"provider", std::move(provider)}};
  co_return read_result<SwitchProviderResponse>(co_await call("agent.switchProvider", std::move(params)));
}

asio::awaitable<base::Result<SetApiKeyResponse>> RpcClient::set_api_key(std::string provider, std::string api_key) {
  nlohmann::json params = {{"api_key", std::move(api_key)}, {"provider", std::move(provider)}};
  co_return read_result<SetApiKeyResponse>(co_await call("agent.setApiKey", std::move(params)));
}

asio::awaitable<base::Result<ListSessionsResponse>> RpcClient::list_sessions() {
  co_return read_result<ListSessionsResponse>(co_await call("agent.listSessions", nlohmann::json::object()));
}

asio::awaitable<base::Result<CurrentSessionResponse>> RpcClient::get_current_session() {
  co_return read_result<CurrentSessionResponse>(co_await call("agent.getCurrentSession", nlohmann::json::object()));
}

asio::awaitable<base::Result<CreateSessionResponse>> RpcClient::create_session() {
  co_return read_result<CreateSessionResponse>(co_await call("agent.createSession", nlohmann::json::object()));
}

asio::awaitable<base::Result<SwitchSessionResponse>> RpcClient::switch_session(std::string thread_id) {
  nlohmann::json params = {{"thread_id", std::move(thread_id)}};
  co_return read_result<SwitchSessionResponse>(co_await call("agent.switchSession", std::move(params)));
}

asio::awaitable<base::Result<DeleteSessionResponse>> RpcClient::delete_session(std::string thread_id) {
  nlohmann::json params = {{"thread_id", std::move(thread_id)}};
  co_return read_result<DeleteSessionResponse>(co_await call("agent.deleteSession", std::move(params)));
}

asio::awaitable<base::Result<GetChatHistoryResponse>> RpcClient::get_chat_history(std::string thread_id) {
  nlohmann::json params = {{"thread_id", std::move(thread_id)}};
  co_return read_result<GetChatHistoryResponse>(co_await call("agent.getChatHistory", std::move(params)));
}

asio::awaitable<base::Result<SaveChatHistoryResponse>> RpcClient::save_chat_history(
    std::string thread_id, std::vector<ChatMessageData> messages, uint64_t revision) {
  // The params are built once, so a repeated attempt carries the same revision and messages as the
  // first.
  SaveChatHistoryParams params{std::move(thread_id), std::move(messages), revision};
  co_return read_result<SaveChatHistoryResponse>(co_await call("agent.saveChatHistory", to_json(params)));
}

asio::awaitable<base::Result<ResumeTradeApprovalResponse>> RpcClient::resume_trade_approval(std::string approval_id,
                                                                                            bool approved) {
  nlohmann::json params = {{"approval_id", std::move(approval_id)}, {"approved", approved}};
  co_return read_result<ResumeTradeApprovalResponse>(co_await call("agent.resumeTradeApproval", std::move(params)));
}

// Everything is taken by value because the parameters live in the coroutine's frame, and the
// caller's own arguments may be gone before the turn ends.
asio::awaitable<base::Status> RpcClient::chat_stream(Endpoint endpoint, std::string message,
                                                     std::vector<ChatMessageData> history,
                                                     std::optional<std::string> thread_id,
                                                     std::shared_ptr<StreamEventChannel> events) {
  RpcClient client(co_await asio::this_coro::executor, std::move(endpoint));
  base::Status status =
      co_await client.stream_turn(std::move(message), std::move(history), std::move(thread_id), events);
  // The end message below may have to wait for room in a full channel; closing first keeps the
  // connection from staying open meanwhile.
  client.disconnect();
  if (events) {
    // Sent after success and failure alike, so the receiver's loop ends either way. The outcome of
    // the send is dropped: with the receiver gone it fails, and the status is already settled.
    auto end = events->async_send(boost::system::error_code(asio::error::eof), StreamEvent{}, kUse);
    co_await std::move(end);
  }
  co_return status;
}

// Reads and hands on lines until the turn's last line.
asio::awaitable<base::Status> RpcClient::stream_turn(std::string message, std::vector<ChatMessageData> history,
                                                     std::optional<std::string> thread_id,
                                                     std::shared_ptr<StreamEventChannel> events) {
  if (auto s = co_await connect(); !s) co_return s;
  // Each stream has a connection of its own, so its id is always 1.
  next_id_ = 1;
  if (auto s = co_await write_all(chat_stream_line(message, history, thread_id)); !s) co_return s;
  for (;;) {
    bool at_end = false;
    auto line = co_await read_line(&at_end);
    if (!line) co_return std::move(line).error();
    // An unterminated last line is still handled below; only when nothing is left has the stream
    // stopped short of its final line.
    if (at_end && line->empty()) co_return base::fail("stream ended unexpectedly", base::Errc::ConnectionClosed);
    if (!base::utf8::valid(*line)) co_return base::fail("stream did not contain valid UTF-8", base::Errc::InvalidInput);
    auto text = base::utf8::trim(*line);
    if (text.empty()) continue;
    auto reply = rpc::parse_json(text, rpc::Duplicates::LastWins);
    // Text that is not JSON, or not an object, is skipped and the turn goes on, whereas attempt
    // fails the call for it.
    if (!reply || !reply->is_object()) continue;
    // An error ends the turn even beside a result with done true. One without a text message gets
    // a fixed text here, not its JSON as in attempt.
    if (auto err = reply->find("error"); err != reply->end()) {
      auto msg = err->is_object() ? err->find("message") : err->end();
      co_return rpc_error(*err, msg != err->end() && msg->is_string() ? msg->get<std::string>() : "Unknown error");
    }
    auto result = reply->find("result");
    if (result == reply->end() || !result->is_object()) continue;
    // Checked before stream, because a final line such as {"stream":false,"done":true} would
    // otherwise be skipped by the test below.
    if (auto done = result->find("done"); done != result->end() && done->is_boolean() && done->get<bool>())
      co_return base::Status{};
    auto stream = result->find("stream");
    auto event = result->find("event");
    if (stream == result->end() || !stream->is_boolean() || !stream->get<bool>() || event == result->end()) continue;
    auto parsed = parse_stream_event(*event);
    if (!parsed) continue;
    // With no channel there is nobody to deliver to, so the first readable event ends the turn
    // with success.
    if (!events) co_return base::Status{};
    // The event goes into the operation before the co_await: GCC 12 relocates class temporaries of
    // a co_await expression bitwise, which breaks strings held inline.
    auto send = events->async_send(boost::system::error_code{}, std::move(*parsed), kUse);
    auto [ec] = co_await std::move(send);
    // The receiver let go: end the turn; closing the connection makes the core abort it.
    if (ec) co_return base::Status{};
  }
}

bool is_agent_initializing(const base::Error& e) {
  constexpr int kFailed = -32000;
  return e.code() == base::Errc::Rpc && e.rpc_code == kFailed &&
         e.message() == "Agent unavailable: agent service is still initializing";
}

}  // namespace tavik
