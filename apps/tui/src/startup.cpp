#include "startup.hpp"

#include <memory>

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/chat.hpp"
#include "base/backoff.hpp"
#include "base/spawn.hpp"
#include "base/within.hpp"
#include "settings/validate.hpp"
#include "settings/wizard.hpp"
#include "task.hpp"

namespace tavik {

namespace asio = boost::asio;

namespace {

// One first call under its time limit, asked again while the agent is still being built.
template <class T, class Call>
asio::awaitable<std::optional<T>> limited(Call call, FirstCallLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<std::chrono::milliseconds> wait;
  for (int attempt = 0;; ++attempt) {
    base::Result<T> r = co_await base::within(limits.per_call, call());
    if (r.ok()) co_return std::move(r).value();
    if (!is_agent_initializing(r.error()) || attempt + 1 >= limits.init_attempts) co_return std::nullopt;
    wait = base::next_backoff(wait, limits.init_first_wait, limits.init_wait);
    asio::steady_timer timer(ex, *wait);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void print(int fd, std::string_view text) { (void)term::write_all(fd, text); }

// What the run loop is lent, shared with its completion handler, which may run after the start-up
// frame has moved on.
struct Running {
  Running(term::TerminalGuard g, const std::function<App()>& make, asio::any_io_executor ex)
      : guard(std::move(g)), app(make()), tick(ex) {}
  term::TerminalGuard guard;
  App app;
  std::optional<base::Status> result;
  std::optional<asio::steady_timer> tick;
};

// Built outside the coroutine body: App is large and GCC mis-compiles some temporaries there.
std::shared_ptr<Running> make_running(term::TerminalGuard guard, const std::function<App()>& make,
                                      asio::any_io_executor ex) {
  return std::make_shared<Running>(std::move(guard), make, ex);
}

// A hang-up (the terminal window closed) or a request to end (SIGTERM, SIGQUIT) while the core
// runs: put the terminal back, stop the core, delete its bundle and end with 128 + the signal.
// The handler runs on the event loop like every other task, at the sequence's next wait, and
// reaches only what the sequence lends it while it holds it. Once the user has quit, a hang-up is
// ignored for the rest of the process so the final saves and the shutdown always finish.
class SignalTeardown : public std::enable_shared_from_this<SignalTeardown> {
 public:
  SignalTeardown(asio::any_io_executor ex, std::function<void()> after_restore)
      : signals_(ex, SIGHUP, SIGTERM, SIGQUIT), after_restore_(std::move(after_restore)) {}

  void start() { base::spawn(signals_.get_executor(), "signal_teardown", watch(shared_from_this())); }
  // What the sequence holds, or null when it holds it no more.
  void lend(CoreProcess* core) { core_ = core; }
  void lend(term::TerminalGuard* terminal, const App* app) {
    terminal_ = terminal;
    app_ = app;
  }
  // The teardown has begun: from now on a hang-up cannot cut it short.
  void ignore_hangups() {
    if (hangups_ignored_) return;
    hangups_ignored_ = true;
    boost::system::error_code ec;
    signals_.remove(SIGHUP, ec);  // gives the signal its default action back, so ignore it now
    ::signal(SIGHUP, SIG_IGN);
  }
  // The sequence has returned: nothing is lent any more and no signal is waited for.
  void end() {
    core_ = nullptr;
    terminal_ = nullptr;
    app_ = nullptr;
    ended_ = true;
    boost::system::error_code ec;
    signals_.cancel(ec);
  }

 private:
  static asio::awaitable<void> watch(std::shared_ptr<SignalTeardown> self) {
    for (;;) {
      auto [ec, sig] = co_await self->signals_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec || self->ended_) co_return;
      if (sig == SIGHUP && self->app_ && self->app_->mode == Mode::Quitting) {
        self->ignore_hangups();
        continue;
      }
      if (self->terminal_) {
        (void)self->terminal_->restore();
        if (self->after_restore_) self->after_restore_();
      }
      if (self->core_) (void)self->core_->shutdown();
      std::_Exit(128 + sig);
    }
  }

  asio::signal_set signals_;
  std::function<void()> after_restore_;
  CoreProcess* core_ = nullptr;
  term::TerminalGuard* terminal_ = nullptr;
  const App* app_ = nullptr;
  bool hangups_ignored_ = false;
  bool ended_ = false;
};

// Ends the lending when the sequence returns, whichever way.
struct EndOnExit {
  std::shared_ptr<SignalTeardown> t;
  ~EndOnExit() { t->end(); }
};

}  // namespace

asio::awaitable<FirstCalls> make_first_calls(RpcClient& client, FirstCallLimits limits) {
  FirstCalls out;
  auto current = co_await limited<CurrentSessionResponse>([&] { return client.get_current_session(); }, limits);
  if (current && current->session) {
    out.current = current->session;
    std::string id = current->session->thread_id;
    auto history = co_await limited<GetChatHistoryResponse>([&] { return client.get_chat_history(id); }, limits);
    if (history) out.history = std::move(history->messages);
  }
  auto sessions = co_await limited<ListSessionsResponse>([&] { return client.list_sessions(); }, limits);
  if (sessions) out.sessions = std::move(sessions->sessions);
  co_return out;
}

void apply_first_calls(App& app, const FirstCalls& calls) {
  if (calls.current) {
    app.current_session_id = calls.current->thread_id;
    app.current_session_name = calls.current->name;
    if (calls.history) {
      app.messages = history_to_transcript(*calls.history, app.services.clock);
    } else {
      app.history_unread.insert(calls.current->thread_id);
      app.log_activity(ActivityLevel::Warning, "session > history not loaded: the session is not saved until it is");
    }
    app.chat_scroll = kFollow;
  }
  if (calls.sessions) app.sessions = *calls.sessions;
}

base::Result<term::TerminalGuard> setup_terminal() {
  auto guard = term::TerminalGuard::setup(0, 1);
  if (!guard) return guard;
  if (auto size = term::size(1); !size) return base::fail(std::move(size).error());  // the guard undoes
  return guard;
}

StartupSteps StartupSteps::system() {
  StartupSteps s;
  s.validate_settings = [] { return settings::validate_settings(); };
  s.run_setup_wizard = [] { return settings::run_setup_wizard(); };
  s.load_config = [] { return settings::load_config(); };
  s.setup_terminal = [] { return tavik::setup_terminal(); };
  s.make_app = [] { return App::create(); };
  return s;
}

asio::awaitable<base::Result<int>> async_main(StartupSteps steps) {
  if (auto st = steps.validate_settings(); !st) {
    print(steps.err_fd, fmt::format("❌ Config error: {}\nRun 'tavik --doctor' for details\n", st.error().message()));
    co_return 1;
  }
  if (auto st = steps.run_setup_wizard(); !st) co_return base::fail(std::move(st).error());
  auto config = steps.load_config();
  if (!config) co_return base::fail(std::move(config).error());

  const std::string host = kRpcHost;
  uint16_t port = kFirstPort;
  if (!dev_core_requested()) {
    auto free = find_free_port(host, steps.first_port);
    if (!free) co_return base::fail(std::move(free).error());
    port = *free;
  }
  const std::string addr = fmt::format("{}:{}", host, port);

  auto ex = co_await asio::this_coro::executor;
  // From here on a signal must not leave a core, its bundle or a raw terminal behind.
  auto on_signal = std::make_shared<SignalTeardown>(ex, steps.hooks.after_restore);
  on_signal->start();
  EndOnExit end_signals{on_signal};

  auto started = co_await CoreProcess::start(*config, host, port, steps.launcher);
  if (!started) co_return base::fail(std::move(started).error().with("failed to start embedded core service"));
  CoreProcess core = std::move(started).value();
  on_signal->lend(&core);
  struct Unlend {
    SignalTeardown& t;
    ~Unlend() { t.lend(static_cast<CoreProcess*>(nullptr)); }
  } unlend_core{*on_signal};
  if (auto ready = co_await core.wait_ready(host, port, steps.ready_limit); !ready)
    co_return base::fail(std::move(ready).error().with("embedded core did not start in time"));
  if (auto alive = core.check_alive(); !alive) co_return base::fail(std::move(alive).error());

  auto terminal = steps.setup_terminal();
  if (!terminal) {
    (void)core.shutdown();
    co_return base::fail(std::move(terminal).error());
  }

  auto state = make_running(std::move(terminal).value(), steps.make_app, ex);
  on_signal->lend(&state->guard, &state->app);

  Endpoint endpoint{addr, core.rpc_token()};
  RpcClient client(ex, endpoint);
  (void)co_await client.connect();
  apply_first_calls(state->app, co_await make_first_calls(client, steps.first_calls));
  if (steps.hooks.start_poller) steps.hooks.start_poller(std::move(client));

  std::optional<base::Error> run_error;
  asio::cancellation_signal cancel_run;
  base::spawn(ex, "run loop", steps.hooks.run(state->guard, state->app, endpoint), cancel_run.slot(),
              [state](const base::TaskEnd& end, base::Status s) {
                report_task_end(end);
                state->result = end.error ? base::Status(base::Error("run loop failed")) : std::move(s);
                state->tick->cancel();
              });
  for (;;) {
    if (state->result) break;
    state->tick->expires_after(steps.watchdog_period);
    co_await state->tick->async_wait(asio::as_tuple(asio::use_awaitable));
    if (state->result) break;
    if (auto alive = core.check_alive(); !alive) {
      run_error = std::move(alive).error();
      cancel_run.emit(asio::cancellation_type::terminal);
      // The loop stops at its next await; a loop that ignores the cancel is left behind.
      for (int i = 0; i < 200 && !state->result; ++i) {
        asio::steady_timer wait(ex, std::chrono::milliseconds(10));
        co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      break;
    }
  }
  if (!run_error && state->result && !state->result->ok()) run_error = state->result->error();

  // The teardown has begun: a terminal that hangs up now (it was told the run is over) must not
  // end the process before the core is stopped.
  on_signal->ignore_hangups();
  auto restored = state->guard.restore();
  on_signal->lend(nullptr, nullptr);
  if (steps.hooks.after_restore) steps.hooks.after_restore();
  auto shut = core.shutdown();
  if (run_error) print(steps.err_fd, fmt::format("Error: {}\n", run_error->report()));
  if (!restored) print(steps.err_fd, fmt::format("Terminal restore error: {}\n", restored.error().report()));
  if (!shut) print(steps.err_fd, fmt::format("Core shutdown error: {}\n", shut.error().report()));
  co_return 0;
}

int report_fatal(const base::Error& error, int in_fd, int err_fd) {
  print(err_fd, fmt::format("[tavik] Fatal error: {}\n\nPress Enter to exit...\n", error.report()));
  // Only a person at a terminal can press Enter; piped or closed input must not hold the exit.
  if (::isatty(in_fd)) {
    char c;
    while (::read(in_fd, &c, 1) == 1 && c != '\n') {
    }
  }
  print(err_fd, fmt::format("Error: {}\n", error.report()));
  return 1;
}

}  // namespace tavik
