#pragma once
// A real core listener on 127.0.0.1, port 0, running its event loop on a thread of its own, for
// tests and benchmarks that talk to it over raw TCP. Plus the three agent states the protocol
// layer distinguishes: still initializing, failed, ready with a test agent service.

#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/server/json_rpc.hpp"
#include "core/server/rpc_methods.hpp"
#include "core/server/tcp_server.hpp"
#include "core/server/test_agent_service.hpp"
#include "exchange/portfolio/portfolio_service.hpp"
#include "support/core_line_client.hpp"

namespace core::testing {

inline AgentAccess initializingAgent() {
  return {[] { return AgentServicePtr(); }, [] { return std::optional<std::string>(); }};
}
inline AgentAccess failedAgent(std::string message) {
  return {[] { return AgentServicePtr(); }, [message] { return std::optional<std::string>(message); }};
}
inline AgentAccess readyAgent(std::shared_ptr<deep_agent::AgentService> service) {
  return {[service] { return service; }, [] { return std::optional<std::string>(); }};
}

class TestCoreServer {
 public:
  struct Options {
    AgentAccess agent = initializingAgent();
    std::shared_ptr<PortfolioService> portfolio;
    std::optional<std::string> token;
    std::chrono::milliseconds authTimeout = std::chrono::seconds(5);
    size_t maxLineBytes = kMaxRequestLineBytes;

    static Options withAgent(AgentAccess a) {
      Options o;
      o.agent = std::move(a);
      return o;
    }
  };

  explicit TestCoreServer(Options o) : work_(boost::asio::make_work_guard(io_)) {
    if (!o.portfolio) o.portfolio = std::make_shared<PortfolioService>(nullptr, nullptr);
    TcpServerOptions t;
    t.server = std::make_shared<JsonRpcDispatcher>(createRpcMethods({o.portfolio, o.agent}));
    t.host = "127.0.0.1";
    t.port = 0;
    t.streaming = o.agent;
    t.authToken = o.token;
    t.authTimeout = o.authTimeout;
    t.maxLineBytes = o.maxLineBytes;
    server_ = startTcpServer(io_, std::move(t));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestCoreServer() {
    work_.reset();
    boost::asio::post(io_, [this] {
      server_->close();
      io_.stop();
    });
    thread_.join();
  }

  uint16_t port() const { return server_->port(); }
  test_support::LineClient connect() const { return test_support::LineClient::connect(port()); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::shared_ptr<TcpServer> server_;
  std::thread thread_;
};

}  // namespace core::testing
