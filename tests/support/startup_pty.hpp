#pragma once
// Runs a function in a child process on a fresh pseudo-terminal and drives it like a user: wait
// for a text to appear, type bytes, collect everything the child printed (stdout and stderr both
// go to the terminal). Every wait has a deadline so a hang fails the test instead of blocking.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <optional>

namespace support {

class StartupPty {
 public:
  // `body` runs in the child with the terminal as its standard streams; its return value is the
  // child's exit status.
  explicit StartupPty(const std::function<int()>& body) {
    winsize ws{};
    ws.ws_col = 200;
    ws.ws_row = 50;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      int code = body();
      ::_exit(code);
    }
  }
  ~StartupPty() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  StartupPty(const StartupPty&) = delete;

  // Reads until `text` has appeared in the transcript after the last match; false at the deadline.
  bool expect(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::string t = transcript();
      auto at = t.find(text, cursor_);
      if (at != std::string::npos) {
        cursor_ = at + text.size();
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return false;
    }
  }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(master_, bytes.data(), bytes.size());
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Waits for the child's exit status (-1 at the deadline), reading its last output.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        while (read_some(50)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      read_some(20);
    }
  }

  // Sends `sig` to the child, as a closed terminal window or `kill` would.
  void signal(int sig) { ::kill(pid_, sig); }

  // The terminal's modes as the child left them (read through the terminal's own side).
  std::optional<termios> modes() const {
    int fd = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    termios t{};
    bool ok = ::tcgetattr(fd, &t) == 0;
    ::close(fd);
    if (!ok) return std::nullopt;
    return t;
  }

  // Everything printed so far, with the terminal's "\r\n" turned back into "\n".
  std::string transcript() const {
    std::string t;
    for (size_t i = 0; i < out_.size(); ++i) {
      if (out_[i] == '\r' && i + 1 < out_.size() && out_[i + 1] == '\n') continue;
      t += out_[i];
    }
    return t;
  }
  const std::string& raw() const { return out_; }
  pid_t pid() const { return pid_; }

 private:
  bool read_some(int wait_ms) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    out_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  bool exited_ = false;
  std::string out_;
  size_t cursor_ = 0;
};

}  // namespace support
