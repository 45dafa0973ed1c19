#pragma once
// A blocking reader of terminal events, one at a time, for prompts outside the full-screen
// interface (the setup wizard's masked entry). Bytes go through the InputDecoder; events decoded
// from one read (a pasted text arrives in one) are handed out one by one.

#include <deque>

#include "base/result.hpp"
#include "term/input_decoder.hpp"

namespace term {

class EventReader {
 public:
  explicit EventReader(int fd = 0) : fd_(fd) {}

  // Blocks until one event is decoded. The end of input fails with Errc::ConnectionClosed
  // ("end of input"); a read error with the OS error. A held-back Esc becomes the Esc key when no
  // further byte follows within a short pause.
  base::Result<InputEvent> next();

 private:
  int fd_;
  InputDecoder decoder_;
  std::deque<InputEvent> queue_;
};

}  // namespace term
