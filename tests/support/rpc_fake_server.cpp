/*
 * Answers JSON-RPC lines over loopback TCP from scripts, on a background thread that runs an
 * io_context. The accept loop starts one session coroutine per connection; a session reads a line,
 * records it, fetches the next reply for its method and runs that reply's actions before reading
 * again. Tests and coroutines share only Impl, guarded by its mutex, and its condition variable
 * wakes wait_until. Actions are plain data whose id placeholder is filled in when a request
 * arrives.
 */
#include "support/rpc_fake_server.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace support {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
// Errors come back as the first tuple element instead of being thrown, so a dropped connection is
// an ordinary branch in the coroutines.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

std::string with_id(std::string bytes, const std::string& id) {
  // The search resumes after the inserted id, so an id that itself contains the placeholder is not
  // expanded again.
  for (size_t at = bytes.find("{id}"); at != std::string::npos; at = bytes.find("{id}", at + id.size()))
    bytes.replace(at, 4, id);
  return bytes;
}

// The placeholder stands unquoted because the id is put in as dumped JSON: 7 stays 7, and a string
// id brings its own quotes.
std::string envelope(const std::string& member, const nlohmann::json& value) {
  return R"({"jsonrpc":"2.0","id":{id},")" + member + "\":" + value.dump() + "}";
}
}  // namespace

// What the server's coroutines share with the test thread. It owns no I/O object: those live in
// the coroutine frames, which go with the io_context.
struct RpcFakeServer::Impl {
  // Guards the fields below. It is never held across a co_await, which would block the test thread
  // while a coroutine is suspended.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  struct Script {
    std::vector<Reply> replies;
    size_t next = 0;
  };
  std::map<std::string, Script> scripts;
  std::optional<std::string> token;
  bool close_on_accept = false;
  // Only grows, so an index from add_connection stays valid, while a reference to an element could
  // dangle once the vector reallocates.
  std::vector<Connection> connections;

  void changed() { cv.notify_all(); }

  size_t add_connection() {
    std::lock_guard lock(mu);
    connections.emplace_back();
    changed();
    return connections.size() - 1;
  }
  void record(size_t index, std::string line) {
    std::lock_guard lock(mu);
    connections[index].lines.push_back(std::move(line));
    changed();
  }
  void mark_closed(size_t index) {
    std::lock_guard lock(mu);
    connections[index].closed_by_client = true;
    changed();
  }
  std::optional<Reply> reply_for(const std::string& method) {
    std::lock_guard lock(mu);
    auto it = scripts.find(method);
    // An empty list of replies counts as no script; a list holding one empty reply does not, and
    // leads to silence.
    if (it == scripts.end() || it->second.replies.empty()) return std::nullopt;
    auto& s = it->second;
    // With two replies, requests 1, 2 and 3 get replies 0, 1 and 1. The position belongs to the
    // method, so all connections advance it together.
    Reply r = s.replies[std::min(s.next, s.replies.size() - 1)];
    ++s.next;
    return r;
  }
};

namespace {

using ImplPtr = std::shared_ptr<RpcFakeServer::Impl>;

// Runs one reply; false when the connection is gone (closed by the script or by the client).
asio::awaitable<bool> run_reply(ImplPtr self, std::shared_ptr<tcp::socket> socket, size_t index,
                                RpcFakeServer::Reply reply, std::string id) {
  using Kind = RpcFakeServer::Action::Kind;
  for (const auto& action : reply) {
    switch (action.kind) {
      case Kind::Write: {
        // Must stay alive in the coroutine frame until the write completes, since asio::buffer
        // only points at it.
        const std::string bytes = with_id(action.bytes, id);
        auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(bytes), kUse);
        if (ec) {
          self->mark_closed(index);
          co_return false;
        }
        break;
      }
      // The script's own close leaves closed_by_client false; returning false ends the session.
      case Kind::Close: {
        boost::system::error_code ignored;
        socket->shutdown(tcp::socket::shutdown_both, ignored);
        socket->close(ignored);
        co_return false;
      }
      case Kind::Sleep: {
        asio::steady_timer timer(socket->get_executor(), action.delay);
        co_await timer.async_wait(kUse);
        break;
      }
      // Leaves the loop only on a failed write, so later actions of the reply do not run. TCP can
      // still accept a write after the peer has closed, so the close may show one or more
      // intervals late.
      case Kind::RepeatUntilClosed: {
        const std::string line = with_id(action.bytes, id);
        for (;;) {
          auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(line), kUse);
          if (ec) {
            self->mark_closed(index);
            co_return false;
          }
          asio::steady_timer timer(socket->get_executor(), action.delay);
          co_await timer.async_wait(kUse);
        }
      }
    }
  }
  co_return true;
}

asio::awaitable<void> session(ImplPtr self, tcp::socket accepted) {
  auto socket = std::make_shared<tcp::socket>(std::move(accepted));
  const size_t index = self->add_connection();
  bool close_now;
  std::optional<std::string> token;
  {
    // Copied once per connection, so changing these settings affects only sessions that start
    // afterwards.
    std::lock_guard lock(self->mu);
    close_now = self->close_on_accept;
    token = self->token;
  }
  if (close_now) {
    boost::system::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_both, ignored);
    socket->close(ignored);
    co_return;
  }
  std::string buffer;
  bool first = true;
  for (;;) {
    // May read past the line feed: n counts up to and including it, and the rest waits in buffer.
    // If "ab\ncd" arrives, n is 3, the line is "ab" and "cd" stays for the next round.
    auto [ec, n] = co_await asio::async_read_until(*socket, asio::dynamic_buffer(buffer), '\n', kUse);
    if (ec) {
      // An aborted read was cancelled on this side, so it is not put down to the client.
      if (ec != asio::error::operation_aborted) self->mark_closed(index);
      co_return;
    }
    std::string line = buffer.substr(0, n - 1);
    buffer.erase(0, n);
    self->record(index, line);
    if (first && token) {
      first = false;
      // Compared as text with the compact dump, so even an added space makes the line fail.
      if (line != nlohmann::json{{"auth", *token}}.dump()) {
        boost::system::error_code ignored;
        socket->close(ignored);
        co_return;
      }
      continue;
    }
    first = false;
    auto request = nlohmann::json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object()) continue;
    std::string id = request.contains("id") ? request["id"].dump() : "null";
    std::string method = request.value("method", std::string());
    auto reply = self->reply_for(method);
    if (!reply) reply = RpcFakeServer::Reply{RpcFakeServer::error(-32601, "Method not found: " + method)};
    if (!co_await run_reply(self, socket, index, std::move(*reply), id)) co_return;
  }
}

asio::awaitable<void> accept_loop(ImplPtr self, tcp::acceptor acceptor) {
  for (;;) {
    std::tuple<boost::system::error_code, tcp::socket> accepted = co_await acceptor.async_accept(kUse);
    if (std::get<0>(accepted)) co_return;
    // Spawned rather than awaited, so a session that sleeps or hangs does not hold up the next
    // accept.
    asio::co_spawn(acceptor.get_executor(), session(self, std::move(std::get<1>(accepted))), asio::detached);
  }
}

}  // namespace

RpcFakeServer::Action RpcFakeServer::line(std::string text) { return {Action::Kind::Write, std::move(text) + "\n"}; }
RpcFakeServer::Action RpcFakeServer::raw(std::string bytes) { return {Action::Kind::Write, std::move(bytes)}; }
RpcFakeServer::Action RpcFakeServer::result(const nlohmann::json& value) { return line(envelope("result", value)); }
RpcFakeServer::Action RpcFakeServer::error(int code, std::string message) {
  return line(envelope("error", {{"code", code}, {"message", std::move(message)}}));
}
RpcFakeServer::Action RpcFakeServer::event(const nlohmann::json& event) {
  return line(R"({"jsonrpc":"2.0","id":{id},"result":{"stream":true,"event":)" + event.dump() + "}}");
}
RpcFakeServer::Action RpcFakeServer::stream_done() {
  return line(R"({"jsonrpc":"2.0","id":{id},"result":{"stream":false,"done":true}})");
}
RpcFakeServer::Action RpcFakeServer::close() { return {Action::Kind::Close, {}}; }
RpcFakeServer::Action RpcFakeServer::sleep(std::chrono::milliseconds delay) { return {Action::Kind::Sleep, {}, delay}; }
RpcFakeServer::Action RpcFakeServer::repeat_until_closed(std::string text, std::chrono::milliseconds interval) {
  return {Action::Kind::RepeatUntilClosed, std::move(text) + "\n", interval};
}

// Port 0 lets the system pick a free port, which is read back before the thread starts. The socket
// already listens when the constructor returns, so a client can connect at once.
RpcFakeServer::RpcFakeServer() : impl_(std::make_shared<Impl>()), io_(std::make_unique<asio::io_context>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  tcp::acceptor acceptor(*io_);
  acceptor.open(ep.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen();
  port_ = acceptor.local_endpoint().port();
  asio::co_spawn(*io_, accept_loop(impl_, std::move(acceptor)), asio::detached);
  thread_ = std::thread([io = io_.get()] { io->run(); });
}

// The join must come before the reset: until run() has returned, the thread still uses the
// io_context.
RpcFakeServer::~RpcFakeServer() {
  io_->stop();
  thread_.join();
  // Destroys the suspended coroutines, closing the listening socket and every connection.
  io_.reset();
}

std::string RpcFakeServer::addr() const { return "127.0.0.1:" + std::to_string(port_); }

// Replaces any earlier script of this method and starts again at the first reply.
void RpcFakeServer::on(std::string method, std::vector<Reply> replies) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[std::move(method)] = Impl::Script{std::move(replies), 0};
}

void RpcFakeServer::require_token(std::string token) {
  std::lock_guard lock(impl_->mu);
  impl_->token = std::move(token);
}

void RpcFakeServer::close_on_accept(bool enabled) {
  std::lock_guard lock(impl_->mu);
  impl_->close_on_accept = enabled;
}

std::vector<RpcFakeServer::Connection> RpcFakeServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

std::vector<std::string> RpcFakeServer::lines() const {
  std::vector<std::string> out;
  for (auto& c : connections()) out.insert(out.end(), c.lines.begin(), c.lines.end());
  return out;
}

std::vector<nlohmann::json> RpcFakeServer::requests() const {
  std::vector<nlohmann::json> out;
  for (const auto& l : lines()) {
    auto j = nlohmann::json::parse(l, nullptr, false);
    if (!j.is_discarded() && j.is_object() && j.contains("method")) out.push_back(std::move(j));
  }
  return out;
}

bool RpcFakeServer::wait_until(const std::function<bool(const std::vector<Connection>&)>& pred,
                               std::chrono::milliseconds timeout) const {
  // The predicate runs with the mutex held, so it must look only at its argument; calling
  // connections(), lines() or requests() from it would lock the same mutex twice.
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return pred(impl_->connections); });
}

}  // namespace support
