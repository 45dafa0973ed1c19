#pragma once
// The front end's run loop. From the moment the terminal is set up until the user quits, it is
// the only code that touches the App: it waits on every event source at once, applies each item
// through the dispatch handlers (app/dispatch.hpp), carries out the effects they return (spawning
// the chat-stream drivers and short tasks, or awaiting the few calls it makes itself, each within
// a time limit), and draws a frame only when something changed.
//
//   auto poller = std::make_shared<PollerChannel>(ex, kPollerCapacity);
//   spawn_poller(ex, std::move(first_call_client), poller);
//   base::Status s = co_await run_with_terminal(endpoint, draw, app, poller);
//   ... restore the terminal, then error_lines().release();
//
// `app`, `events` and `draw` are lent: they must outlive the returned awaitable. The poller
// channel is only read (after each tick). On quit the Quitting screen is drawn, every chat is
// stopped and the final saves (3 s for the visible session, 2 s for each other) have ended before
// run returns. It returns the error of a failed draw, or "Event channel closed".

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "actions.hpp"
#include "app/loop_events.hpp"
#include "app/state.hpp"
#include "base/result.hpp"
#include "chat_stream.hpp"
#include "event.hpp"
#include "inbox.hpp"
#include "rpc/client.hpp"
#include "rpc_poller.hpp"

namespace tavik {

// Draws one frame of the App. Drawing does no I/O on the App's behalf and writes back only its
// hit-test and layout fields; a failure (the terminal cannot be written) ends the run.
using DrawFn = std::function<base::Status(App&)>;
// A replacement of the mouse handler (none: App::handle_mouse).
using MouseFn = std::function<void(App&, const term::MouseEvent&)>;

struct LoopOptions {
  // Limit of each call the loop itself waits on (session creation, history load, provider list
  // and configuration): a silent core never freezes the interface for longer.
  std::chrono::milliseconds call_limit{5000};
  MouseFn handle_mouse;
  // The process's resident memory in bytes (none: not known); sampled at most once a second.
  std::function<std::optional<uint64_t>()> resident_memory;
};

// The resident memory of this process, from /proc/self/statm.
std::optional<uint64_t> own_resident_memory();

// What one merged wait yields. A closed, empty UI channel is the error "Event channel closed".
using LoopEvent = std::variant<base::Result<UiEvent>, AppEvent, ActionResult, LoopNotice>;

// The merged wait over the UI events, the app events, the action results and the loop notices.
// Polls the four in cyclic order from a random start (each start equally likely, so no channel is
// always served first) and otherwise sleeps on the wake-up they share. Never loses an item.
// The arguments must outlive the awaitable.
boost::asio::awaitable<LoopEvent> next_event(EventHandler& events, Inbox<AppEvent>& app_events,
                                             Inbox<ActionResult>& action_results, Inbox<LoopNotice>& notices,
                                             std::function<uint32_t()> random);

boost::asio::awaitable<base::Status> run(Endpoint core, DrawFn draw, App& app, EventHandler& events,
                                         std::shared_ptr<PollerChannel> poller_messages, LoopOptions options = {});

// What the start-up sequence wires in, once the terminal is set up: holds lines for standard
// error until the terminal is restored (error_lines().release()), makes the event source on the
// real terminal at 60 ticks a second and runs the loop. A terminal cancellation of the returned
// awaitable (the core process is gone) ends the run with "run loop cancelled" at its next wait,
// without the quit steps.
inline constexpr uint32_t kTickRate = 60;
boost::asio::awaitable<base::Status> run_with_terminal(Endpoint core, DrawFn draw, App& app,
                                                       std::shared_ptr<PollerChannel> poller_messages,
                                                       LoopOptions options = {});
// Starts the poller task on the first-call client; nothing stops it before the program ends.
void spawn_poller(boost::asio::any_io_executor ex, RpcClient client, std::shared_ptr<PollerChannel> poller_messages);

}  // namespace tavik
