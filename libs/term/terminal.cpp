/*
 * Switches a terminal to full-screen use and back. Input modes change through termios, while
 * screen, mouse and cursor commands are escape sequences sent by write_all. The attributes to put
 * back and their descriptor are globals under one mutex, filled by enable_raw_mode and emptied by
 * disable_raw_mode. TerminalGuard ties both kinds of step to one object's lifetime.
 */
#include "term/terminal.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "fs/os_error.hpp"

namespace term {

using files::os_error;

namespace {

std::mutex g_raw_mu;
std::optional<termios> g_saved;  // attributes before raw mode, while raw mode is on
// Set and cleared together with g_saved, because disable_raw_mode takes no descriptor.
int g_raw_fd = -1;

}  // namespace

base::Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(os_error(errno));
    }
    // After a short write, say 4 of 10 bytes, the loop goes on with the other 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Status enable_raw_mode(int fd) {
  std::lock_guard lock(g_raw_mu);
  // Reading the attributes again now would save the raw ones and lose the originals.
  if (g_saved) return {};
  termios orig{};
  if (::tcgetattr(fd, &orig) != 0) return base::fail(os_error(errno));
  termios raw = orig;
  ::cfmakeraw(&raw);  // also clears ISIG, so Ctrl+C is read as a key
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) return base::fail(os_error(errno));
  // Stored after the switch succeeded, so a failed call leaves raw mode reported as off.
  g_saved = orig;
  g_raw_fd = fd;
  return {};
}

base::Status disable_raw_mode() {
  std::lock_guard lock(g_raw_mu);
  if (!g_saved) return {};
  // On failure the saved attributes stay, so a later call can try again.
  if (::tcsetattr(g_raw_fd, TCSANOW, &*g_saved) != 0) return base::fail(os_error(errno));
  g_saved.reset();
  g_raw_fd = -1;
  return {};
}

bool is_raw_mode() {
  std::lock_guard lock(g_raw_mu);
  return g_saved.has_value();
}

base::Status enter_alternate_screen(int fd) { return write_all(fd, "\x1b[?1049h"); }
base::Status leave_alternate_screen(int fd) { return write_all(fd, "\x1b[?1049l"); }
base::Status enable_mouse_capture(int fd) { return write_all(fd, "\x1b[?1000h\x1b[?1002h\x1b[?1006h"); }
base::Status disable_mouse_capture(int fd) { return write_all(fd, "\x1b[?1006l\x1b[?1002l\x1b[?1000l"); }
base::Status show_cursor(int fd) { return write_all(fd, "\x1b[?25h"); }
base::Status hide_cursor(int fd) { return write_all(fd, "\x1b[?25l"); }
// The sequence counts columns from 1: column 0 sends "\x1b[1G".
base::Status move_to_column(int fd, uint16_t column) { return write_all(fd, fmt::format("\x1b[{}G", column + 1)); }
base::Status clear_line(int fd) { return write_all(fd, "\x1b[2K"); }

base::Result<Size> size(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return base::fail(os_error(errno));
  return Size{ws.ws_col, ws.ws_row};
}

base::Result<TerminalGuard> TerminalGuard::setup(int in_fd, int out_fd) {
  // No guard exists until the last step succeeds, so the failure branches below undo by hand and
  // return the set-up error, dropping any from the undoing.
  if (auto s = enable_raw_mode(in_fd); !s) return base::fail(std::move(s).error());
  if (auto s = enter_alternate_screen(out_fd); !s) {
    (void)disable_raw_mode();
    return base::fail(std::move(s).error());
  }
  if (auto s = enable_mouse_capture(out_fd); !s) {
    (void)leave_alternate_screen(out_fd);
    (void)disable_raw_mode();
    return base::fail(std::move(s).error());
  }
  return TerminalGuard(out_fd);
}

// The source goes inactive so that its destructor does not restore the terminal under the new
// owner.
TerminalGuard::TerminalGuard(TerminalGuard&& other) noexcept : out_(other.out_), active_(other.active_) {
  other.active_ = false;
}

TerminalGuard::~TerminalGuard() { (void)restore(); }

base::Status TerminalGuard::restore() {
  if (!active_) return {};
  // Cleared before the steps run, so the destructor does not repeat a restore that failed.
  active_ = false;
  std::optional<base::Error> first;
  auto keep = [&](base::Status s) {
    if (!s && !first) first = std::move(s).error();
  };
  keep(disable_mouse_capture(out_));
  keep(leave_alternate_screen(out_));
  keep(disable_raw_mode());
  keep(show_cursor(out_));
  if (first) return base::fail(std::move(*first));
  return {};
}

}  // namespace term
