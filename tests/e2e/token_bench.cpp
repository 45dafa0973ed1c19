// What the core adds per streamed token: the fake provider's raw stream read straight off its
// socket, against the same stream carried through tavik-core (LLM client, agent loop, event
// mapping, JSON-RPC lines) to a client. Compare the two tokens-per-second counters.
// TAVIK_BENCH_CORE names another core binary (an older build, say) to measure in its place.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "e2e/agent_core_process.hpp"
#include "support/llm_fake_server.hpp"

namespace {

using nlohmann::json;

// CPU seconds (user and system) a process has used so far.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto close = text.rfind(')');  // the command name may hold blanks
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i)
    if (i == 14 || i == 15) ticks += std::stod(f);  // utime, stime
  return ticks / double(::sysconf(_SC_CLK_TCK));
}

support::LlmTurnScript script(int tokens) {
  std::vector<std::string> pieces(static_cast<size_t>(tokens), "tok ");
  return support::LlmTurnScript::says(std::move(pieces));
}

void BM_RawProviderStream(benchmark::State& state) {
  const int tokens = static_cast<int>(state.range(0));
  support::FakeLlmServer llm;
  json body = {{"model", "m"}, {"stream", true}, {"max_tokens", 10}, {"messages", json::array()}};
  std::string text = body.dump();
  std::string request =
      "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
  for (auto _ : state) {
    state.PauseTiming();
    llm.enqueue(script(tokens));
    auto client = test_support::LineClient::connect(llm.http().port());
    state.ResumeTiming();
    client.send(request);
    int seen = 0;
    while (auto line = client.readLine()) {
      if (line->find("text_delta") != std::string::npos) ++seen;
      if (line->find("message_stop") != std::string::npos) break;
    }
    if (seen != tokens) state.SkipWithError("raw stream lost tokens");
  }
  state.counters["tokens/s"] = benchmark::Counter(double(tokens) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_ThroughCore(benchmark::State& state) {
  const int tokens = static_cast<int>(state.range(0));
  support::FakeLlmServer llm;
  agent_e2e::CoreProcess core(llm.url(), {{"ANTHROPIC_API_KEY", "sk-bench"}, {"LOG_LEVEL", "info"}});
  if (const char* other = std::getenv("TAVIK_BENCH_CORE"); other && *other) core.setBinary(other);
  core.seedSession("bench");
  if (!core.start()) {
    state.SkipWithError("core did not start");
    return;
  }
  const double cpuBefore = cpuSeconds(core.pid());
  for (auto _ : state) {
    state.PauseTiming();
    llm.enqueue(script(tokens));
    auto client = core.connect();
    state.ResumeTiming();
    client.send(agent_e2e::chatRequest("go", "bench"));
    int seen = 0;
    while (auto line = client.readLine()) {
      if (line->find(R"("type":"token")") != std::string::npos) ++seen;
      if (line->find(R"("done":true)") != std::string::npos || line->find("\"error\"") != std::string::npos) break;
    }
    if (seen != tokens) state.SkipWithError("core stream lost tokens");
  }
  state.counters["tokens/s"] = benchmark::Counter(double(tokens) * state.iterations(), benchmark::Counter::kIsRate);
  // The core's own cost, steadier than the rate on a busy machine.
  state.counters["core_cpu_us/token"] =
      (cpuSeconds(core.pid()) - cpuBefore) * 1e6 / (double(tokens) * double(state.iterations()));
}

BENCHMARK(BM_RawProviderStream)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ThroughCore)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
