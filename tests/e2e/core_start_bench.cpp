// Start-to-first-answer of tavik-core beside a bare Node.js line server started the same way:
// from fork until the reply to the first request line on the first connection that the process
// accepts (for the core: the token line, then agent.status). Compare the two medians.
// TAVIK_BENCH_CORE names another core binary (an older build, say) to measure in its place.

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/agent_core_process.hpp"
#include "support/core_line_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kToken = "bench-token";

std::string coreBinary() {
  if (const char* p = std::getenv("TAVIK_BENCH_CORE"); p && *p) return p;
  return TAVIK_CORE_BINARY;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& dir) {
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    std::string out = dir + "/out.log";
    FILE* f = std::freopen(out.c_str(), "w", stdout);
    (void)f;
    ::dup2(1, 2);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Connects as soon as the port accepts (retrying every 100 µs), sends `lines` and waits for
// the reply to the last one. Seconds from `begun`, or a negative value on failure.
double firstAnswer(Clock::time_point begun, uint16_t port, const std::string& lines, pid_t pid) {
  auto deadline = begun + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    auto c = test_support::LineClient::connect(port);
    if (!c.connected()) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return -1;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      continue;
    }
    if (!c.send(lines)) return -1;
    auto reply = c.readLine(std::chrono::seconds(5));
    if (!reply || reply->find("\"result\"") == std::string::npos) return -1;
    return std::chrono::duration<double>(Clock::now() - begun).count();
  }
  return -1;
}

struct Home {
  std::filesystem::path dir;
  Home() {
    char tmpl[] = "/tmp/tavik-start-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::filesystem::create_directories(dir / ".tavik");
  }
  ~Home() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void run(benchmark::State& state, const std::vector<std::string>& argvBase, bool core) {
  static Home home;  // one for every run: after the first, the core opens an existing database
  for (auto _ : state) {
    uint16_t port = agent_e2e::freeLoopbackPort();
    std::vector<std::string> argv = argvBase;
    std::vector<std::string> env = {"HOME=" + home.dir.string(), "PATH=/usr/bin:/bin"};
    std::string lines = R"({"id":1,"jsonrpc":"2.0","method":"agent.status","params":{}})"
                        "\n";
    if (core) {
      env.push_back("TAVIK_RPC_HOST=127.0.0.1");
      env.push_back("TAVIK_RPC_PORT=" + std::to_string(port));
      env.push_back("TAVIK_EMBEDDED=1");
      env.push_back(std::string("TAVIK_RPC_TOKEN=") + kToken);
      env.push_back("OPENAI_API_KEY=sk-bench");
      env.push_back("TAVIK_OPENAI_BASE_URL=http://127.0.0.1:9");
      env.push_back("BINANCE_API_KEY=a");
      env.push_back("BINANCE_SECRET=s");
      lines = std::string(R"({"auth":")") + kToken + "\"}\n" + lines;
    } else {
      argv.push_back(std::to_string(port));
    }
    auto begun = Clock::now();
    pid_t pid = spawn(argv, env, home.dir.string());
    double seconds = firstAnswer(begun, port, lines, pid);
    stop(pid);
    if (seconds < 0) {
      state.SkipWithError("no first answer (port taken, or the program failed to start)");
      return;
    }
    state.SetIterationTime(seconds);
  }
}

void BM_CoreStartToFirstAnswer(benchmark::State& state) { run(state, {coreBinary()}, true); }
BENCHMARK(BM_CoreStartToFirstAnswer)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(30)
    ->ReportAggregatesOnly(true);

void BM_NodeLineServerStartToFirstAnswer(benchmark::State& state) {
  std::string node = "/usr/bin/node";
  if (!std::filesystem::exists(node)) {
    state.SkipWithError("node is not installed");
    return;
  }
  run(state, {node, TAVIK_NODE_LINE_SERVER}, false);
}
BENCHMARK(BM_NodeLineServerStartToFirstAnswer)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(30)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
