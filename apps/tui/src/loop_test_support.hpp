#pragma once
// Helpers of the event-loop tests: run an io_context under a deadline, and collect what reaches
// an inbox.

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "event.hpp"
#include "support/wait.hpp"

namespace tavik::testing {

using support::run_until;

// Runs `io` for about `d` (lets background work happen, with no condition to wait for).
inline void run_for(boost::asio::io_context& io, std::chrono::milliseconds d) {
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    io.run_for(std::chrono::milliseconds(5));
    if (io.stopped()) io.restart();
  }
}

// Terminal input scripted by the test thread; read on the event source's pool thread.
struct FakeTerminal {
  std::mutex mu;
  std::deque<std::vector<term::InputEvent>> batches;

  void push(std::vector<term::InputEvent> b) {
    std::lock_guard lock(mu);
    batches.push_back(std::move(b));
  }
  // Each character a key press ('\r' Enter, 0x1b Esc), all in one batch as a paste typed as keys.
  void type(const std::string& text) {
    std::vector<term::InputEvent> b;
    for (char c : text) {
      if (c == '\r') {
        b.push_back(term::KeyEvent::key(term::KeyCode::Enter));
      } else if (c == 0x1b) {
        b.push_back(term::KeyEvent::key(term::KeyCode::Esc));
      } else {
        b.push_back(term::KeyEvent::character(static_cast<char32_t>(c)));
      }
    }
    push(std::move(b));
  }
  ReadBatch reader() {
    return [this] {
      {
        std::lock_guard lock(mu);
        if (!batches.empty()) {
          auto b = std::move(batches.front());
          batches.pop_front();
          return b;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return std::vector<term::InputEvent>{};
    };
  }
};

}  // namespace tavik::testing
