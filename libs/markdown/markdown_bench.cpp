// Markdown rendering cost of a chat transcript: a finished reply of about 1 KB with the usual
// blocks, rendered and parsed back into spans as the chat view does on a cache miss.
#include <benchmark/benchmark.h>

#include "markdown/ansi.hpp"
#include "markdown/render.hpp"

namespace {

const char* kReply =
    "## BTC/USDT overview\n\nThe price is **97,250.10** (up *1.2%* in 24 h). Funding is `0.0100%`, open "
    "interest rising.\n\n- Support near 95,800\n- Resistance at 98,400\n  - a break above targets 100k\n\n"
    "| Level | Price | Note |\n|---|---:|---|\n| S1 | 95,800 | prior low |\n| R1 | 98,400 | range top |\n\n"
    "> Not financial advice.\n\n```\nplace market buy 0.001 BTC/USDT\n```\n";

void BM_RenderReply(benchmark::State& state) {
  const auto skin = markdown::Skin::default_skin();
  for (auto _ : state) {
    auto lines = markdown::parse_ansi(markdown::render(kReply, skin, 120));
    benchmark::DoNotOptimize(lines);
  }
}
BENCHMARK(BM_RenderReply)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
