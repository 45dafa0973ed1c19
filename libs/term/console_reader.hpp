#pragma once
// Blocking reads of the console for prompts outside the full-screen interface (the setup
// wizard): whole lines for ordinary answers, terminal events one at a time for masked entries.
// Both take their bytes from one buffer, so whatever was typed or pasted ahead of a prompt (a
// pasted "SEC\ry\r": a secret, then the next answer) reaches the prompt it was typed for, in
// order, whichever kind of read comes next. Events are decoded a byte at a time and a read stops
// right after the Enter that ends it, so the bytes after it stay for the next prompt.

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "term/input_decoder.hpp"

namespace term {

class ConsoleReader {
 public:
  explicit ConsoleReader(int fd = 0) : fd_(fd) {}

  // Blocks until one event is decoded. The end of input fails with Errc::ConnectionClosed
  // ("end of input"); a read error with the OS error. A held-back Esc becomes the Esc key when no
  // further byte follows within a short pause.
  base::Result<InputEvent> next_event();

  // One line without its end (a line feed, a carriage return, or both in one paste); none at the end
  // of input with nothing pending. Bytes that were read while raw mode was on were never echoed
  // by the terminal: they are written to `echo_fd` (when not -1) as they are taken, with a line
  // feed for their line end.
  base::Result<std::optional<std::string>> read_line(int echo_fd = -1);

 private:
  struct Byte {
    char c;
    bool unechoed;
  };
  // Appends the next read's bytes; false at the end of input.
  base::Result<bool> fill();
  std::optional<Byte> take();
  // After a carriage return that ended a line or an entry.
  void drop_lf_after_cr();

  int fd_;
  std::deque<Byte> pending_;
  InputDecoder decoder_;
  std::deque<InputEvent> events_;
};

}  // namespace term
