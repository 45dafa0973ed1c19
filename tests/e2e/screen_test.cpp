// The real `tavik` in tmux against the fake core: the start screen, the slash popup, a streamed
// reply with its completion note, a trade approval answered by keys, and /quit giving the
// terminal back. tavik finds a development core on 127.0.0.1:9100; a forwarder there hands each
// connection to the fake core, which listens on a port of its own.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/fake_core.hpp"
#include "support/startup_temp_home.hpp"

#ifdef TAVIK_BINARY

namespace {

using namespace std::chrono_literals;
using support::FakeCore;

// Accepts on 127.0.0.1:port and pipes every connection to 127.0.0.1:target.
class Forwarder {
 public:
  Forwarder(uint16_t port, uint16_t target) : target_(target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
    if (ok_) accept_ = std::thread([this] { loop(); });
  }
  ~Forwarder() {
    stop_ = true;
    if (accept_.joinable()) accept_.join();
    for (auto& t : pipes_) t.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(target_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(c);
        ::close(s);
        continue;
      }
      pipes_.emplace_back([this, c, s] { pump(c, s); });
    }
  }
  void pump(int a, int b) {
    char buf[8192];
    while (!stop_) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0 || ::write(p[1 - i].fd, buf, size_t(n)) != n) done = true;
      }
      if (done) break;
    }
    ::close(a);
    ::close(b);
  }
  int fd_ = -1;
  uint16_t target_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::vector<std::thread> pipes_;
};

std::string run(const std::string& cmd) {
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
  Tmux(const std::string& home, uint16_t w, uint16_t h) : sock_(fmt::format("tavik-e2e-{}", ::getpid())) {
    run(fmt::format("tmux -L {} -f /dev/null new-session -d -s t -x {} -y {} "
                    "'env HOME={} TAVIK_DEV_CORE=1 TERM=xterm-256color {}; echo $? > {}/exit-status'",
                    sock_, w, h, home, TAVIK_BINARY, home));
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
};

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(Screen, StartChatApprovalAndQuitInTmux) {
  if (run("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  support::StartupTempHome home;
  home.write_settings(R"({"binance": {"api_key": "a", "secret": "s"}, "agent": {"openai_api_key": "k"}})");
  FakeCore core;
  Forwarder fwd(9100, core.server().port());
  if (!fwd.ok()) GTEST_SKIP() << "port 9100 is taken";

  Tmux tmux(home.root().string(), 160, 45);
  // The start screen.
  ASSERT_TRUE(tmux.wait_for({"████████╗ █████╗ ██╗   ██╗██╗██╗  ██╗", "tip: ", "> Type a message or use / for commands...",
                             "/quit exit", "ctrl+p commands", "TAVIK AGENTS v0.7.7", "─ Portfolio ─", "Market",
                             "Connections", "Activity", "Debug Metrics"}))
      << tmux.screen();

  // The slash popup for "/se".
  tmux.type("/se");
  ASSERT_TRUE(tmux.wait_for({" commands ", "/session", "browse and switch between saved chat sessions"})) << tmux.screen();
  tmux.keys("BSpace BSpace BSpace");

  // A streamed reply with its completion note.
  core.script_chat({FakeCore::chat_reply({FakeCore::token("Markets are "), FakeCore::token("calm today."),
                                          FakeCore::done("Markets are **calm** today.")})});
  tmux.type("how are markets");
  tmux.keys("Enter");
  ASSERT_TRUE(tmux.wait_for({"│ how are markets", "Markets are calm today.", "10/5"})) << tmux.screen();
  EXPECT_EQ(core.requests("agent.chatStream").size(), 1u);

  // A trade approval answered by keys: Left moves to Execute, Enter sends the decision.
  core.script_chat({{support::RpcFakeServer::event(FakeCore::trade_request("ap-1")),
                     support::RpcFakeServer::sleep(20s)}});
  tmux.type("buy a little btc");
  tmux.keys("Enter");
  ASSERT_TRUE(tmux.wait_for({"Trade Approval", "BTC/USDT", "BUY", " Execute ", " Cancel "})) << tmux.screen();
  tmux.keys("Left");
  tmux.keys("Enter");
  ASSERT_TRUE(eventually([&] { return !core.requests("agent.resumeTradeApproval").empty(); })) << tmux.screen();
  auto decision = FakeCore::params(core.requests("agent.resumeTradeApproval")[0]);
  EXPECT_EQ(decision.value("approval_id", ""), "ap-1");
  EXPECT_EQ(decision.value("approved", false), true);

  // /quit gives the terminal back: main screen, mouse reporting off, cursor shown.
  tmux.keys("Escape");
  tmux.type("/quit");
  tmux.keys("Enter");
  ASSERT_TRUE(tmux.wait_dead()) << tmux.screen();
  // It ended normally.
  EXPECT_EQ(tmux.exit_status(), "0\n");
  // The last things written: mouse reporting off, the main screen back, the cursor shown.
  std::string out = tmux.output();
  size_t mouse_off = out.rfind("\x1b[?1006l"), main_screen = out.rfind("\x1b[?1049l"), cursor = out.rfind("\x1b[?25h");
  ASSERT_NE(mouse_off, std::string::npos);
  ASSERT_NE(main_screen, std::string::npos);
  ASSERT_NE(cursor, std::string::npos);
  EXPECT_LT(mouse_off, main_screen);
  EXPECT_LT(main_screen, cursor);
  EXPECT_EQ(out.find("\x1b[?1000h", cursor), std::string::npos);
}

}  // namespace

#endif
