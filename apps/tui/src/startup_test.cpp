// The start-up sequence: the first calls against a scripted fake service, and whole runs of the
// sequence in a child on a pseudo-terminal with the test binary written out as a fake core.

#include "startup.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <cstring>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/rpc_fake_server.hpp"
#include "support/startup_fake_core.hpp"
#include "support/startup_pty.hpp"
#include "support/startup_temp_home.hpp"

// Namespace-scope initialisers run before main, so a process started as the fake core can take
// that role before any test runs. The tests ask for it through TAVIK_FAKE_CORE, which
// sequence_child sets.
static const int kFakeCoreHook = support::startup_fake_core_main_if_asked();

namespace tavik {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::RpcFakeServer;
using support::StartupTempHome;

// Outside the coroutine: GCC 12 misjudges a pollfd kept in a coroutine frame as overflowing.
bool stdin_readable() {
  // The zero timeout makes poll return at once, so the calling coroutine does not block its
  // io_context. A hang-up or error on descriptor 0 also gives a positive result, not just waiting
  // input.
  pollfd p{0, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Runs make_first_calls on a private io_context and blocks until it finishes or 10 s pass. On a
// time-out the test gets a failure and an empty FirstCalls, so callers can still read the result.
FirstCalls first_calls(const std::string& addr, FirstCallLimits limits) {
  asio::io_context io;
  std::optional<FirstCalls> out;
  // Address, limits and slot are parameters because the coroutine frame keeps its own copies of
  // those; captures would live in the lambda object instead.
  auto body = [](std::string a, FirstCallLimits l, std::optional<FirstCalls>* slot) -> asio::awaitable<void> {
    RpcClient client(co_await asio::this_coro::executor, a);
    client.set_sleep([](std::chrono::milliseconds) -> asio::awaitable<void> { co_return; });
    slot->emplace(co_await make_first_calls(client, l));
  };
  asio::co_spawn(io, body(addr, limits, &out), asio::detached);
  io.run_for(10s);
  EXPECT_TRUE(out) << "first calls did not finish";
  return out.value_or(FirstCalls{});
}

const nlohmann::json kSession = {{"thread_id", "t1"}, {"name", "Trades"}, {"created_at", 5}, {"message_count", 2}};

TEST(FirstCalls, RestoreTheCurrentSessionAfterTheAgentIsReady) {
  RpcFakeServer server;
  const auto initializing = RpcFakeServer::error(-32000, "Agent unavailable: agent service is still initializing");
  // Two refusals and then the session make requests 0 to 2, which is why the history call is
  // looked up at index 3 below and at least five requests are expected.
  server.on("agent.getCurrentSession",
            {{initializing}, {initializing}, {RpcFakeServer::result({{"success", true}, {"session", kSession}})}});
  server.on("agent.getChatHistory",
            {{RpcFakeServer::result({{"success", true},
                                     {"messages",
                                      {{{"role", "user"}, {"content", "hi"}, {"timestamp", 1000}},
                                       {{"role", "assistant"}, {"content", "hello"}, {"timestamp", 2000}}}}})}});
  server.on(
      "agent.listSessions",
      {{RpcFakeServer::result(
          {{"success", true},
           {"sessions", {kSession, {{"thread_id", "t2"}, {"name", "x"}, {"created_at", 1}, {"message_count", 0}}}}})}});
  FirstCallLimits limits;
  limits.init_wait = 1ms;
  auto calls = first_calls(server.addr(), limits);
  ASSERT_TRUE(calls.current);
  EXPECT_EQ(calls.current->thread_id, "t1");
  ASSERT_TRUE(calls.history);
  EXPECT_EQ(calls.history->size(), 2u);
  ASSERT_TRUE(calls.sessions);
  EXPECT_EQ(calls.sessions->size(), 2u);
  auto reqs = server.requests();
  ASSERT_GE(reqs.size(), 5u);
  EXPECT_EQ(reqs[3]["method"], "agent.getChatHistory");
  EXPECT_EQ(reqs[3]["params"], nlohmann::json({{"thread_id", "t1"}}));

  App app = App::create();
  apply_first_calls(app, calls);
  EXPECT_EQ(app.current_session_id, "t1");
  EXPECT_EQ(app.current_session_name, "Trades");
  ASSERT_EQ(app.messages.size(), 2u);
  EXPECT_EQ(app.messages[1].content, "hello");
  EXPECT_EQ(app.chat_scroll, kFollow);
  EXPECT_EQ(app.sessions.size(), 2u);
}

TEST(FirstCalls, FailuresAndStallsLeaveTheirPartEmpty) {
  RpcFakeServer server;
  server.on("agent.getCurrentSession", {{RpcFakeServer::result({{"success", true}, {"session", kSession}})}});
  server.on("agent.getChatHistory", {{}});  // never answered
  server.on("agent.listSessions", {{RpcFakeServer::error(-32000, "Error: boom")}});
  FirstCallLimits limits;
  // Bounds the history call that gets no answer: it gives up after 200 ms, well within the 10 s
  // that first_calls allows.
  limits.per_call = 200ms;
  auto calls = first_calls(server.addr(), limits);
  ASSERT_TRUE(calls.current);
  EXPECT_FALSE(calls.history);
  EXPECT_FALSE(calls.sessions);

  App app = App::create();
  uint64_t scroll_before = app.chat_scroll;
  // The empty result goes first, while the app is still untouched: applying the real one sets
  // chat_scroll to kFollow, which would hide whether an empty result leaves the scroll position
  // alone.
  apply_first_calls(app, FirstCalls{});
  EXPECT_FALSE(app.current_session_id);
  EXPECT_EQ(app.chat_scroll, scroll_before) << "no session: the view keeps its place";
  apply_first_calls(app, calls);
  EXPECT_EQ(app.current_session_id, "t1");
  EXPECT_TRUE(app.messages.empty());
  EXPECT_EQ(app.chat_scroll, kFollow);
  // Its history never came: nothing may be saved over it.
  EXPECT_TRUE(app.history_is_unread("t1"));
  EXPECT_EQ(app.activity.back().text, "session > history not loaded: the session is not saved until it is");
}

// The whole sequence in a child on a pseudo-terminal, with the test binary as the core.
struct SequenceRun {
  // Tests fill this struct by position, so the order of the fields matters: {"silent", 1500ms}
  // sets mode and ready_limit, and a third value sets run_waits.
  std::string mode;  // of the fake core
  std::chrono::milliseconds ready_limit{5000};
  bool run_waits = false;       // the run loop waits until cancelled
  bool terminal_fails = false;  // the terminal set-up fails
  // The run loop shows the Quitting screen, prints "QUITTING" and ends once a key arrives, as the
  // final saves do after /quit.
  bool quit_waits_for_key = false;
};

// Prepares the executable image in the parent and returns the body that the child runs. The body
// prints one RESULT[...] TERMINAL[...] line for the tests to match and returns 0 whatever the
// sequence gave, so the sequence's own exit code is read from that line and not from the process.
std::function<int()> sequence_child(const StartupTempHome& home, SequenceRun run) {
  fs::path exe = home.root() / "bin" / "tavik";
  // Read and hash the test binary once, in the parent, so every child inherits it instead of
  // spending its deadline on a ~200 MB sanitizer build.
  static const std::vector<uint8_t>& bytes = support::startup_own_executable();
  // Static because the launcher gets only a span over it, and so that the hash is computed once
  // for all tests in the process.
  static const EmbeddedFile file{kCoreEntryName, {}, {}, sha256(bytes), bytes};
  return [exe, run] {
    ::setenv("TAVIK_FAKE_CORE", run.mode.c_str(), 1);
    termios before{}, after{};
    ::tcgetattr(0, &before);
    auto steps = StartupSteps::system();
    steps.launcher.files = std::span<const EmbeddedFile>(&file, 1);
    steps.launcher.ready_retry = 20ms;
    steps.ready_limit = run.ready_limit;
    // Below the system's ephemeral ports (from 32768), which every test's outgoing connection takes
    // from: a port found free there can be taken before the fake core binds it.
    steps.first_port = static_cast<uint16_t>(20000 + (static_cast<unsigned>(::getpid()) * 211u) % 12000u);
    steps.watchdog_period = 50ms;
    steps.first_calls.per_call = 300ms;
    steps.run_setup_wizard = [] { return base::Status{}; };
    steps.load_config = [exe] { return settings::load_config_for(exe); };
    if (run.terminal_fails)
      steps.setup_terminal = [] { return base::Result<term::TerminalGuard>(base::Error("not a console")); };
    bool waits = run.run_waits, quits = run.quit_waits_for_key;
    steps.hooks.run = [waits, quits](term::TerminalGuard&, App& app, Endpoint) -> asio::awaitable<base::Status> {
      if (waits) (void)term::write_all(1, "RUNNING\n");
      if (quits) {
        // Set before the marker is printed, so that a signal sent on seeing QUITTING finds the app
        // already in this mode.
        app.mode = Mode::Quitting;
        (void)term::write_all(1, "QUITTING\n");
        for (;;) {
          // Polls every 10 ms on a timer instead of blocking in read, which would keep the
          // io_context from handling signals and other work in the meantime.
          if (stdin_readable()) break;
          asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
          co_await t.async_wait(asio::use_awaitable);
        }
      }
      if (waits) {
        asio::steady_timer t(co_await asio::this_coro::executor, 1h);
        co_await t.async_wait(asio::use_awaitable);
      }
      co_return base::Status{};
    };
    asio::io_context io;
    std::optional<base::Result<int>> out;
    auto body = [](StartupSteps s, std::optional<base::Result<int>>* slot) -> asio::awaitable<void> {
      slot->emplace(co_await async_main(std::move(s)));
    };
    asio::co_spawn(io, body(std::move(steps), &out), asio::detached);
    io.run();
    ::tcgetattr(0, &after);
    bool same = before.c_lflag == after.c_lflag && before.c_iflag == after.c_iflag && before.c_oflag == after.c_oflag &&
                std::memcmp(before.c_cc, after.c_cc, sizeof before.c_cc) == 0;
    // Three outcomes: "none" when the coroutine ended without a result, "exit N" for a returned
    // code, or the error's report, which may span several lines.
    std::string result = !out ? "none" : out->ok() ? fmt::format("exit {}", out->value()) : out->error().report();
    std::printf("RESULT[%s] TERMINAL[%s]\n", result.c_str(), same ? "same" : "changed");
    std::fflush(stdout);
    return 0;
  };
}

class Sequence : public testing::Test {
 protected:
  void SetUp() override {
    home_.write_settings(R"({"binance": {"api_key": "a", "secret": "s"}, "agent": {"openai_api_key": "k"}})");
    ::setenv("TAVIK_FAKE_CORE_ENV_FILE", (home_.root() / "env.txt").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("TAVIK_FAKE_CORE_ENV_FILE"); }
  // Reads the pid the fake core wrote down. The marker is 14 characters long, so
  // "FAKE_CORE_PID=4321" yields 4321; without it the result is -1, which core_gone does not accept
  // as a finished process.
  int core_pid() {
    std::string env = StartupTempHome::read(home_.root() / "env.txt");
    auto at = env.find("FAKE_CORE_PID=");
    return at == std::string::npos ? -1 : std::atoi(env.c_str() + at + 14);
  }
  // The core is not our child (it is the sequence child's): gone means no such process.
  bool core_gone(int pid) {
    // Up to 500 tries 10 ms apart give the process about 5 s to vanish. Signal 0 delivers nothing
    // and just tests whether the pid exists; the pid > 0 guard matters because kill treats 0 and
    // -1 as groups of processes.
    for (int i = 0; i < 500; ++i) {
      if (pid > 0 && ::kill(pid, 0) != 0) return true;
      ::usleep(10000);
    }
    return false;
  }
  fs::path bundle() const { return home_.root() / "runtime" / "tavik-core"; }
  StartupTempHome home_;
};

TEST_F(Sequence, NormalRunTearsDownEverything) {
  support::StartupPty pty(sequence_child(home_, {"ready"}));
  ASSERT_TRUE(pty.expect("RESULT[exit 0] TERMINAL[same]", 15s)) << pty.transcript();
  EXPECT_EQ(pty.wait(), 0);
  const std::string t = pty.transcript();
  EXPECT_NE(t.find("[tavik] spawned bundled core, logs at ~/.tavik/logs/core.log\n"), std::string::npos);
  EXPECT_NE(t.find("\x1b[?1049h"), std::string::npos) << "the alternate screen was entered";
  // One unbroken string checks the order too: the alternate screen is left and the cursor shown
  // before the shutdown message, which therefore lands on the normal screen.
  EXPECT_NE(t.find("\x1b[?1049l\x1b[?25h[tavik] core shutdown\n"), std::string::npos) << t;
  EXPECT_FALSE(fs::exists(bundle()));
  EXPECT_TRUE(core_gone(core_pid()));
}

TEST_F(Sequence, HangUpOrTerminationRestoresTheTerminalAndStopsTheCore) {
  for (int sig : {SIGHUP, SIGTERM, SIGQUIT}) {
    SCOPED_TRACE(sig);
    SequenceRun run{"ready"};
    run.run_waits = true;
    support::StartupPty pty(sequence_child(home_, run));
    ASSERT_TRUE(pty.expect("RUNNING\n", 15s)) << pty.transcript();
    pty.signal(sig);
    // The body from sequence_child can only return 0, so 128 + sig shows that the process ended
    // because of the signal: 129 for SIGHUP, 143 for SIGTERM, 131 for SIGQUIT.
    EXPECT_EQ(pty.wait(), 128 + sig);
    const std::string t = pty.transcript();
    EXPECT_NE(t.find("\x1b[?1049l", t.find("RUNNING")), std::string::npos) << "the alternate screen was left";
    EXPECT_NE(t.find("[tavik] core shutdown"), std::string::npos) << t;
    auto modes = pty.modes();
    ASSERT_TRUE(modes);
    EXPECT_TRUE((modes->c_lflag & ICANON) && (modes->c_lflag & ECHO)) << "the terminal is out of raw mode";
    EXPECT_FALSE(fs::exists(bundle()));
    EXPECT_TRUE(core_gone(core_pid()));
  }
}

TEST_F(Sequence, HangUpAfterQuitLetsTheTeardownFinish) {
  SequenceRun run{"ready"};
  run.quit_waits_for_key = true;
  support::StartupPty pty(sequence_child(home_, run));
  ASSERT_TRUE(pty.expect("QUITTING\n", 15s)) << pty.transcript();
  pty.signal(SIGHUP);
  // The key goes after the signal, so the run loop is still waiting when the hang-up is sent. Exit
  // 0 and the full teardown then show that the hang-up did not cut it short.
  pty.send("x");
  ASSERT_TRUE(pty.expect("[tavik] core shutdown\nRESULT[exit 0] TERMINAL[same]", 15s)) << pty.transcript();
  EXPECT_EQ(pty.wait(), 0);
  EXPECT_FALSE(fs::exists(bundle()));
  EXPECT_TRUE(core_gone(core_pid()));
}

TEST_F(Sequence, CoreThatDiesWhileRunningIsReportedAfterTheRestore) {
  // The core dies late enough that even a loaded machine has the run loop going by then.
  support::StartupPty pty(sequence_child(home_, {"exit-later:3000:1", 8000ms, true}));
  // The error must come after the shutdown line, once the terminal is restored, or it would be
  // lost with the alternate screen. The sequence still counts as exit 0.
  ASSERT_TRUE(
      pty.expect("[tavik] core shutdown\nError: core process exited early: exit code: 1\n"
                 "RESULT[exit 0] TERMINAL[same]",
                 15s))
      << pty.transcript();
  EXPECT_EQ(pty.wait(), 0);
  EXPECT_FALSE(fs::exists(bundle()));
}

TEST_F(Sequence, ReadinessTimeOutEndsTheStartAndLeavesNoCore) {
  // A limit long enough for the fake core to have started and written down its pid on a loaded
  // machine: the test checks that this very process is gone afterwards.
  support::StartupPty pty(sequence_child(home_, {"silent", 1500ms}));
  ASSERT_TRUE(
      pty.expect("RESULT[embedded core did not start in time\n\nCaused by:\n    core service did not "
                 "become ready on 127.0.0.1:",
                 15s))
      << pty.transcript();
  ASSERT_TRUE(pty.expect("within 1s] TERMINAL[same]")) << pty.transcript();
  EXPECT_EQ(pty.wait(), 0);
  EXPECT_EQ(pty.transcript().find("core shutdown"), std::string::npos);
  EXPECT_FALSE(fs::exists(bundle()));
  EXPECT_TRUE(core_gone(core_pid()));
}

TEST_F(Sequence, FailedTerminalSetUpShutsTheCoreDownFirst) {
  SequenceRun run{"ready"};
  run.terminal_fails = true;
  support::StartupPty pty(sequence_child(home_, run));
  ASSERT_TRUE(pty.expect("[tavik] core shutdown\nRESULT[not a console] TERMINAL[same]", 15s)) << pty.transcript();
  EXPECT_EQ(pty.wait(), 0);
  EXPECT_FALSE(fs::exists(bundle()));
  EXPECT_TRUE(core_gone(core_pid()));
}

TEST_F(Sequence, FailedSettingsCheckPrintsTwoLinesAndExitsOne) {
  home_.write_settings(R"({"agent": {"provider": "Claude"}})");
  support::StartupPty pty(sequence_child(home_, {"ready"}));
  // A failed check is a normal result with code 1, not an error, hence exit 1 in the line while
  // the process itself still returns 0.
  ASSERT_TRUE(
      pty.expect("❌ Config error: unsupported LLM provider 'Claude'. Supported: anthropic, openai, "
                 "openrouter\nRun 'tavik --doctor' for details\nRESULT[exit 1]"))
      << pty.transcript();
  EXPECT_EQ(pty.wait(), 0);
}

TEST(FatalReport, DoesNotWaitWithoutATerminal) {
  int in[2], err[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(err), 0);
  // Each with() wraps the error in a new outer message: the last one becomes the headline and the
  // earlier ones the numbered causes, outermost first.
  base::Error e = base::Error("no such file (os error 2)").with("failed to read /x").with("failed to start");
  // Nothing is written to the input pipe and its write end stays open, so a read there would block
  // forever; getting past this call shows that no wait took place.
  EXPECT_EQ(report_fatal(e, in[0], err[1]), 1);
  ::close(err[1]);
  char buf[1024];
  // One read is enough because the whole short report is already in the pipe when report_fatal
  // returns.
  ssize_t n = ::read(err[0], buf, sizeof buf);
  EXPECT_EQ(
      std::string(buf, static_cast<size_t>(n)),
      "[tavik] Fatal error: failed to start\n\nCaused by:\n    0: failed to read /x\n    1: no such file (os error 2)\n"
      "\nPress Enter to exit...\n"
      "Error: failed to start\n\nCaused by:\n    0: failed to read /x\n    1: no such file (os error 2)\n");
  for (int fd : {in[0], in[1], err[0]}) ::close(fd);
}

}  // namespace
}  // namespace tavik
