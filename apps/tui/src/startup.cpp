#include "startup.hpp"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include "app/chat.hpp"
#include "settings/validate.hpp"
#include "settings/wizard.hpp"

namespace tavik {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

bool still_initializing(const base::Error& e) {
  return e.code() == base::Errc::Rpc && e.message().find("agent service is still initializing") != std::string::npos;
}

// One first call under its time limit, asked again while the agent is still being built.
template <class T, class Call>
asio::awaitable<std::optional<T>> limited(Call call, FirstCallLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  for (int attempt = 0;; ++attempt) {
    asio::steady_timer limit(ex, limits.per_call);
    auto outcome = co_await (call() || limit.async_wait(asio::use_awaitable));
    if (outcome.index() != 0) co_return std::nullopt;  // timed out; the call was cancelled
    base::Result<T> r = std::get<0>(std::move(outcome));
    if (r.ok()) co_return std::move(r).value();
    if (!still_initializing(r.error()) || attempt + 1 >= limits.init_attempts) co_return std::nullopt;
    asio::steady_timer wait(ex, limits.init_wait);
    co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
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
      app.log_activity(1, "session > history not loaded: the session is not saved until it is");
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

  auto started = co_await CoreProcess::start(*config, host, port, steps.launcher);
  if (!started) co_return base::fail(std::move(started).error().with("failed to start embedded core service"));
  CoreProcess core = std::move(started).value();
  if (auto ready = co_await core.wait_ready(host, port, steps.ready_limit); !ready)
    co_return base::fail(std::move(ready).error().with("embedded core did not start in time"));
  if (auto alive = core.check_alive(); !alive) co_return base::fail(std::move(alive).error());

  auto terminal = steps.setup_terminal();
  if (!terminal) {
    (void)core.shutdown();
    co_return base::fail(std::move(terminal).error());
  }

  auto ex = co_await asio::this_coro::executor;
  auto state = make_running(std::move(terminal).value(), steps.make_app, ex);

  Endpoint endpoint{addr, core.rpc_token()};
  RpcClient client(ex, endpoint);
  (void)co_await client.connect();
  apply_first_calls(state->app, co_await make_first_calls(client, steps.first_calls));
  if (steps.hooks.start_poller) steps.hooks.start_poller(std::move(client));

  std::optional<base::Error> run_error;
  asio::cancellation_signal cancel_run;
  asio::co_spawn(ex, steps.hooks.run(state->guard, state->app, endpoint),
                 asio::bind_cancellation_slot(cancel_run.slot(), [state](std::exception_ptr e, base::Status s) {
                   state->result = e ? base::Status(base::Error("run loop failed")) : std::move(s);
                   state->tick->cancel();
                 }));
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

  auto restored = state->guard.restore();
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
