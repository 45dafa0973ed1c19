// Save and load time of a 1,000-message history, the size a long trading session reaches; every
// save of the front end replaces the whole stored history, so this is the cost of each save.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "deep_agent/persistence/session_store.hpp"
#include "support/temp_dir.hpp"

namespace deep_agent {
namespace {

// Roles repeat in threes (0 user, 1 assistant, 2 tool), so 1,000 messages give 334 user, 333
// assistant and 333 tool rows, which fill different optional columns. The timestamp is the same
// throughout, so a load has to order the rows by the sequence they were saved in.
std::vector<ChatMessageData> history(size_t n) {
  std::vector<ChatMessageData> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    ChatMessageData m;
    m.role = i % 3 == 0 ? "user" : (i % 3 == 1 ? "assistant" : "tool");
    m.content = fmt::format("message {}: {}", i, std::string(200, 'x'));
    m.timestamp = 1'700'000'000'000;
    if (m.role == "tool") m.toolName = "get_ticker result";
    if (m.role == "assistant") {
      m.completionMeta = "claude-sonnet · 2.4s";
      m.tokenUsage = TokenUsage{1200, 300, 1500};
    }
    out.push_back(std::move(m));
  }
  return out;
}

void BM_SaveHistory(benchmark::State& state) {
  support::TempDir dir;
  auto store = std::move(SessionStore::open(dir.file("sessions.db"))).value();
  auto messages = history(static_cast<size_t>(state.range(0)));
  // The revision rises with each save, so none is ignored as stale, which would time a save that
  // writes nothing. The first iteration fills an empty session; later ones also replace the rows
  // of the save before.
  int64_t revision = 0;
  for (auto _ : state) {
    auto r = store->saveChatMessages("bench", messages, ++revision);
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SaveHistory)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_LoadHistory(benchmark::State& state) {
  support::TempDir dir;
  auto store = std::move(SessionStore::open(dir.file("sessions.db"))).value();
  (void)store->saveChatMessages("bench", history(static_cast<size_t>(state.range(0))), 1);
  // The history was saved once before this loop, so the save stays out of the measured time.
  for (auto _ : state) {
    auto r = store->loadChatMessages("bench");
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoadHistory)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace deep_agent

BENCHMARK_MAIN();
