// Cost of one frame at 200x60 over a 500-message transcript: draw plus diff when nothing in the
// transcript changed (the cached lines), while a reply streams (finished replies from the memo),
// and the bytes the terminal writes in one idle second of ticks (60 frames).

#include <benchmark/benchmark.h>

#include "app/test_services.hpp"
#include "tui/tui.hpp"
#include "ui/layout.hpp"

namespace tavik::ui {
namespace {

std::string reply(int i) {
  std::string s = "## Market view " + std::to_string(i) + "\n\n";
  s += "BTC is **trading** near `65000` after a *quiet* session; volume is thin and funding is flat. ";
  s += "The order book shows support below and sellers above.\n\n";
  s += "- entry: 64800\n- stop: 63900\n- target: 67200\n\n";
  s += "| pair | last | change |\n|---|---|---|\n| BTC/USDT | 65000 | 1.2% |\n| ETH/USDT | 3400 | -0.4% |\n\n";
  s += "> Not financial advice; size positions to the risk you can carry.\n";
  return s;  // about 1 KB
}

struct Fixture {
  tavik::testing::TestApp t;
  tui::StringSink sink;
  tui::Terminal term{sink, 200, 60};
  MarkdownMemo memo;
  Fixture() {
    for (int i = 0; i < 250; ++i) {
      t->messages.push_back(
          TranscriptMessage::user("question " + std::to_string(i) + " about the market", t->services.clock));
      TranscriptMessage a;
      a.role = Role::Assistant;
      a.content = reply(i);
      a.meta = "done in 2.1s";
      a.token_usage = TokenUsage{1200u, 350u, std::nullopt};
      t->messages.push_back(std::move(a));
    }
    t->chat_scroll = kFollow;
  }
  size_t frame() {
    return term.draw([&](tui::Frame& f) { draw_layout(f, t.app, &memo); });
  }
};

void BM_FrameCached(benchmark::State& state) {
  Fixture fx;
  fx.frame();
  for (auto _ : state) {
    fx.t->spinner_frame++;  // the sidebar's bouncing dot changes: a real diff every frame
    benchmark::DoNotOptimize(fx.frame());
  }
}
BENCHMARK(BM_FrameCached)->Unit(benchmark::kMicrosecond);

void BM_FrameStreaming(benchmark::State& state) {
  Fixture fx;
  TranscriptMessage s;
  s.role = Role::Assistant;
  s.streaming = true;
  fx.t->messages.push_back(s);
  fx.t->streaming = true;
  fx.frame();
  int n = 0;
  for (auto _ : state) {
    fx.t->messages.back().content += "token" + std::to_string(n++) + " ";
    fx.t->spinner_frame++;
    benchmark::DoNotOptimize(fx.frame());
  }
}
BENCHMARK(BM_FrameStreaming)->Unit(benchmark::kMicrosecond);

void BM_FrameAfterTranscriptChange(benchmark::State& state) {
  Fixture fx;
  fx.frame();
  for (auto _ : state) {
    fx.t->chat_generation++;  // e.g. a tool group folded: every line rebuilt, replies from the memo
    benchmark::DoNotOptimize(fx.frame());
  }
}
BENCHMARK(BM_FrameAfterTranscriptChange)->Unit(benchmark::kMicrosecond);

void BM_FirstFrameNoCache(benchmark::State& state) {
  for (auto _ : state) {
    Fixture fx;
    benchmark::DoNotOptimize(fx.frame());
  }
}
BENCHMARK(BM_FirstFrameNoCache)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_IdleSecondBytes(benchmark::State& state) {
  Fixture fx;
  fx.frame();
  size_t bytes = 0, seconds = 0;
  for (auto _ : state) {
    for (int i = 0; i < 60; ++i) {
      fx.t.world->advance(std::chrono::milliseconds(16));
      fx.t->on_tick();
      bytes += fx.frame();
    }
    ++seconds;
  }
  state.counters["bytes_per_idle_second"] = double(bytes) / double(seconds);
}
BENCHMARK(BM_IdleSecondBytes)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavik::ui

BENCHMARK_MAIN();
