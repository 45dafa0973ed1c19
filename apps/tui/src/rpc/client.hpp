#pragma once
// The front end's JSON-RPC client of the core service: one TCP connection per client, at most
// one request in flight, replies matched by order. Every task that talks to the core owns its
// own client. Calls are coroutines on the executor given at construction; none throws.
//
// Retry: an attempt that fails in a transient way (the connection reset, aborted, broken or timed
// out, closed before a reply, a blank reply line, a reply cut short) is repeated on a new
// connection under the next id, after 300 ms and then 600 ms, three attempts in all. A complete
// error reply, a reply that is not JSON-RPC and a result the record cannot read are never retried.
//
// The client sets no time limit of its own: a caller that needs one races the call against a
// timer and drops the client afterwards (a cancelled call also closes the connection).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.hpp"
#include "rpc/line_buffer.hpp"
#include "rpc/records.hpp"

namespace tavik {

// Where the core service listens: host and port joined by a colon ("127.0.0.1:9100"), and the
// per-launch token the core expects as the first line of every connection (none for a core
// started by hand).
struct Endpoint {
  std::string addr;
  std::optional<std::string> auth_token;
};

// Events of one streamed chat turn, in order; capacity 64 (the caller creates it). After the last
// event, `chat_stream` sends one more message whose error code is boost::asio::error::eof and whose
// event is empty: the end of the stream. A receiver treats any error code as the end.
using StreamEventChannel = boost::asio::experimental::channel<void(boost::system::error_code, StreamEvent)>;
inline constexpr size_t kStreamChannelCapacity = 64;

// How a receiver lets go of the channel: a `chat_stream` waiting for room, or sending later, then
// ends with success and closes its connection, which makes the core abort the turn.
void drop_receiver(StreamEventChannel& channel);

class RpcClient {
 public:
  using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

  RpcClient(boost::asio::any_io_executor executor, Endpoint endpoint);
  RpcClient(boost::asio::any_io_executor executor, std::string addr);
  ~RpcClient();
  RpcClient(RpcClient&&) noexcept;
  RpcClient& operator=(RpcClient&&) noexcept;

  // Takes effect at the next connection.
  void set_auth_token(std::optional<std::string> token) { endpoint_.auth_token = std::move(token); }
  // The wait between attempts; tests replace it to observe the delays without waiting.
  void set_sleep(Sleep sleep) { sleep_ = std::move(sleep); }

  const std::string& addr() const { return endpoint_.addr; }
  // The id of the last request line built on this client (0 before the first).
  uint64_t next_id() const { return next_id_; }
  bool connected() const;

  // Opens a connection to addr (closing the one held before) and, with a token, writes the
  // {"auth": token} line first. On failure the previous state is kept.
  boost::asio::awaitable<base::Status> connect();

  // One request; returns the reply's "result". Errors: the service's "message" (Errc::Rpc, with
  // the reply's code in rpc_code),
  // "empty response from RPC server", "missing result field", the JSON reader's message, or the
  // operating system's message.
  boost::asio::awaitable<base::Result<rpc::Value>> call(std::string method, nlohmann::json params);

  boost::asio::awaitable<base::Result<AgentStatus>> get_status();
  boost::asio::awaitable<base::Result<PortfolioResponse>> get_spot();
  boost::asio::awaitable<base::Result<PerpsResponse>> get_perps();
  boost::asio::awaitable<base::Result<WatchlistResponse>> get_watchlist(std::vector<std::string> symbols);
  boost::asio::awaitable<base::Result<LlmConfigResponse>> get_config();
  boost::asio::awaitable<base::Result<ListProvidersResponse>> list_providers();
  boost::asio::awaitable<base::Result<SwitchProviderResponse>> switch_provider(std::string provider, std::string model);
  boost::asio::awaitable<base::Result<SetApiKeyResponse>> set_api_key(std::string provider, std::string api_key);
  boost::asio::awaitable<base::Result<ListSessionsResponse>> list_sessions();
  boost::asio::awaitable<base::Result<CurrentSessionResponse>> get_current_session();
  boost::asio::awaitable<base::Result<CreateSessionResponse>> create_session();
  boost::asio::awaitable<base::Result<SwitchSessionResponse>> switch_session(std::string thread_id);
  boost::asio::awaitable<base::Result<DeleteSessionResponse>> delete_session(std::string thread_id);
  boost::asio::awaitable<base::Result<GetChatHistoryResponse>> get_chat_history(std::string thread_id);
  boost::asio::awaitable<base::Result<SaveChatHistoryResponse>> save_chat_history(std::string thread_id,
                                                                                  std::vector<ChatMessageData> messages,
                                                                                  uint64_t revision);
  boost::asio::awaitable<base::Result<ResumeTradeApprovalResponse>> resume_trade_approval(std::string approval_id,
                                                                                          bool approved);

  // One chat turn on a connection of its own (request id 1, no retry). Sends every event that
  // reads on `events`, waiting while the channel is full, then the end message (see
  // StreamEventChannel). Succeeds at the final line or when the receiver has let go; fails with an
  // error line's message ("Unknown error" when it has none), with "stream ended unexpectedly" when
  // the connection ends before the final line, or with a connect, write or read failure. The
  // connection is closed however the call ends.
  static boost::asio::awaitable<base::Status> chat_stream(Endpoint endpoint, std::string message,
                                                          std::vector<ChatMessageData> history,
                                                          std::optional<std::string> thread_id,
                                                          std::shared_ptr<StreamEventChannel> events);

 private:
  boost::asio::awaitable<base::Result<rpc::Value>> attempt(const std::string& method, const nlohmann::json& params);
  boost::asio::awaitable<base::Status> write_all(std::string bytes);
  boost::asio::awaitable<base::Result<std::string>> read_line(bool* at_end);
  boost::asio::awaitable<base::Status> stream_turn(std::string message, std::vector<ChatMessageData> history,
                                                   std::optional<std::string> thread_id,
                                                   std::shared_ptr<StreamEventChannel> events);
  void disconnect();

  boost::asio::any_io_executor executor_;
  Endpoint endpoint_;
  std::optional<boost::asio::ip::tcp::socket> socket_;
  rpc::LineBuffer buffer_;
  uint64_t next_id_ = 0;
  bool desynced_ = false;    // an overlong reply was left half read
  bool peer_ended_ = false;  // the service closed its sending side
  Sleep sleep_;
};

// The core's answer while its agent is still being built: code -32000 with "Agent unavailable: agent
// service is still initializing". A failed build carries the same code, so the reason is compared
// whole, here where the protocol is read, and nowhere else.
bool is_agent_initializing(const base::Error& e);

}  // namespace tavik
