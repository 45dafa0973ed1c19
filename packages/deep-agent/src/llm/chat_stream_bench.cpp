// Tokens per second through a chat client, against the fake provider's raw stream: the same
// scripted reply read once as plain HTTP bytes and once through the client (SSE parsing, JSON
// per event, reply assembly). The ratio is the client's overhead per token.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "deep_agent/llm/chat_model.hpp"
#include "http/client.hpp"
#include "support/llm_fake_server.hpp"

namespace {

using namespace deep_agent::llm;
namespace asio = boost::asio;

// Number of text pieces in the scripted reply. Both rates are worked out from it, and the client
// run is checked against it, so one piece stands for one token throughout.
constexpr int kTokens = 2000;

support::LlmTurnScript longReply() {
  std::vector<std::string> pieces;
  for (int i = 0; i < kTokens; ++i) pieces.push_back(i % 7 == 0 ? " the" : " token");
  return support::LlmTurnScript::says(std::move(pieces));
}

template <class F>
void runOnce(F make) {
  // Each run gets its own io_context, and run() returns once the coroutine has finished. Until
  // then `make` stays alive here, which matters because the lambda's coroutine reads its captures
  // through that closure.
  asio::io_context io;
  asio::co_spawn(io, make(), asio::detached);
  io.run();
}

// The fake server answers in the wire format of the path asked for.
void BM_RawStream(benchmark::State& state, const char* path) {
  support::FakeLlmServer server;
  for (auto _ : state) {
    state.PauseTiming();
    // One reply is queued for the one request of this iteration, inside the pause so that building
    // 2000 strings is not timed.
    server.enqueue(longReply());
    state.ResumeTiming();
    size_t bytes = 0;
    runOnce([&]() -> asio::awaitable<void> {
      http::Request req;
      req.method = "POST";
      req.url = server.url() + path;
      req.body = R"({"model":"m"})";
      auto s = co_await http::open(req);
      if (!s.ok()) co_return;
      for (;;) {
        auto piece = co_await s->read();
        // An empty piece ends the body just as an error does.
        if (!piece.ok() || piece->empty()) break;
        bytes += piece->size();
      }
    });
    // Keeps the optimiser from dropping the byte count, which nothing else reads.
    benchmark::DoNotOptimize(bytes);
  }
  // kIsRate divides the total by the elapsed time: 50 iterations make 100,000 tokens, so 2 seconds
  // would give 50,000 tokens/s.
  state.counters["tokens/s"] = benchmark::Counter(double(kTokens) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_ClientStream(benchmark::State& state, support::LlmWire wire, const char* provider) {
  support::FakeLlmServer server;
  ChatModelOptions o;
  o.provider = provider;
  o.model = "m";
  o.apiKey = "k";
  o.baseUrl = server.url();
  // Made once before the loop, so building the client is not part of the measurement.
  auto model = wire == support::LlmWire::Anthropic ? makeAnthropicModel(o) : makeOpenAiModel(o);
  for (auto _ : state) {
    state.PauseTiming();
    server.enqueue(longReply());
    state.ResumeTiming();
    int pieces = 0;
    runOnce([&]() -> asio::awaitable<void> {
      ChatRequest r;
      r.messages = {Message::user("go")};
      auto res = co_await model->stream(
          std::move(r), [&](const std::string&) { ++pieces; }, nullptr);
      if (!res.ok()) pieces = -1;
    });
    // A failed call sets -1, which can't equal kTokens, so this one test catches both errors and
    // replies with missing or merged pieces.
    if (pieces != kTokens) state.SkipWithError("stream failed");
  }
  state.counters["tokens/s"] = benchmark::Counter(double(kTokens) * state.iterations(), benchmark::Counter::kIsRate);
}

// Wall time is used because waiting on the socket costs this thread no CPU time.
BENCHMARK_CAPTURE(BM_RawStream, anthropic, "/v1/messages")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ClientStream, anthropic, support::LlmWire::Anthropic, "anthropic")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_RawStream, openai, "/v1/chat/completions")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ClientStream, openai, support::LlmWire::OpenAi, "openai")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
