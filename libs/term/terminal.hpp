#pragma once
// The terminal's control side: raw mode, alternate screen, mouse capture, cursor commands and size.
// Every command writes its escape sequence straight to the file descriptor and reports the OS error.
// Raw mode is process-wide (there is one controlling terminal); the saved attributes are kept here.

#include <cstdint>
#include <string_view>

#include "base/result.hpp"

namespace term {

struct Size {
  uint16_t width = 0;   // columns
  uint16_t height = 0;  // rows
};

// Writes all of `bytes`, retrying on EINTR and short writes.
base::Status write_all(int fd, std::string_view bytes);

// Raw mode on the terminal at `fd`: no echo, no line editing, no signal keys (Ctrl+C arrives as a
// byte), no output processing. Enabling twice keeps the first saved attributes; disabling when not
// raw does nothing.
base::Status enable_raw_mode(int fd = 0);
base::Status disable_raw_mode();
bool is_raw_mode();

base::Status enter_alternate_screen(int fd = 1);
base::Status leave_alternate_screen(int fd = 1);
// Button presses, drags (1002) and SGR-encoded coordinates (1006).
base::Status enable_mouse_capture(int fd = 1);
base::Status disable_mouse_capture(int fd = 1);
base::Status show_cursor(int fd = 1);
base::Status hide_cursor(int fd = 1);
// Columns count from 0.
base::Status move_to_column(int fd, uint16_t column);
base::Status clear_line(int fd);

base::Result<Size> size(int fd = 1);

// The full-screen set-up: raw mode, alternate screen, mouse capture, in this order. A set-up that
// fails half-way undoes the steps that succeeded, in reverse. restore() undoes the rest in reverse
// order, attempts every step even after a failure, shows the cursor last and returns the first
// error; it runs at most once (the destructor calls it when nobody did).
class TerminalGuard {
 public:
  static base::Result<TerminalGuard> setup(int in_fd = 0, int out_fd = 1);

  TerminalGuard(TerminalGuard&& other) noexcept;
  TerminalGuard& operator=(TerminalGuard&&) = delete;
  TerminalGuard(const TerminalGuard&) = delete;
  ~TerminalGuard();

  base::Status restore();
  bool active() const { return active_; }
  int out_fd() const { return out_; }

 private:
  TerminalGuard(int out_fd) : out_(out_fd), active_(true) {}
  int out_;
  bool active_;
};

}  // namespace term
