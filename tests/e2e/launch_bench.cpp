// Launch to first full frame: from starting the real `tavik` (with its embedded core) on a fresh
// pseudo-terminal until the footer of the first frame has been written, as a user sees it in a
// terminal. Each run then quits with /quit. TAVIK_BENCH_TUI names another front-end binary (an
// older build, say) to measure in its place.

#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/startup_pty.hpp"
#include "support/startup_temp_home.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string tuiBinary() {
  if (const char* p = std::getenv("TAVIK_BENCH_TUI"); p && *p) return p;
  return TAVIK_BINARY;
}

void BM_LaunchToFirstFrame(benchmark::State& state) {
  static support::StartupTempHome home;  // shared: later runs find the settings and database of the first
  home.write_settings(R"({"binance": {"api_key": "a", "secret": "s"},
                          "agent": {"provider": "openai", "openai_api_key": "k"}})");
  const std::string binary = tuiBinary();
  const std::string home_var = "HOME=" + home.root().string();
  for (auto _ : state) {
    auto begun = Clock::now();
    support::StartupPty pty([&] {
      std::vector<std::string> env = {home_var, "PATH=/usr/bin:/bin", "TERM=xterm-256color",
                                      "TAVIK_OPENAI_BASE_URL=http://127.0.0.1:9"};
      std::vector<char*> e;
      for (auto& s : env) e.push_back(s.data());
      e.push_back(nullptr);
      char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
      ::execve(argv[0], argv, e.data());
      return 127;
    });
    // The footer's last hint is drawn with the rest of the first frame.
    bool drawn = pty.expect("ctrl+p ", 20s);
    auto seconds = std::chrono::duration<double>(Clock::now() - begun).count();
    pty.send("/quit\r");
    if (pty.wait(10s) < 0) ::kill(-pty.pid(), SIGKILL);
    if (!drawn) {
      state.SkipWithError("no first frame within 20 s");
      return;
    }
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_LaunchToFirstFrame)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
