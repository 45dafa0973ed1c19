#pragma once
// The real `tavik` in a tmux server of its own, for whole-program screen tests: its screen, keys
// typed into it, and what it wrote to the terminal.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/launcher_port_lock.hpp"
#include "support/startup_temp_home.hpp"
#include "support/wait.hpp"

#ifdef TAVIK_BINARY

namespace e2e {

using namespace std::chrono_literals;

inline std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// One tmux server of its own, with one window running tavik.
class Tmux {
 public:
  // `env`: further NAME=value words for tavik's environment (a core of its own, fake hosts).
  Tmux(const std::string& home, uint16_t w, uint16_t h, const std::string& env)
      : sock_(fmt::format("tavik-e2e-{}", ::getpid())) {
    run(
        fmt::format("tmux -L {} -f /dev/null new-session -d -s t -x {} -y {} "
                    "'env HOME={} {} TERM=xterm-256color {}; echo $? > {}/exit-status'",
                    sock_, w, h, home, env, TAVIK_BINARY, home));
    run(fmt::format("tmux -L {} set-option -t t remain-on-exit on", sock_));
    // Everything the program writes, raw, to check how it leaves the terminal.
    run(fmt::format("tmux -L {} pipe-pane -t t 'cat >> {}/tty.out'", sock_, home));
    log_ = home + "/tty.out";
    status_ = home + "/exit-status";
  }
  // The program's exit status once it has ended ("" before).
  std::string exit_status() const { return support::StartupTempHome::read(status_); }
  std::string output() const { return support::StartupTempHome::read(log_); }
  ~Tmux() { run(fmt::format("tmux -L {} kill-server 2>/dev/null", sock_)); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  std::string screen() const { return run(fmt::format("tmux -L {} capture-pane -p -t t", sock_)); }
  std::string format(const std::string& f) const {
    return run(fmt::format("tmux -L {} display-message -p -t t '{}'", sock_, f));
  }
  void keys(const std::string& k) const { run(fmt::format("tmux -L {} send-keys -t t {}", sock_, k)); }
  void type(const std::string& text) const { run(fmt::format("tmux -L {} send-keys -t t -l '{}'", sock_, text)); }

  // Waits until every text is on the screen; false after the deadline.
  bool wait_for(const std::vector<std::string>& texts, std::chrono::milliseconds limit = 15s) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      std::string s = screen();
      bool all = true;
      for (const auto& t : texts) all = all && s.find(t) != std::string::npos;
      if (all) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  bool wait_dead(std::chrono::milliseconds limit = 10s) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (format("#{pane_dead}").rfind("1", 0) == 0) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

 private:
  std::string sock_;
  std::string log_, status_;
  // One tavik at a time on this machine: taken before the tmux server starts, let go after it is gone.
  support::LauncherPortLock lock_;
};

using support::eventually;

}  // namespace e2e

#endif
