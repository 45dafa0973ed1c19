/*
 * Accepts TCP connections and serves newline-separated JSON-RPC on them, with an optional first
 * line that authenticates the peer. Each connection runs a reader, which decodes lines and spawns
 * a handler for each request, and a writer, which drains the queue the handlers fill. They share
 * the queue and a few flags without locks, so code touching a connection must not run in parallel
 * with other code of that connection. Ending goes one of two ways: a peer that stops sending still
 * gets what is queued, while a failure drops it.
 */
#include "core/server/tcp_server.hpp"

#include <sodium.h>

#include <deque>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/json_nesting.hpp"
#include "base/spawn.hpp"
#include "core/server/json_rpc.hpp"
#include "core/server/line_decoder.hpp"
#include "core/server/streaming.hpp"
#include "rpc/line_buffer.hpp"

namespace core {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using nlohmann::json;
// Errors arrive as the first element of the awaited result instead of being thrown, so the loops
// below can branch on them.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

struct Shared {
  std::shared_ptr<JsonRpcDispatcher> dispatcher;
  AgentAccess streaming;
  // Empty when no token is configured; connections then start out authenticated.
  std::optional<std::string> expectedAuthLine;
  std::chrono::milliseconds authTimeout;
  std::chrono::milliseconds acceptBackoff;
  size_t maxLineBytes;
};

class Connection : public StreamConnection, public std::enable_shared_from_this<Connection> {
 public:
  // The initialisers depend on the order of the fields: the channel and the timer take their
  // executor from socket_, and the decoder and authed_ read shared_, since the parameter has been
  // moved from by then.
  Connection(tcp::socket socket, std::shared_ptr<const Shared> shared)
      : socket_(std::move(socket)),
        wake_(socket_.get_executor(), 1),
        authDeadline_(socket_.get_executor()),
        shared_(std::move(shared)),
        decoder_(shared_->maxLineBytes),
        authed_(!shared_->expectedAuthLine) {
    // Replies are first tried with a write that must not wait (sendReply); the writer handles the rest.
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
  }

  // Each coroutine holds a shared pointer to the connection, so it lives until the last of them,
  // and the last request handler, is done. It needs an owning shared pointer already, so it can't
  // be called from the constructor.
  void start() {
    auto ex = socket_.get_executor();
    base::spawn(ex, "connection reader", reader(shared_from_this()));
    base::spawn(ex, "connection writer", writer(shared_from_this()));
    if (!authed_) base::spawn(ex, "connection auth deadline", authWatch(shared_from_this()));
  }

  void send(std::string line) override {
    if (!accepting_) return;
    line += '\n';
    queue_.push_back(std::move(line));
    wakeWriter();
  }

  // A request's one reply: written at once when nothing is queued or being written (a round trip
  // then costs no turn of the writer), else queued behind what is.
  void sendReply(std::string line) {
    if (!accepting_) return;
    line += '\n';
    if (queue_.empty() && !writing_ && !closed_) {
      boost::system::error_code ec;
      size_t n = socket_.write_some(asio::buffer(line), ec);
      if (!ec && n == line.size()) return;
      // The rest (all of it after an error) goes through the writer, which reports a failure.
      if (!ec) line.erase(0, n);
    }
    queue_.push_back(std::move(line));
    wakeWriter();
  }

  void onEnd(std::function<void()> f) override {
    if (ended_) {
      f();
      return;
    }
    endListeners_.push_back(std::move(f));
  }

 private:
  static asio::awaitable<void> reader(std::shared_ptr<Connection> self) { co_await self->readLoop(); }
  static asio::awaitable<void> writer(std::shared_ptr<Connection> self) { co_await self->writeLoop(); }

  static asio::awaitable<void> authWatch(std::shared_ptr<Connection> self) {
    self->authDeadline_.expires_after(self->shared_->authTimeout);
    auto [ec] = co_await self->authDeadline_.async_wait(kAwait);
    // Cancelling the timer gives an error here. The flag is checked as well because the timer may
    // have expired just before the auth line was accepted, too late to cancel.
    if (!ec && !self->authed_) self->fail();
  }

  asio::awaitable<void> readLoop() {
    std::string buf(64 * 1024, '\0');
    for (;;) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), kAwait);
      if (ec) {
        if (ec == asio::error::eof) {
          // An end of file only means the peer has finished sending, so queued replies may still
          // reach it. Other errors end the connection at once.
          co_await peerEnded();
        } else {
          fail();
        }
        co_return;
      }
      auto items = decoder_.feed(std::string_view(buf.data(), n));
      // An unauthenticated peer gets no more than one short line buffered.
      if (!authed_ && items.empty() && decoder_.pendingSize() > kMaxAuthLineBytes) {
        fail();
        co_return;
      }
      for (auto& item : items) {
        if (!authed_) {
          if (item.kind != LineDecoder::Item::Line || !authLineMatches(item.text)) {
            fail();
            co_return;
          }
          // Success is not acknowledged. The loop goes on with the remaining items, since the auth
          // line and the first requests may arrive in the same read.
          authed_ = true;
          authDeadline_.cancel();
          continue;
        }
        if (item.kind == LineDecoder::Item::TooLong) {
          // The id is null because the line was never parsed. The connection stays open for
          // further requests.
          send(rpc::encode_json(errorReply(nullptr, rpc_code::kInvalidRequest,
                                           fmt::format("Request line longer than {} bytes", shared_->maxLineBytes))));
          continue;
        }
        // Each line gets its own coroutine, so a long chat turn does not hold up reading. Replies
        // can therefore leave in a different order from their requests, and the peer has to match
        // them by id.
        base::spawn(socket_.get_executor(), "rpc line", serveLine(shared_from_this(), std::move(item.text)));
      }
      if (closed_) co_return;
    }
  }

  // The match is byte for byte against the compact JSON built at start. For the token abc that is
  // {"auth":"abc"}, 14 bytes; the same object with a space after the colon has 15 and is refused.
  // The lengths must agree before sodium_memcmp, which reads the same number of bytes from both
  // and takes the same time wherever they differ.
  bool authLineMatches(const std::string& line) const {
    const auto& expected = *shared_->expectedAuthLine;
    if (line.size() != expected.size()) return false;
    return sodium_memcmp(line.data(), expected.data(), expected.size()) == 0;
  }

  static asio::awaitable<void> serveLine(std::shared_ptr<Connection> self, std::string line) {
    // Deep values are copied and written recursively: an absurdly nested line is refused unparsed.
    if (!base::json_nesting_within(line, kMaxJsonNesting)) {
      self->send(rpc::encode_json(errorReply(nullptr, rpc_code::kInvalidRequest,
                                             fmt::format("Request nested deeper than {} levels", kMaxJsonNesting))));
      co_return;
    }
    // Parsing does not throw: malformed text gives a discarded value, which is not an object and
    // so goes on to the dispatcher.
    json parsed = json::parse(line, nullptr, false);
    if (parsed.is_object()) {
      auto method = parsed.find("method");
      if (method != parsed.end() && method->is_string() &&
          method->get_ref<const std::string&>() == "agent.chatStream") {
        std::optional<json> id;
        // Id and arguments are copied, not moved, because parsed must still be whole for the
        // dispatcher if the streaming handler declines the line.
        if (auto it = parsed.find("id"); it != parsed.end()) id = *it;
        std::optional<json> args;
        if (auto p = parsed.find("params"); p != parsed.end()) {
          if (p->is_array()) {
            // Params of [{"message":"hi"}] and of {"message":"hi"} give the same arguments; an
            // empty list gives none.
            if (!p->empty()) args = (*p)[0];
          } else {
            args = *p;
          }
        }
        // Named arguments: GCC 12 mishandles temporaries with destructors inside co_await operands.
        AgentAccess access = self->shared_->streaming;
        std::shared_ptr<StreamConnection> connection = self;
        bool handled =
            co_await handleStreamingChat(std::move(access), std::move(connection), std::move(id), std::move(args));
        if (handled) co_return;
      }
    }
    auto reply = co_await self->shared_->dispatcher->handle(std::move(parsed));
    // The dispatcher may return no reply, and then nothing is written.
    if (reply) self->sendReply(rpc::encode_json(*reply));
  }

  asio::awaitable<void> writeLoop() {
    for (;;) {
      while (!queue_.empty() && !closed_) {
        // Everything queued goes out in one gathered write: a burst of stream events costs one
        // system call, not one per line. Lines stay whole and in order.
        std::vector<std::string> batch;
        std::vector<asio::const_buffer> buffers;
        while (!queue_.empty() && buffers.size() < 64) {
          batch.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
        // The buffers point into the strings, so they are made only once the batch has stopped
        // growing: a reallocation moves the strings, and short ones keep their text inside the
        // object. The batch must outlive the write.
        for (const auto& line : batch) buffers.push_back(asio::buffer(line));
        writing_ = true;
        auto [ec, n] = co_await asio::async_write(socket_, buffers, kAwait);
        writing_ = false;
        if (ec) {
          fail();
          co_return;
        }
      }
      // Tested again because the connection may have been closed while the write was awaited.
      if (closed_) co_return;
      if (!accepting_) {
        // The peer ended its side and everything queued before that is out: end ours too.
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        close();
        co_return;
      }
      // A channel rather than a timer: waiting on it costs no system call.
      co_await wake_.async_receive(kAwait);
    }
  }

  // The channel holds one signal. When it is full the send fails harmlessly, since the one waiting
  // already makes the writer look at the whole queue. A signal sent while the writer is busy is
  // kept, so no line is left waiting.
  void wakeWriter() { (void)wake_.try_send(boost::system::error_code()); }

  // Lets lines already handed to handlers that answer without waiting queue their replies first;
  // replies that complete later are dropped, the peer having said it sends nothing more.
  asio::awaitable<void> peerEnded() {
    co_await asio::post(socket_.get_executor(), asio::use_awaitable);
    // Cleared before the listeners run, so lines they cause are dropped. The writer is woken last
    // and, with the queue drained and nothing more accepted, shuts the connection down.
    accepting_ = false;
    fireEnd();
    wakeWriter();
  }

  void fail() {
    fireEnd();
    close();
  }

  // May be called repeatedly, by the reader, the writer or the deadline. The flags are set before
  // anything is closed, so a coroutine that resumes with an error finds them in place. Closing the
  // channel is what releases a writer waiting on an empty queue.
  void close() {
    accepting_ = false;
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    boost::system::error_code ignored;
    socket_.close(ignored);
    wake_.close();
    authDeadline_.cancel();
    fireEnd();
  }

  void fireEnd() {
    if (ended_) return;
    ended_ = true;
    // The list is moved out and ended_ set before any call, so a listener that registers another
    // one has it run at once instead of changing the list being walked.
    auto listeners = std::move(endListeners_);
    endListeners_.clear();
    for (auto& f : listeners) f();
  }

  tcp::socket socket_;
  asio::experimental::channel<void(boost::system::error_code)> wake_;
  asio::steady_timer authDeadline_;
  std::shared_ptr<const Shared> shared_;
  LineDecoder decoder_;
  bool authed_;
  std::deque<std::string> queue_;
  bool writing_ = false;  // the writer's batch is on its way: nothing may overtake it
  bool accepting_ = true;
  bool closed_ = false;
  bool ended_ = false;
  std::vector<std::function<void()>> endListeners_;
};

class Server : public TcpServer, public std::enable_shared_from_this<Server> {
 public:
  Server(asio::io_context& io, std::shared_ptr<const Shared> shared)
      : acceptor_(io), backoff_(io), shared_(std::move(shared)) {}

  uint16_t port() const override { return port_; }
  // Stops accepting only; connections already running carry on. The timer is cancelled too, so an
  // accept loop that is backing off ends without waiting out its delay.
  void close() override {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    backoff_.cancel();
  }

  boost::system::error_code listen(const tcp::endpoint& ep) {
    boost::system::error_code ec;
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    // Read back from the socket because a requested port of 0 lets the system choose one.
    if (!ec) port_ = acceptor_.local_endpoint(ec).port();
    return ec;
  }

  static asio::awaitable<void> acceptLoop(std::shared_ptr<Server> self) {
    for (;;) {
      auto [ec, socket] = co_await self->acceptor_.async_accept(kAwait);
      if (ec) {
        // The second test covers a close that came just after the backoff timer expired: that wait
        // reports success, and the next accept fails on the closed acceptor.
        if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) co_return;
        if (outOfResources(ec)) {
          // With no descriptors or memory left, the next accept would probably fail at once as
          // well, so the loop pauses instead of spinning.
          self->backoff_.expires_after(self->shared_->acceptBackoff);
          auto [waited] = co_await self->backoff_.async_wait(kAwait);
          if (waited == asio::error::operation_aborted) co_return;
        }
        continue;  // a connection that failed while being accepted; keep listening
      }
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      // No reference is kept here; the connection's own coroutines keep it alive.
      std::make_shared<Connection>(std::move(socket), self->shared_)->start();
    }
  }

 private:
  static bool outOfResources(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_memory || ec == asio::error::no_buffer_space ||
           ec == boost::system::errc::too_many_files_open_in_system;
  }

  tcp::acceptor acceptor_;
  asio::steady_timer backoff_;
  std::shared_ptr<const Shared> shared_;
  uint16_t port_ = 0;
};

}  // namespace

std::shared_ptr<TcpServer> startTcpServer(asio::io_context& io, TcpServerOptions options) {
  auto shared = std::make_shared<Shared>();
  shared->dispatcher = std::move(options.server);
  shared->streaming = std::move(options.streaming);
  shared->maxLineBytes = options.maxLineBytes;
  shared->authTimeout = options.authTimeout;
  shared->acceptBackoff = options.acceptBackoff;
  if (options.authToken) shared->expectedAuthLine = json{{"auth", *options.authToken}}.dump();

  auto server = std::make_shared<Server>(io, shared);
  // The address parser takes numeric addresses only and looks up no names, so localhost is mapped
  // by hand and any other host name is reported as invalid.
  std::string host = options.host.empty() || options.host == "localhost" ? "127.0.0.1" : options.host;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  std::string failure;
  if (ec) {
    failure = fmt::format("invalid host \"{}\": {}", options.host, ec.message());
  } else if (options.port < 0 || options.port > 65535) {
    failure = fmt::format("invalid port {}", options.port);
  } else if (auto lec = server->listen(tcp::endpoint(address, static_cast<uint16_t>(options.port)))) {
    failure = fmt::format("listen {}:{}: {}", host, options.port, lec.message());
  }
  if (!failure.empty()) {
    // Posted, so the callback never runs inside this call. The caller gets a server object even on
    // failure, with port 0 and no accept loop.
    asio::post(io, [failure, onError = std::move(options.onListenError)] {
      fmt::print(stderr, "TCP server error: {}\n", failure);
      std::fflush(stderr);
      if (onError) onError(failure);
    });
    return server;
  }
  base::spawn(io.get_executor(), "tcp accept", Server::acceptLoop(server));
  return server;
}

}  // namespace core
