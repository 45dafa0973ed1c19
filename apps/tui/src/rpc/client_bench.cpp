// Client-side throughput against the scripted fake service on 127.0.0.1: `agent.status` round
// trips on one connection, and stream-event lines through the streamed call (read, parsed, sent
// on the channel and received). The fake answers from a thread of its own.

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rpc/client.hpp"
#include "support/rpc_fake_server.hpp"

namespace {

namespace asio = boost::asio;
using Fake = support::RpcFakeServer;

// Runs n calls one after another, since a client carries one request at a time. ok turns true only
// after the last of them, so a failure part way shows in the caller.
asio::awaitable<void> status_calls(tavik::RpcClient* client, int n, bool* ok) {
  for (int i = 0; i < n; ++i) {
    auto r = co_await client->get_status();
    if (!r.ok()) {
      *ok = false;
      co_return;
    }
  }
  *ok = true;
}

void BM_StatusRoundTrips(benchmark::State& state) {
  Fake server;
  server.on("agent.status", {{Fake::result({{"connected", true},
                                            {"model", "m"},
                                            {"provider", "openai"},
                                            {"tools_count", 42},
                                            {"mcp_enabled", false},
                                            {"mcp_servers", nlohmann::json::array()},
                                            {"init_error", nullptr}})}});
  asio::io_context io;
  // Lives outside the timed loop, so the connection opened by the first call serves the later
  // batches and the figure is about round trips, not connecting.
  tavik::RpcClient client(io.get_executor(), server.addr());
  constexpr int kBatch = 200;
  for (auto _ : state) {
    bool ok = false;
    asio::co_spawn(io, status_calls(&client, kBatch, &ok), asio::detached);
    // Once run has returned for lack of work the context counts as stopped, and without a restart
    // the next iteration's run would return at once.
    io.restart();
    io.run();
    if (!ok) state.SkipWithError("call failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_StatusRoundTrips)->Unit(benchmark::kMillisecond);

// Counts events until an error code arrives. The end message carries eof and is not counted, so
// the total can be compared with the number of token lines.
asio::awaitable<void> drain(std::shared_ptr<tavik::StreamEventChannel> ch, size_t* count) {
  for (;;) {
    auto [ec, ev] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    ++*count;
  }
}

asio::awaitable<void> one_turn(std::string addr, std::shared_ptr<tavik::StreamEventChannel> ch, bool* ok) {
  // Arguments named first: GCC 12 mishandles braced temporaries inside a co_await expression.
  tavik::Endpoint endpoint{std::move(addr), std::nullopt};
  auto turn =
      tavik::RpcClient::chat_stream(std::move(endpoint), "hi", std::vector<tavik::ChatMessageData>(), std::nullopt, ch);
  auto status = co_await std::move(turn);
  *ok = status.ok();
}

void BM_StreamEventLines(benchmark::State& state) {
  const size_t events = static_cast<size_t>(state.range(0));
  Fake server;
  // One write holding every line, so the fake's own pace does not dominate.
  std::string lines;
  // With the argument 2000 this makes 2000 token lines, and the line appended afterwards ends the
  // turn.
  for (size_t i = 0; i < events; ++i)
    lines += R"({"jsonrpc":"2.0","id":1,"result":{"stream":true,"event":{"type":"token","content":"piece of a reply )" +
             std::to_string(i) + "\"}}}\n";
  lines += R"({"jsonrpc":"2.0","id":1,"result":{"stream":false,"done":true}})"
           "\n";
  server.on("agent.chatStream", {{Fake::raw(lines)}});
  asio::io_context io;
  for (auto _ : state) {
    // A new channel for each turn keeps anything left from the previous one out of the count. Each
    // turn also opens its own connection, so that cost is part of the time.
    auto ch = std::make_shared<tavik::StreamEventChannel>(io, tavik::kStreamChannelCapacity);
    size_t received = 0;
    bool ok = false;
    asio::co_spawn(io, drain(ch, &received), asio::detached);
    asio::co_spawn(io, one_turn(server.addr(), ch, &ok), asio::detached);
    io.restart();
    io.run();
    // The status alone would not show an event that was skipped as unreadable, so the number
    // received is compared as well.
    if (!ok || received != events) state.SkipWithError("stream failed");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(events));
}
BENCHMARK(BM_StreamEventLines)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
