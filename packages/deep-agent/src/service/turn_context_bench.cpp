// What a turn and each of its model calls cost before the model is asked, over a growing
// history: turning the front end's history into the window with the running summary's
// bookkeeping (summary load, what it covers, the budget cut), and, before every model call, the
// argument cutting and the size estimate that decides on folding the conversation. Each must grow
// no faster than the history: compare the times per message across the sizes.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "deep_agent/agent/context_steps.hpp"
#include "deep_agent/service/history_window.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace deep_agent;
namespace asio = boost::asio;
using nlohmann::json;

json historyOf(int64_t n) {
  json h = json::array();
  for (int64_t i = 0; i < n; ++i)
    h.push_back({{"role", i % 2 ? "assistant" : "user"},
                 {"content", std::string(i % 2 ? 600 : 120, 'a' + i % 26)},
                 {"timestamp", i}});
  return h;
}

void BM_TurnContext(benchmark::State& state) {
  int64_t n = state.range(0);
  support::TempDir dir;
  auto store = SessionStore::open(dir.file("sessions.db")).value();
  (void)store->saveSummary("t", "The user trades SOL.", n > 6 ? n - 6 : 0);
  json history = historyOf(n);
  size_t windowed = 0;
  for (auto _ : state) {
    asio::io_context io;
    TurnContextInput in{store, nullptr, "t", history, WindowSettings{}, Logger(), ""};
    asio::co_spawn(io, prepareTurnContext(std::move(in)),
                   [&](std::exception_ptr, TurnContext c) { windowed = c.window.size(); });
    io.run();
  }
  benchmark::DoNotOptimize(windowed);
  state.SetComplexityN(n);
}

void BM_BeforeModelCall(benchmark::State& state) {
  int64_t n = state.range(0);
  std::vector<llm::Message> messages;
  std::string longContent(3000, 'x');
  for (int64_t i = 0; i < n; ++i) {
    if (i % 10 == 5) {
      json args = {{"file_path", "/notes/" + std::to_string(i) + ".md"}, {"content", longContent}};
      messages.push_back(llm::Message::assistant("", {{"c" + std::to_string(i), "write_file", args.dump()}}));
      messages.push_back(llm::Message::tool("c" + std::to_string(i), "write_file", "Updated file"));
      ++i;
    } else {
      messages.push_back(i % 2 ? llm::Message::assistant(std::string(600, 'r'))
                               : llm::Message::user(std::string(120, 'q')));
    }
  }
  std::vector<std::string> system = {std::string(6000, 's')};
  std::vector<llm::ToolDefinition> tools(9, {"tool", std::string(300, 'd'), json{{"type", "object"}}});
  agent::truncateOldFileArguments(messages);  // the first call of a run cut them; later calls find them cut
  agent::SummarizationLimits limits{200'000, 64'000};
  for (auto _ : state) {
    size_t cut = agent::truncateOldFileArguments(messages);
    int64_t tokens = agent::estimateRequestTokens(system, messages, tools);
    auto at = agent::summarizationCut(messages, tokens, limits);
    benchmark::DoNotOptimize(cut);
    benchmark::DoNotOptimize(at);
  }
  state.SetComplexityN(n);
}

BENCHMARK(BM_TurnContext)->Arg(125)->Arg(250)->Arg(500)->Arg(1000)->Complexity(benchmark::oN);
BENCHMARK(BM_BeforeModelCall)->Arg(125)->Arg(250)->Arg(500)->Arg(1000)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
