// tavik-core: the headless core service. Reads its environment, sets up its log, builds the
// exchange, portfolio and agent services, listens for the front end on loopback TCP and serves
// newline-delimited JSON-RPC until it is terminated or interrupted (SIGINT exits 0).

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/spawn.hpp"
#include "core/banner.hpp"
#include "core/config.hpp"
#include "core/server/agent_runtime.hpp"
#include "core/server/json_rpc.hpp"
#include "core/server/rpc_methods.hpp"
#include "core/server/tcp_server.hpp"
#include "deep_agent/logger.hpp"
#include "deep_agent/service/deep_agent_service.hpp"
#include "exchange/manager.hpp"
#include "exchange/portfolio/portfolio_service.hpp"
#include "exchange/pricing/price_service.hpp"
#include "exchange/screener/dex_screener_client.hpp"
#include "exchange/trending/trending_service.hpp"
#include "fs/folders.hpp"
#include "trading_tools/tool_sets.hpp"

namespace {

namespace asio = boost::asio;

[[noreturn]] void exitNow(int status) {
  deep_agent::flushLogger();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

void setUpLog() {
  auto settings = core::resolveLogSettings(core::processEnv);
  if (settings.warning) fmt::print(stderr, "{}\n", *settings.warning);
  // ~/.tavik holds keys and chat history: folders made here are the owner's alone.
  auto logs = files::home_dir().value_or(".") / files::kTavikFolder / "logs";
  (void)files::make_dirs(logs);
  auto st = deep_agent::initLogger(
      {(logs / "deep-agent.log").string(), settings.level, settings.console, settings.production});
  // The service is still useful without its log; say so once and go on.
  if (!st) fmt::print(stderr, "Log disabled: {}\n", st.error().message());
}

asio::awaitable<std::optional<base::Result<core::AgentServicePtr>>> createAgentService(deep_agent::ToolSets sets,
                                                                                       asio::any_io_executor loop) {
  deep_agent::DeepAgentServiceOptions options;
  options.loop = std::move(loop);
  co_return co_await deep_agent::createDeepAgentService(std::move(sets), std::move(options));
}

// The agent's creation opens (on a first start: creates) the session database, blocking work
// that would hold back every answer of the loop, agent.status included. It runs on `thread`; the
// service is handed back on the loop, the only thread that uses it afterwards (its background
// MCP load included).
asio::awaitable<base::Result<core::AgentServicePtr>> createAgentServiceOn(asio::any_io_executor thread,
                                                                          deep_agent::ToolSets sets) {
  auto loop = co_await asio::this_coro::executor;
  auto [e, created] =
      co_await asio::co_spawn(thread, createAgentService(std::move(sets), loop), asio::as_tuple(asio::use_awaitable));
  if (e || !created) co_return base::fail("agent service creation failed unexpectedly");
  co_return std::move(*created);
}

asio::awaitable<void> onInterrupt(std::shared_ptr<core::TcpServer> server, std::shared_ptr<core::AgentRuntime> runtime,
                                  std::shared_ptr<exchange::ExchangeManager> exchanges) {
  server->close();
  auto st = co_await runtime->close();
  if (!st) fmt::print(stderr, "Agent shutdown error: {}\n", st.error().message());
  // Started, not awaited: the process ends right after.
  auto ex = co_await asio::this_coro::executor;
  base::spawn(ex, "close exchanges", exchanges->closeAll());
  exitNow(0);
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // A core started by hand reads the developer's .env; the launcher's environment is complete.
  if (core::processEnv("TAVIK_EMBEDDED") != std::optional<std::string>("1")) core::loadEnvFile(".env");

  auto config = core::loadConfig(core::processEnv);
  if (!config) {
    fmt::print(stderr, "{}\n", config.error().message());
    return 1;
  }
  if (config->rpcHost.empty()) config->rpcHost = "127.0.0.1";
  // Anyone who reaches the port can read histories and approve orders: never listen beyond loopback.
  if (!core::isLoopbackHost(config->rpcHost)) {
    fmt::print(stderr, "TAVIK_RPC_HOST must be a loopback address (127.0.0.1, ::1 or localhost), not \"{}\"\n",
               config->rpcHost);
    return 1;
  }

  setUpLog();

  asio::io_context io(1);
  asio::thread_pool setUpThread(1);
  auto screener = std::make_shared<exchange::DexScreenerClient>(config->marketData.dexScreenerBaseUrl);
  auto exchanges = std::make_shared<exchange::ExchangeManager>(config->binance, config->solana,
                                                               std::make_shared<exchange::TrendingService>(screener));
  exchange::PriceServiceOptions priceOptions;
  priceOptions.binance = config->binance;
  priceOptions.solana = config->solana;
  auto prices = std::make_shared<exchange::PriceService>(std::move(priceOptions));
  auto portfolio = std::make_shared<exchange::PortfolioService>(exchanges, prices);
  auto runtime = core::initAgentRuntime(io.get_executor(), trading_tools::buildToolSets(exchanges, portfolio),
                                        [thread = setUpThread.get_executor()](deep_agent::ToolSets sets) {
                                          return createAgentServiceOn(thread, std::move(sets));
                                        });
  base::spawn(io.get_executor(), "exchange warmup", exchanges->warmupAll());

  auto access = core::agentAccess(runtime);
  auto dispatcher = std::make_shared<core::JsonRpcDispatcher>(core::createRpcMethods({portfolio, access}));
  core::TcpServerOptions options;
  options.server = dispatcher;
  options.host = config->rpcHost;
  options.port = config->rpcPort;
  options.streaming = access;
  if (auto token = core::processEnv("TAVIK_RPC_TOKEN"); token && !token->empty()) options.authToken = *token;
  // A service that cannot listen is useless to the front end: end it rather than run deaf.
  options.onListenError = [](const std::string&) { exitNow(1); };
  auto server = core::startTcpServer(io, std::move(options));

  {
    // One write, so a reader of core.log never sees half a banner.
    auto text = core::banner(config->rpcHost, config->rpcPort);
    std::fflush(stdout);
    for (size_t done = 0; done < text.size();) {
      auto n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }

  asio::signal_set interrupt(io, SIGINT);
  interrupt.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) base::spawn(io.get_executor(), "interrupt", onInterrupt(server, runtime, exchanges));
  });

  io.run();
  return 0;
}
