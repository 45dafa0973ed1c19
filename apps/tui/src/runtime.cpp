/*
 * Turns events into App changes, one item at a time. next_event picks an item from the UI events
 * or the three inboxes, Loop::run hands it to a dispatch handler, and the effects that come back
 * go through execute, which waits for a few calls itself and passes the others to run_effect as
 * separate tasks. Tasks report back through the inboxes, which share the UI events' wake-up. A
 * turn draws before it waits, and only if the state is marked dirty; quitting stops the chats and
 * waits for the final saves before the result goes back to the caller.
 */
#include "runtime.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <map>

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "app/dispatch.hpp"
#include "base/within.hpp"
#include "chat_stream.hpp"
#include "error_lines.hpp"
#include "task.hpp"

namespace tavik {

namespace asio = boost::asio;
using boost::system::error_code;

// statm counts in pages and starts with the total and the resident size: 2500 resident pages of
// 4096 bytes give 10240000. There is no value when the file cannot be opened or holds fewer than
// two numbers.
std::optional<uint64_t> own_resident_memory() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return std::nullopt;
  unsigned long long size = 0, resident = 0;
  int n = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (n != 2) return std::nullopt;
  long page = ::sysconf(_SC_PAGESIZE);
  // sysconf reports failure as -1, which cast to unsigned would give a huge size.
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(page > 0 ? page : 4096);
}

asio::awaitable<LoopEvent> next_event(EventHandler& events, Inbox<AppEvent>& app_events,
                                      Inbox<ActionResult>& action_results, Inbox<LoopNotice>& notices,
                                      std::function<uint32_t()> random) {
  auto wake = events.wake();
  for (;;) {
    uint32_t start = random() % 4;  // 2^32 is a multiple of 4: every start equally likely
    for (uint32_t k = 0; k < 4; ++k) {
      switch ((start + k) % 4) {
        case 0:
          // The queue is read before is_open, so events that came in before the closing are still
          // handed out ahead of the error.
          if (auto e = events.try_next()) co_return LoopEvent(base::Result<UiEvent>(std::move(*e)));
          if (!events.is_open()) co_return LoopEvent(base::Result<UiEvent>(base::fail("Event channel closed")));
          break;
        case 1:
          if (auto e = app_events.try_receive()) co_return LoopEvent(std::move(*e));
          break;
        case 2:
          if (auto e = action_results.try_receive()) co_return LoopEvent(std::move(*e));
          break;
        default:
          if (auto e = notices.try_receive()) co_return LoopEvent(std::move(*e));
          break;
      }
    }
    // A wake-up carries no item and its error is ignored; the next round finds what is there. The
    // wait begins after all four sources were found empty.
    co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
    // The start-up sequence cancels the run when the core process is gone.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return LoopEvent(base::Result<UiEvent>(base::fail("run loop cancelled", base::Errc::Cancelled)));
    }
  }
}

namespace {

double ms_between(Instant a, Instant b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// The window rule App::on_tick applies after a tick, applied after a frame and after a turn.
void apply_metrics_window(App& app) {
  Instant t = app.now();
  double secs = std::chrono::duration<double>(t - app.metrics_window_start).count();
  // A shorter window goes on counting. 90 ticks in 1.5 s give 60 a second.
  if (secs < 1.0) return;
  auto per_second = [&](uint64_t n) {
    double v = std::round(static_cast<double>(n) / secs);
    // Converting a double outside the range of uint32_t is undefined, hence the clamp first.
    return static_cast<uint32_t>(std::clamp(v, 0.0, 4294967295.0));
  };
  app.tps = per_second(app.ticks_in_window);
  app.fps = per_second(app.frames_in_window);
  app.draw_time_avg = app.frames_in_window ? app.draw_time_sum / static_cast<double>(app.frames_in_window) : 0;
  app.loop_time_avg = app.loops_in_window ? app.loop_time_sum / static_cast<double>(app.loops_in_window) : 0;
  app.frames_in_window = app.ticks_in_window = app.loops_in_window = 0;
  app.draw_time_sum = app.loop_time_sum = 0;
  app.metrics_window_start = t;
}

// Joins several lambdas into one callable for std::visit, which picks by the type held; an
// alternative that no lambda accepts fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// One run of the loop. Its methods run one after another within the run() coroutine, so they share
// the App and the fields below without a lock; the spawned tasks get senders and their own
// arguments, not the Loop itself.
class Loop {
 public:
  Loop(asio::any_io_executor ex, Endpoint core, DrawFn draw, App& app, EventHandler& events,
       std::shared_ptr<PollerChannel> poller, LoopOptions options)
      : ex_(ex),
        core_(std::move(core)),
        draw_(std::move(draw)),
        app_(app),
        events_(events),
        poller_(std::move(poller)),
        options_(std::move(options)),
        app_events_(ex, kAppEventCapacity, events.wake()),
        action_results_(ex, kActionResultCapacity, events.wake()),
        notices_(ex, kNoticeCapacity, events.wake()) {}
  // Ending the loop lets go of the poller channel: the poller's sends fail from then on.
  ~Loop() {
    // Closing alone refuses later sends; a send already waiting on the full channel is ended by
    // the cancel.
    poller_->cancel();
    poller_->close();
  }

  asio::awaitable<base::Status> run() {
    // A cancellation (the core process died) ends the run at its next wait instead of throwing.
    co_await asio::this_coro::throw_if_cancelled(false);
    last_memory_sample_ = app_.now();
    Effects first;  // a braced list here trips GCC 12's coroutine lowering
    // Awaited before the first frame, which can therefore show the providers. A silent core holds
    // that frame up by as much as two call limits, 10 s by default.
    first.emplace_back(effect::LoadProviders{});
    co_await execute(std::move(first));
    for (;;) {
      // Taken before the draw and the wait, so the loop time includes the time spent idle.
      Instant turn_started = app_.now();
      if (state_.dirty) {
        Instant t0 = app_.now();
        // A failed draw leaves at once, without the quit steps, so no final save is made.
        if (auto s = draw_(app_); !s.ok()) co_return s;
        ++app_.frames_in_window;
        app_.draw_time_sum += ms_between(t0, app_.now());
        apply_metrics_window(app_);
        state_.dirty = false;
      }
      if (app_.now() - last_memory_sample_ >= std::chrono::seconds(1)) {
        if (auto mem = options_.resident_memory ? options_.resident_memory() : own_resident_memory()) {
          app_.memory_bytes = *mem;
          app_.dropped_ticks = events_.dropped_ticks();
          // The draw of this turn is already past; the new figures appear in the next one.
          state_.dirty = true;
        }
        // Moved on even when no size was obtained, so a failing source is asked once a second and
        // not in every turn.
        last_memory_sample_ = app_.now();
      }

      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
        co_return base::fail("run loop cancelled", base::Errc::Cancelled);
      }
      LoopEvent item = co_await next_event(events_, app_events_, action_results_, notices_, app_.services.random);
      bool quit = false;
      if (auto* ui = std::get_if<base::Result<UiEvent>>(&item)) {
        if (!ui->ok()) co_return std::move(*ui).error();
        quit = co_await handle_ui(std::move(ui->value()));
      } else if (auto* ev = std::get_if<AppEvent>(&item)) {
        co_await execute(apply_app_event(app_, state_, std::move(*ev)));
      } else if (auto* r = std::get_if<ActionResult>(&item)) {
        apply_action_result(app_, state_, std::move(*r));
      } else {
        co_await handle_notice(std::move(std::get<LoopNotice>(item)));
      }
      if (quit) co_return co_await quit_sequence();

      ++app_.loops_in_window;
      app_.loop_time_sum += ms_between(turn_started, app_.now());
      apply_metrics_window(app_);
    }
  }

 private:
  // True when the user quit.
  asio::awaitable<bool> handle_ui(UiEvent ev) {
    if (std::holds_alternative<Tick>(ev)) {
      app_.on_tick();
      // A tick alone asks for no frame: an idle screen is not redrawn 60 times a second.
      if (app_.streaming || app_.spot_loading || app_.perps_loading || !app_.particles.empty()) state_.dirty = true;
      // Poller messages are applied only here, all that wait at once.
      for (;;) {
        // Emptied on each pass: it stays empty when nothing waits or the channel gives an error,
        // and either ends the loop.
        std::optional<PollerMessage> m;
        poller_->try_receive([&](error_code ec, PollerMessage msg) {
          if (!ec) m = std::move(msg);
        });
        if (!m) break;
        co_await execute(apply_poller_message(app_, state_, std::move(*m)));
      }
      co_return false;
    }
    if (std::holds_alternative<term::ResizeEvent>(ev)) {
      state_.dirty = true;
      co_return false;
    }
    if (co_await handle_input(std::move(ev))) co_return true;
    // The whole backlog of a burst (fast typing, a held key, a paste, scrolling) costs one frame.
    while (auto next = events_.try_next()) {
      if (std::holds_alternative<Tick>(*next)) {
        // Ticks in the backlog do not read the poller channel; that waits for a tick taken by
        // next_event.
        app_.on_tick();
      } else if (!std::holds_alternative<term::ResizeEvent>(*next)) {
        if (co_await handle_input(std::move(*next))) co_return true;
      }
    }
    state_.dirty = true;
    co_return false;
  }

  // A key or mouse event, with its stop request and its submission handled at once: a drained
  // Enter then sees the reply its predecessor started (and queues behind it), so every line of a
  // multi-line paste is sent, in order. True when the user quit.
  asio::awaitable<bool> handle_input(UiEvent ev) {
    std::optional<Submission> submit;
    if (auto* key = std::get_if<term::KeyEvent>(&ev)) {
      KeyOutcome outcome = app_.handle_key(*key);
      if (outcome.quit) co_return true;
      submit = std::move(outcome.submit);
    } else if (auto* mouse = std::get_if<term::MouseEvent>(&ev)) {
      if (options_.handle_mouse) {
        options_.handle_mouse(app_, *mouse);
      } else {
        app_.handle_mouse(*mouse);
      }
      // The mouse handlers return no outcome, so a quit by mouse is read from this flag.
      if (!app_.running) co_return true;
    }
    // The stop comes first: a submission from the same input then meets the state left by the
    // stop.
    if (app_.stop_requested) co_await execute(apply_stop_request(app_, state_));
    if (submit) co_await execute(handle_submission(app_, state_, std::move(*submit)));
    co_return false;
  }

  asio::awaitable<void> handle_notice(LoopNotice notice) {
    if (auto* s = std::get_if<LoopNotice::SaveIgnored>(&notice.kind)) {
      // The ignored save goes back as a successful call, because the service did answer; the
      // effects that follow from the answer are run here.
      co_await execute(on_save_result(app_, s->thread_id, base::Result<SaveChatHistoryResponse>(s->response)));
    } else if (auto* u = std::get_if<LoopNotice::TradeApprovalUnresolved>(&notice.kind)) {
      app_.log_activity(ActivityLevel::Warning,
                        fmt::format("trade > {} had already ended: nothing was placed", u->approval_id));
      state_.dirty = true;
    } else {
      auto& f = std::get<LoopNotice::TradeDecisionFailed>(notice.kind);
      // The decision did not get through, so the request opens again with the error and the user
      // can answer once more.
      app_.reopen_trade_approval(f.decision, f.error);
      state_.dirty = true;
    }
  }

  asio::awaitable<base::Status> quit_sequence() {
    app_.mode = Mode::Quitting;
    if (auto s = draw_(app_); !s.ok()) co_return s;
    // Set before the saves of stop_all_chats are started: from here on run_effect keeps their
    // handles, and gives them no sender since the notices are no longer read.
    quitting_ = true;
    co_await execute(stop_all_chats(app_, state_));
    // Each final save ends with its reply, its error or its time limit.
    for (auto& save : final_saves_) co_await save.wait();
    co_return base::Status{};
  }

  // For tasks that this class neither stops nor waits for; the handle is dropped.
  template <class Task>
  void start(const char* name, Task task) {
    (void)spawn_task(ex_, name, std::move(task));
  }

  // Runs the effects in order. Input stays queued while a call is awaited. A handler may return
  // further effects, which are finished through a nested execute before the next effect here
  // begins.
  asio::awaitable<void> execute(Effects effects) {
    for (auto& effect : effects) {
      if (auto* e = std::get_if<effect::CreateSession>(&effect)) {
        RpcClient client(ex_, core_);
        auto reply = co_await base::within(options_.call_limit, client.create_session());
        co_await execute(on_session_created(app_, state_, std::move(*e), reply));
      } else if (auto* e = std::get_if<effect::LoadHistory>(&effect)) {
        // The result of the switch is dropped: the history is asked for whether or not it worked.
        RpcClient client(ex_, core_);
        (void)co_await base::within(options_.call_limit, client.switch_session(e->thread_id));
        auto reply = co_await base::within(options_.call_limit, client.get_chat_history(e->thread_id));
        on_history_loaded(app_, state_, e->thread_id, reply);
      } else if (std::holds_alternative<effect::LoadProviders>(effect)) {
        RpcClient client(ex_, core_);
        auto providers = co_await base::within(options_.call_limit, client.list_providers());
        on_providers_loaded(app_, state_, providers);
        auto config = co_await base::within(options_.call_limit, client.get_config());
        on_config_loaded(app_, state_, config);
      } else {
        run_effect(std::move(effect));
      }
    }
  }

  // The effects that only start or stop tasks.
  void run_effect(Effect effect) {
    std::visit(
        Overloaded{
            [&](effect::StartChatTurn& e) {
              // The thread id is passed on without a move because it is also the key of this
              // entry. A second turn on a thread replaces the stored handle.
              chat_tasks_[e.thread_id] = start_chat_stream(ex_, core_, std::move(e.message), std::move(e.history),
                                                           e.thread_id, app_events_.sender(), e.generation);
            },
            [&](effect::ReleaseChatTask& e) { chat_tasks_.erase(e.thread_id); },
            [&](effect::AbortChatTask& e) {
              if (auto it = chat_tasks_.find(e.thread_id); it != chat_tasks_.end()) {
                it->second.abort();
                chat_tasks_.erase(it);
              }
            },
            [&](effect::AbortAllChatTasks&) {
              for (auto& [id, task] : chat_tasks_) task.abort();
              chat_tasks_.clear();
            },
            [&](effect::SaveHistory& e) {
              std::optional<NoticeSender> out;
              if (!quitting_) out = notices_.sender();
              auto handle = spawn_task(ex_, "save_chat_history",
                                       save_history_task(core_, std::move(e.thread_id), std::move(e.messages),
                                                         e.revision, e.limit, std::move(out)));
              if (quitting_) final_saves_.push_back(std::move(handle));
            },
            [&](effect::StartProviderAction& e) {
              start("provider_action", run_provider_action(core_, std::move(e.action), action_results_.sender()));
            },
            [&](effect::SendTradeDecision& e) {
              start("trade_decision", submit_trade_approval_task(core_, std::move(e.decision), notices_.sender()));
            },
            [&](effect::RejectTrade& e) {
              start("trade_auto_reject", auto_reject_trade_approval_task(core_, std::move(e.approval_id)));
            },
            [&](effect::DeleteSession& e) {
              start("delete_session", delete_session_task(core_, std::move(e.thread_id)));
            },
            [&](effect::CreateSession&) {},
            [&](effect::LoadHistory&) {},
            [&](effect::LoadProviders&) {},
        },
        effect);
  }

  asio::any_io_executor ex_;
  Endpoint core_;
  DrawFn draw_;
  App& app_;
  EventHandler& events_;
  std::shared_ptr<PollerChannel> poller_;
  LoopOptions options_;
  LoopState state_;
  Inbox<AppEvent> app_events_;
  Inbox<ActionResult> action_results_;
  Inbox<LoopNotice> notices_;
  std::map<std::string, TaskHandle> chat_tasks_;
  // Filled only once quitting_ is set. The saves run side by side, so waiting for them in turn
  // lasts as long as the slowest: limits of 3 s and 2 s take 3 s, not 5.
  std::vector<TaskHandle> final_saves_;
  bool quitting_ = false;
  Instant last_memory_sample_;
};

}  // namespace

asio::awaitable<base::Status> run(Endpoint core, DrawFn draw, App& app, EventHandler& events,
                                  std::shared_ptr<PollerChannel> poller_messages, LoopOptions options) {
  auto ex = co_await asio::this_coro::executor;
  Loop loop(ex, std::move(core), std::move(draw), app, events, std::move(poller_messages), std::move(options));
  // The loop runs as a child so that a cancellation surfacing as an exception in it (asio raises
  // one at a wait that begins after the cancellation) ends the run as a value, never a throw.
  auto [e, status] = co_await asio::co_spawn(ex, loop.run(), asio::as_tuple(asio::use_awaitable));
  if (e) {
    // An empty text means the exception came from a cancellation; any other text describes a fault
    // and becomes the error.
    std::string fault = base::describe_task_end("run loop", e);
    if (!fault.empty()) co_return base::fail(std::move(fault));
    co_return base::fail("run loop cancelled", base::Errc::Cancelled);
  }
  co_return std::move(status);
}

asio::awaitable<base::Status> run_with_terminal(Endpoint core, DrawFn draw, App& app,
                                                std::shared_ptr<PollerChannel> poller_messages, LoopOptions options) {
  error_lines().hold();
  EventHandler events(co_await asio::this_coro::executor, kTickRate);
  co_return co_await run(std::move(core), std::move(draw), app, events, std::move(poller_messages), std::move(options));
}

void spawn_poller(asio::any_io_executor ex, RpcClient client, std::shared_ptr<PollerChannel> poller_messages) {
  (void)spawn_task(ex, "rpc_poller", run_rpc_poller(std::move(client), std::move(poller_messages)));
}

}  // namespace tavik
