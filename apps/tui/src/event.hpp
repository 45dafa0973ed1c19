#pragma once
// The front end's event source: ticks at a fixed rate and terminal input (keys, mouse, resize),
// both into one bounded channel of 256 UiEvents that the run loop reads. Ticks never wait: one that
// does not fit is counted in dropped_ticks(). Terminal input never gets lost: the input task waits
// for room and stops reading the terminal meanwhile.
//
// The terminal is read by blocking reads of at most 50 ms on a pool of one thread, so a waiting
// read never holds the io_context thread. Tests hand in their own batch reader.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "inbox.hpp"
#include "term/input_decoder.hpp"

namespace boost::asio {
class thread_pool;
}

namespace tavik {

struct Tick {
  bool operator==(const Tick&) const = default;
};

using UiEvent = std::variant<Tick, term::KeyEvent, term::MouseEvent, term::ResizeEvent>;

inline constexpr size_t kUiChannelCapacity = 256;

// One blocking read: everything the terminal had ready within 50 ms (an empty list when idle).
using ReadBatch = std::function<std::vector<term::InputEvent>()>;

// Reads the terminal on `fd` (input) and reports a changed size of `size_fd` as a resize.
// A held-back Esc becomes the Esc key when no further byte follows within a short pause.
ReadBatch terminal_reader(int fd = 0, int size_fd = 1);

class EventHandler {
 public:
  // Requires: 1 <= rate <= 1000 ticks a second (anything else stops the program); called on the
  // front end's io_context thread. Starts the tick task (period 1000 / rate ms, remainder dropped)
  // and the input task at once.
  EventHandler(boost::asio::any_io_executor ex, uint32_t rate, ReadBatch read = terminal_reader());
  // Closes the channel (both tasks end at their next send or beat) and waits for a read under way
  // (at most its 50 ms).
  ~EventHandler();
  EventHandler(const EventHandler&) = delete;
  EventHandler& operator=(const EventHandler&) = delete;

  // The next event; "Event channel closed" once the channel is closed and empty.
  boost::asio::awaitable<base::Result<UiEvent>> next();
  std::optional<UiEvent> try_next();
  bool is_open() const;

  uint64_t dropped_ticks() const;
  std::chrono::milliseconds period() const { return period_; }
  // The wake-up shared by every channel the run loop waits on.
  std::shared_ptr<WakeChannel> wake() const { return wake_; }
  boost::asio::any_io_executor executor() const { return ex_; }
  // Ends the channel early (tests; the destructor does it too).
  void close();

 private:
  boost::asio::any_io_executor ex_;
  std::chrono::milliseconds period_;
  std::shared_ptr<WakeChannel> wake_;
  std::shared_ptr<std::atomic<uint64_t>> dropped_;
  std::unique_ptr<Inbox<UiEvent>> inbox_;
  std::unique_ptr<boost::asio::thread_pool> pool_;
};

}  // namespace tavik
