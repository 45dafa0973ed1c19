// Throughput of the core's protocol layer over real loopback TCP: agent.status round trips on one
// connection, and stream-event lines through the streamed chat call (a test agent emitting N
// token events per turn).

#include <benchmark/benchmark.h>

#include "core/server/test_core_server.hpp"

namespace core {
namespace {

using testing::TestAgentService;
using testing::TestCoreServer;

void BM_StatusRoundTrip(benchmark::State& state) {
  auto agent = std::make_shared<TestAgentService>();
  TestCoreServer core(TestCoreServer::Options::withAgent(testing::readyAgent(agent)));
  auto c = core.connect();
  const std::string line = R"({"id":1,"jsonrpc":"2.0","method":"agent.status","params":[]})"
                           "\n";
  for (auto _ : state) {
    if (!c.send(line) || !c.readLine()) {
      state.SkipWithError("no reply");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StatusRoundTrip)->UseRealTime();

void BM_StreamEventLines(benchmark::State& state) {
  const int64_t events = state.range(0);
  auto agent = std::make_shared<TestAgentService>();
  agent->turn = [events](std::string, nlohmann::json, deep_agent::OnStreamEvent on, deep_agent::ChatStreamOptions)
      -> boost::asio::awaitable<base::Status> {
    for (int64_t i = 0; i < events; ++i) on({{"type", "token"}, {"content", "tok "}});
    co_return base::Status{};
  };
  TestCoreServer core(TestCoreServer::Options::withAgent(testing::readyAgent(agent)));
  const std::string request =
      R"({"id":1,"jsonrpc":"2.0","method":"agent.chatStream","params":[{"history":[],"message":"go","threadId":"t"}]})"
      "\n";
  for (auto _ : state) {
    auto c = core.connect();  // one connection per turn, as the front end does
    if (!c.send(request)) {
      state.SkipWithError("send failed");
      break;
    }
    for (int64_t i = 0; i <= events; ++i) {
      if (!c.readLine()) {
        state.SkipWithError("stream ended early");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * events);
  state.counters["event_lines_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * events),
                                                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StreamEventLines)->Arg(1000)->UseRealTime();

}  // namespace
}  // namespace core

BENCHMARK_MAIN();
