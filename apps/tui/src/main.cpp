// Entry of the front end `tavik`: the diagnosis with --doctor or -d, otherwise the start-up
// sequence on the event loop, then the fatal report of a failed start. Exit status 0, 1, or 101
// for an internal fault (after which the terminal is put back as well as can be).

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include "base/utf8.hpp"
#include "doctor.hpp"
#include "startup.hpp"
#include "term/input_decoder.hpp"
#include "term/terminal.hpp"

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

// Until the full-screen interface is wired in, the run loop holds the screen and ends on q or
// Ctrl+C; the rest of the sequence (core, watchdog, teardown) is the real one.
asio::awaitable<base::Status> placeholder_run(term::TerminalGuard& guard, tavik::App&, tavik::Endpoint endpoint) {
  auto ex = co_await asio::this_coro::executor;
  (void)term::write_all(guard.out_fd(),
                        fmt::format("\x1b[2J\x1b[H tavik: core service at {}. Press q to quit.", endpoint.addr));
  asio::posix::stream_descriptor in(ex, ::dup(0));
  term::InputDecoder decoder;
  std::vector<term::InputEvent> events;
  char buf[256];
  for (;;) {
    auto [ec, n] = co_await in.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return base::fail(ec == asio::error::eof ? "end of input" : ec.message());
    decoder.feed(std::string_view(buf, n), events);
    for (const auto& e : events) {
      const auto* key = std::get_if<term::KeyEvent>(&e);
      if (key && key->code == term::KeyCode::Char &&
          (key->ch == U'q' || (key->ch == U'c' && (key->mods & term::kControl))))
        co_return base::Status{};
    }
    events.clear();
  }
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
    steps.hooks.run = placeholder_run;
    auto body = [](tavik::StartupSteps s, std::optional<base::Result<int>>* out) -> asio::awaitable<void> {
      out->emplace(co_await tavik::async_main(std::move(s)));
    };
    asio::co_spawn(io, body(std::move(steps), &outcome), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io.run();
    // Leaving this scope stops every task still on the loop (the poller among them) before
    // anything more is printed.
  }
  if (!outcome) internal_fault("the start-up sequence did not finish");
  if (outcome->ok()) return outcome->value();
  return tavik::report_fatal(outcome->error(), 0, 2);
}
