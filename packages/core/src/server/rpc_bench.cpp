// Throughput of the core's protocol layer over real loopback TCP: agent.status round trips on one
// connection beside the same round trips against a minimal C echo server (the floor that loopback
// TCP and the client set; compare the two round_trips_per_s counters), the dispatch of that
// request alone (the core's own share of a round trip), and stream-event lines
// through the streamed chat call (a test agent emitting N token events per turn).

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <boost/asio/co_spawn.hpp>

#include "core/server/test_core_server.hpp"
#include "rpc/line_buffer.hpp"

namespace core {
namespace {

// The comparator, in plain C: one connection, every byte read is written back.
void echoOneConnection(int listener) {
  int fd = accept(listener, NULL, NULL);
  if (fd < 0) return;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(fd, buf + done, (size_t)(n - done));
      if (w <= 0) break;
      done += w;
    }
  }
  close(fd);
}

int echoListener(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, (struct sockaddr*)&a, sizeof a) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, (struct sockaddr*)&a, &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

const std::string kStatusLine = R"({"id":1,"jsonrpc":"2.0","method":"agent.status","params":[]})"
                                "\n";

void roundTrips(benchmark::State& state, test_support::LineClient& c) {
  for (auto _ : state) {
    if (!c.send(kStatusLine) || !c.readLine()) {
      state.SkipWithError("no reply");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["round_trips_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_EchoRoundTrip(benchmark::State& state) {
  uint16_t port = 0;
  int listener = echoListener(&port);
  if (listener < 0) {
    state.SkipWithError("no echo listener");
    return;
  }
  std::thread server(echoOneConnection, listener);
  {
    auto c = test_support::LineClient::connect(port);
    roundTrips(state, c);
  }
  server.join();
  close(listener);
}
BENCHMARK(BM_EchoRoundTrip)->UseRealTime();

using testing::TestAgentService;
using testing::TestCoreServer;

void BM_StatusRoundTrip(benchmark::State& state) {
  auto agent = std::make_shared<TestAgentService>();
  TestCoreServer core(TestCoreServer::Options::withAgent(testing::readyAgent(agent)));
  auto c = core.connect();
  roundTrips(state, c);
}
BENCHMARK(BM_StatusRoundTrip)->UseRealTime();

// The same request through the dispatcher alone, without the sockets: what the core's own
// handling adds to each round trip.
void BM_StatusDispatch(benchmark::State& state) {
  auto agent = std::make_shared<TestAgentService>();
  auto portfolio = std::make_shared<PortfolioService>(nullptr, nullptr);
  JsonRpcDispatcher dispatcher(createRpcMethods({portfolio, testing::readyAgent(agent)}));
  boost::asio::io_context io(1);
  std::string line = kStatusLine.substr(0, kStatusLine.size() - 1);
  size_t bytes = 0;
  for (auto _ : state) {
    boost::asio::co_spawn(io, dispatcher.handleText(line), [&](std::exception_ptr, std::optional<OrderedJson> r) {
      if (r) bytes += rpc::encode_json(*r).size();
    });
    io.restart();
    io.run();
  }
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_StatusDispatch);

void BM_StreamEventLines(benchmark::State& state) {
  const int64_t events = state.range(0);
  auto agent = std::make_shared<TestAgentService>();
  agent->turn = [events](std::string, nlohmann::json, deep_agent::OnStreamEvent on,
                         deep_agent::ChatStreamOptions) -> boost::asio::awaitable<base::Status> {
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
  state.counters["event_lines_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StreamEventLines)->Arg(1000)->UseRealTime();

}  // namespace
}  // namespace core

BENCHMARK_MAIN();
