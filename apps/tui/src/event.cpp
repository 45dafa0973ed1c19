/*
 * Two coroutines feed one bounded inbox: a timer loop offers ticks without waiting, and an input
 * loop runs one blocking read at a time on a one-thread pool, then sends the decoded events in
 * order. The next read starts only after the whole batch is in, so a full inbox holds back the
 * terminal. The consumer takes items without waiting and sleeps on the shared wake-up channel.
 * Shutting down closes the inbox first, which both loops notice, then joins the pool.
 */
#include "event.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "task.hpp"
#include "term/terminal.hpp"

namespace tavik {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// poll() for input on fd: 1 ready, 0 nothing within the time, -1 failure.
int wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return r;
  // A hang-up counts as ready, so the read that follows can see the end of input; an error flag
  // alone is a failure.
  return (p.revents & (POLLIN | POLLHUP)) ? 1 : -1;
}

// State kept between reads: a sequence cut off by one read is finished by the next. Nothing locks
// it, because the input loop never has two reads running.
struct TerminalReader {
  int fd;
  int size_fd;
  term::InputDecoder decoder;
  std::optional<term::ResizeEvent> last_size;
  bool at_end = false;

  // Reads what is there; false at the end of input or on a failure.
  bool read_some(std::vector<term::InputEvent>& out) {
    char buf[4096];
    ssize_t n;
    do {
      n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n == 0) at_end = true;
    if (n <= 0) return false;
    decoder.feed(std::string_view(buf, static_cast<size_t>(n)), out);
    return true;
  }

  void check_size(std::vector<term::InputEvent>& out) {
    auto s = term::size(size_fd);
    if (!s) return;
    term::ResizeEvent now{s->width, s->height};
    if (last_size && !(*last_size == now)) out.push_back(now);
    last_size = now;
  }

  std::vector<term::InputEvent> operator()() {
    std::vector<term::InputEvent> out;
    // The first known size is only a baseline; resizes are reported against it.
    if (!last_size) check_size(out), out.clear();
    if (at_end) {
      // Nothing will come; keep the 50 ms rhythm instead of spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      check_size(out);
      return out;
    }
    if (wait_readable(fd, 50) == 1) {
      read_some(out);
      while (wait_readable(fd, 0) == 1 && read_some(out)) {
      }
    }
    // A lone Esc (or a sequence cut between reads) is settled only after a short quiet pause.
    if (decoder.pending()) {
      // Bytes arriving within 25 ms may complete the sequence: Esc followed by [A becomes Up, not
      // an Esc key and two characters. The size check is then left to the next call.
      if (wait_readable(fd, 25) == 1 && read_some(out)) return out;
      decoder.flush(out);
    }
    check_size(out);
    return out;
  }
};

// Each coroutine holds its own copy, so the channel, counter and reader stay alive even if a task
// outlasts the EventHandler.
struct Shared {
  Inbox<UiEvent>::Sender sender;
  std::shared_ptr<std::atomic<uint64_t>> dropped;
  std::shared_ptr<ReadBatch> read;
};

asio::awaitable<void> tick_task(Shared s, std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Anchored to the first beat: overdue beats fire one right after the other.
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(due);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (!s.sender.try_send(Tick{})) {
      if (!s.sender.is_open()) co_return;
      s.dropped->fetch_add(1, std::memory_order_relaxed);
    }
    // With a 16 ms period and a loop stalled from 0 to 40 ms, the beats due at 16 and 32 follow at
    // once and the one due at 48 waits.
    due += period;
  }
}

asio::awaitable<std::vector<term::InputEvent>> read_job(std::shared_ptr<ReadBatch> read) { co_return (*read)(); }

asio::awaitable<void> input_task(Shared s, asio::any_io_executor pool) {
  for (;;) {
    if (!s.sender.is_open()) co_return;
    auto [e, batch] = co_await asio::co_spawn(pool, read_job(s.read), asio::as_tuple(asio::use_awaitable));
    if (e) co_return;  // the read faulted or was cancelled: no more terminal input
    for (auto& ev : batch) {
      std::optional<UiEvent> ui;
      if (auto* k = std::get_if<term::KeyEvent>(&ev)) {
        ui = *k;
      } else if (auto* m = std::get_if<term::MouseEvent>(&ev)) {
        ui = *m;
      } else if (auto* r = std::get_if<term::ResizeEvent>(&ev)) {
        ui = *r;
      }  // focus and paste events are dropped
      if (ui && !co_await s.sender.send(std::move(*ui))) co_return;
    }
  }
}

}  // namespace

// Copies of a std::function copy its target; sharing the reader keeps them all on one decoder
// state.
ReadBatch terminal_reader(int fd, int size_fd) {
  auto reader = std::make_shared<TerminalReader>(TerminalReader{fd, size_fd, {}, std::nullopt, false});
  return [reader] { return (*reader)(); };
}

EventHandler::EventHandler(asio::any_io_executor ex, uint32_t rate, ReadBatch read)
    : ex_(ex), wake_(make_wake(ex)), dropped_(std::make_shared<std::atomic<uint64_t>>(0)) {
  // Above 1000 the integer division below would give a period of 0; a rate of 60 gives 16 ms.
  if (rate == 0 || rate > 1000) {
    std::fprintf(stderr, "EventHandler: tick rate %u outside 1..1000\n", rate);
    std::abort();
  }
  period_ = std::chrono::milliseconds(1000 / rate);
  inbox_ = std::make_unique<Inbox<UiEvent>>(ex, kUiChannelCapacity, wake_);
  pool_ = std::make_unique<asio::thread_pool>(1);
  Shared s{inbox_->sender(), dropped_, std::make_shared<ReadBatch>(std::move(read))};
  (void)spawn_task(ex, "tick", tick_task(s, period_));
  (void)spawn_task(ex, "input", input_task(s, pool_->get_executor()));
}

EventHandler::~EventHandler() {
  close();
  if (pool_) pool_->join();
}

void EventHandler::close() {
  if (!inbox_) return;
  inbox_->close();
  wake_->try_send(error_code{});  // a waiting next() sees the closed channel
}

bool EventHandler::is_open() const { return inbox_->is_open(); }

std::optional<UiEvent> EventHandler::try_next() { return inbox_->try_receive(); }

asio::awaitable<base::Result<UiEvent>> EventHandler::next() {
  for (;;) {
    // Taking an item comes before the closed check and before sleeping. A wake-up may be stale, so
    // the loop looks again after each one; a poke sent before the wait begins stays buffered and
    // ends it at once.
    if (auto ev = inbox_->try_receive()) co_return std::move(*ev);
    if (!inbox_->is_open()) co_return base::fail("Event channel closed");
    co_await wake_->async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

uint64_t EventHandler::dropped_ticks() const { return dropped_->load(std::memory_order_relaxed); }

}  // namespace tavik
