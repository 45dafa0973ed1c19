#pragma once
// The front end's life on the normal road: settings check, setup wizard, launch check, port,
// core start and readiness, terminal set-up, application state, the first calls that restore the
// current chat session, the poller, the run loop raced against a watchdog of the core child, and
// the teardown in a fixed order. Every step is a replaceable function so tests can run the whole
// sequence with fakes (a fake core, a pseudo-terminal, a run loop of their own).

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/state.hpp"
#include "base/result.hpp"
#include "core_process.hpp"
#include "rpc/client.hpp"
#include "settings/launch_config.hpp"
#include "term/terminal.hpp"

namespace tavik {

inline constexpr const char* kRpcHost = "127.0.0.1";

// The first calls have a time limit each, and an answer "agent service is still initializing"
// (the core's agent is built in the background) is asked again a bounded number of times, so the
// current session is restored instead of silently replaced by a new one. The wait before asking
// again starts at `init_first_wait` and doubles up to `init_wait` (base/backoff.hpp): the agent is
// usually ready within milliseconds of the core's first answer.
struct FirstCallLimits {
  std::chrono::milliseconds per_call{5000};
  int init_attempts = 45;
  std::chrono::milliseconds init_first_wait{2};
  std::chrono::milliseconds init_wait{250};
};

struct FirstCalls {
  std::optional<SessionInfo> current;
  std::optional<std::vector<ChatMessageData>> history;  // of `current`, when it answered
  std::optional<std::vector<SessionInfo>> sessions;
};

// agent.getCurrentSession, its agent.getChatHistory, agent.listSessions on one client; a failed
// call leaves its part absent.
boost::asio::awaitable<FirstCalls> make_first_calls(RpcClient& client, FirstCallLimits limits);
// Current session id and name, transcript (following the end) and session rows.
void apply_first_calls(App& app, const FirstCalls& calls);

// What the sequence needs of the event loop.
struct RunHooks {
  // Takes over the first-call client for the poller task; never awaited.
  std::function<void(RpcClient)> start_poller;
  // The run loop: returns after the user has quit, or with the error that ended it; cancelled
  // (asio terminal cancellation) when the watchdog sees the core child gone.
  std::function<boost::asio::awaitable<base::Status>(term::TerminalGuard&, App&, Endpoint)> run;
  // Runs right after the terminal is restored, before the teardown's lines (lines held while
  // the screen was up are written here).
  std::function<void()> after_restore;
};

struct StartupSteps {
  std::function<base::Status()> validate_settings;
  std::function<base::Status()> run_setup_wizard;
  std::function<base::Result<settings::LaunchConfig>()> load_config;
  std::function<base::Result<term::TerminalGuard>()> setup_terminal;
  std::function<App()> make_app;
  LauncherOptions launcher;
  uint16_t first_port = kFirstPort;  // tests running side by side start elsewhere
  std::chrono::milliseconds ready_limit{20000};
  std::chrono::milliseconds watchdog_period{500};
  FirstCallLimits first_calls;
  RunHooks hooks;
  int err_fd = 2;

  // The real steps; `hooks` still has to be filled.
  static StartupSteps system();
};

// Raw mode, alternate screen and mouse capture on the console, then its size must be readable.
base::Result<term::TerminalGuard> setup_terminal();

// 0 after a normal end (errors of the run are printed after the restore), 1 after a failed
// settings check (its two lines printed); an error when the start failed.
boost::asio::awaitable<base::Result<int>> async_main(StartupSteps steps);

// The fatal report of a failed start on `err_fd`: "[tavik] Fatal error: ...", the wait for Enter
// (only when `in_fd` is a terminal), "Error: ..."; returns 1.
int report_fatal(const base::Error& error, int in_fd, int err_fd);

}  // namespace tavik
