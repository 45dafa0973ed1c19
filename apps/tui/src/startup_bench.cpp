// Start-up cost of the front end with the real embedded core: from the settings checks to the
// core's first answer to agent.status (settings check, launch check, port choice, writing out
// and spawning the core, readiness, one status call on a token-authenticated connection), and
// the resident memory of both processes right after.

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "core_process.hpp"
#include "rpc/client.hpp"
#include "settings/launch_config.hpp"
#include "settings/validate.hpp"
#include "support/startup_temp_home.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// VmRSS of a process in kB, from /proc.
double rss_kb(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      double kb = 0;
      in >> kb;
      return kb;
    }
    std::getline(in, key);
  }
  return 0;
}

asio::awaitable<void> start_once(benchmark::State* state, double* core_rss, bool* ok) {
  *ok = false;
  if (!settings::validate_settings().ok()) co_return;
  auto config = settings::load_config();
  if (!config) co_return;
  auto port = tavik::find_free_port("127.0.0.1", tavik::kFirstPort);
  if (!port) co_return;
  auto core = co_await tavik::CoreProcess::start(*config, "127.0.0.1", *port);
  if (!core) {
    state->SkipWithError(core.error().report().c_str());
    co_return;
  }
  if (!(co_await core->wait_ready("127.0.0.1", *port, 20s)).ok()) co_return;
  tavik::Endpoint endpoint;
  endpoint.addr = fmt::format("127.0.0.1:{}", *port);
  endpoint.auth_token = core->rpc_token();
  tavik::RpcClient client(co_await asio::this_coro::executor, endpoint);
  auto status = co_await client.get_status();
  state->PauseTiming();
  *ok = status.ok();
  *core_rss = rss_kb(std::to_string(core->pid()));
  (void)core->shutdown();
  state->ResumeTiming();
}

void BM_StartToAgentStatus(benchmark::State& state) {
  support::StartupTempHome home;
  home.write_settings(R"({"binance": {"api_key": "a", "secret": "s"},
                          "agent": {"provider": "openai", "openai_api_key": "k"}})");
  if (tavik::embedded_files().empty()) {
    state.SkipWithError("this binary carries no core (build tavik-core first)");
    return;
  }
  double core_rss = 0;
  for (auto _ : state) {
    asio::io_context io;
    bool ok = false;
    asio::co_spawn(io, start_once(&state, &core_rss, &ok), asio::detached);
    io.run();
    if (!ok) {
      state.SkipWithError("the core did not answer agent.status");
      return;
    }
  }
  state.counters["rss_tavik_kB"] = rss_kb("self");
  state.counters["rss_core_kB"] = core_rss;
}
BENCHMARK(BM_StartToAgentStatus)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
