#pragma once
// The diffing terminal. It keeps the frame last written and, for each new frame, writes only the
// cells that changed, with the shortest cursor moves and SGR changes it can find, in one write to
// the sink. It never touches the OS: the tty writer behind `ByteSink` belongs to another library.
//
// Output per frame: cursor hidden while cells are written, the pen reset to the default at the
// end, then the cursor placed and shown when the frame asked for a position (hidden otherwise).
// A frame that changes nothing writes nothing. After `resize` or `invalidate` the next frame clears
// the screen and writes every non-blank cell.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tui/buffer.hpp"

namespace tui {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // One call per frame; the terminal never calls it with an empty view.
  virtual void write(std::string_view bytes) = 0;
};

// A sink that keeps what it was given, for tests and benchmarks.
class StringSink : public ByteSink {
 public:
  void write(std::string_view bytes) override {
    data.append(bytes);
    ++writes;
  }
  std::string data;
  size_t writes = 0;
};

struct Position {
  uint16_t x = 0, y = 0;
  bool operator==(const Position&) const = default;
};

// What a draw callback gets: the buffer of the frame (blank at the start) and the cursor request.
// A frame can also be made over any buffer for headless drawing in tests.
class Frame {
 public:
  explicit Frame(Buffer& buffer) : buffer_(buffer) {}
  Rect area() const { return buffer_.area(); }
  Buffer& buffer() { return buffer_; }
  // Shows the terminal cursor at (x, y) after this frame; left unset the cursor stays hidden.
  void set_cursor(uint16_t x, uint16_t y) { cursor_ = Position{x, y}; }
  // Takes back a cursor request (an overlay without a text field over the input line).
  void hide_cursor() { cursor_.reset(); }
  const std::optional<Position>& cursor() const { return cursor_; }
  template <class W>
  void render_widget(const W& w, Rect area) {
    w.render(area, buffer_);
  }
  template <class W, class S>
  void render_stateful_widget(const W& w, Rect area, S& state) {
    w.render(area, buffer_, state);
  }

 private:
  Buffer& buffer_;
  std::optional<Position> cursor_;
};

class Terminal {
 public:
  // Requires: sink outlives the terminal.
  Terminal(ByteSink& sink, uint16_t width, uint16_t height);

  // Starts a frame on a blank buffer, lets `draw` fill it and writes the difference. Returns the
  // number of bytes written.
  size_t draw(const std::function<void(Frame&)>& draw);

  // New size: the next frame is a full redraw.
  void resize(uint16_t width, uint16_t height);
  // Forget what the screen shows (after another program or a direct cursor command wrote to it):
  // the next frame redraws all and sets the cursor's visibility again.
  void invalidate();
  Rect size() const { return current_.area(); }
  // The last frame written.
  const Buffer& previous() const { return previous_; }

 private:
  ByteSink& sink_;
  Buffer current_;
  Buffer previous_;
  bool full_redraw_ = true;
  std::optional<bool> cursor_visible_;  // unknown at start and after invalidate
  std::optional<Position> cursor_;      // where the terminal's cursor is, when known
  std::string out_;
};

// Headless drawing for tests: a frame over a blank buffer of the given size.
struct Drawn {
  Buffer buffer;
  std::optional<Position> cursor;
};
Drawn draw_headless(uint16_t width, uint16_t height, const std::function<void(Frame&)>& draw);

// The bytes that turn the pen from `from` to `to` ("" when equal): one CSI ... m sequence.
std::string sgr_transition(const Cell& from, const Cell& to);

}  // namespace tui
