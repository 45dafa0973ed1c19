// Entry of the front end `tavik`: the diagnosis with --doctor or -d, otherwise the start-up
// sequence on the event loop, then the fatal report of a failed start. Exit status 0, 1, or 101
// for an internal fault (after which the terminal is put back as well as can be).

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/spawn.hpp"
#include "base/utf8.hpp"
#include "doctor.hpp"
#include "error_lines.hpp"
#include "runtime.hpp"
#include "startup.hpp"
#include "term/terminal.hpp"
#include "ui/screen.hpp"

namespace asio = boost::asio;

namespace {

[[noreturn]] void internal_fault(const char* what) {
  // Whatever state the terminal is in, leave it usable for the message.
  (void)term::disable_mouse_capture(1);
  (void)term::leave_alternate_screen(1);
  (void)term::disable_raw_mode();
  (void)term::show_cursor(1);
  std::fprintf(stderr, "tavik: internal error: %s\n", what);
  std::_Exit(101);
}

void on_terminate() {
  const char* what = "unexpected exception";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      internal_fault(ex.what());
    } catch (...) {
    }
  }
  internal_fault(what);
}

// The run loop on the full-screen terminal: the diffing screen over the tty, mouse handling,
// the memory sampler, and the poller's channel.
asio::awaitable<base::Status> run_interface(std::shared_ptr<tavik::PollerChannel> poller, term::TerminalGuard& guard,
                                            tavik::App& app, tavik::Endpoint endpoint) {
  tavik::ui::Screen screen(guard.out_fd());
  app.services.set_clipboard = [&screen](const std::string& text) { return screen.copy(text); };
  tavik::LoopOptions options;
  options.handle_mouse = [](tavik::App& a, const term::MouseEvent& e) { a.handle_mouse(e); };
  options.resident_memory = tavik::own_resident_memory;
  auto st = co_await tavik::run_with_terminal(
      std::move(endpoint), [&screen](tavik::App& a) { return screen.draw(a); }, app, std::move(poller),
      std::move(options));
  app.services.set_clipboard = nullptr;  // the screen goes away with this frame
  co_return st;
}

}  // namespace

int main(int argc, char** argv) {
  std::set_terminate(on_terminate);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    if (!base::utf8::valid(argv[i])) internal_fault("an argument is not valid UTF-8");
    args.emplace_back(argv[i]);
  }
  if (tavik::wants_doctor(args)) return tavik::run_doctor(1, 2);

  std::optional<base::Result<int>> outcome;
  {
    asio::io_context io;
    auto steps = tavik::StartupSteps::system();
    auto ex = io.get_executor();
    auto poller = std::make_shared<tavik::PollerChannel>(ex, tavik::kPollerCapacity);
    steps.hooks.start_poller = [ex, poller](tavik::RpcClient client) {
      tavik::spawn_poller(ex, std::move(client), poller);
    };
    steps.hooks.run = [poller](term::TerminalGuard& guard, tavik::App& app, tavik::Endpoint endpoint) {
      return run_interface(poller, guard, app, std::move(endpoint));
    };
    steps.hooks.after_restore = [] { tavik::error_lines().release(); };
    auto body = [](tavik::StartupSteps s, std::optional<base::Result<int>>* out) -> asio::awaitable<void> {
      out->emplace(co_await tavik::async_main(std::move(s)));
    };
    base::spawn(io.get_executor(), "start-up", body(std::move(steps), &outcome), {}, [&io](const base::TaskEnd& end) {
      if (end.error) std::rethrow_exception(end.error);
      // The poller never ends by itself: stopping the loop ends it and every other task, before
      // anything more is printed.
      io.stop();
    });
    io.run();
  }
  if (!outcome) internal_fault("the start-up sequence did not finish");
  if (outcome->ok()) return outcome->value();
  return tavik::report_fatal(outcome->error(), 0, 2);
}
