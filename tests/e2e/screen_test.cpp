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

#include "e2e/tmux_session.hpp"
#include "support/fake_core.hpp"
#include "support/launcher_port_lock.hpp"
#include "support/startup_temp_home.hpp"

#ifdef TAVIK_BINARY

namespace {

using namespace std::chrono_literals;
using e2e::eventually;
using e2e::run;
using e2e::Tmux;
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

TEST(Screen, StartChatApprovalAndQuitInTmux) {
  if (run("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  support::StartupTempHome home;
  home.write_settings(R"({"binance": {"api_key": "a", "secret": "s"}, "agent": {"openai_api_key": "k"}})");
  FakeCore core;
  // 9100 belongs to the launchers' range: no other test's tavik may pick it while the forwarder has it.
  support::LauncherPortLock port_lock;
  Forwarder fwd(9100, core.server().port());
  if (!fwd.ok()) GTEST_SKIP() << "port 9100 is taken";

  Tmux tmux(home.root().string(), 160, 45, "TAVIK_DEV_CORE=1");
  // The start screen.
  ASSERT_TRUE(
      tmux.wait_for({"████████╗ █████╗ ██╗   ██╗██╗██╗  ██╗", "tip: ", "> Type a message or use / for commands...",
                     "/quit exit", "ctrl+p commands", "TAVIK AGENTS v0.7.7", "─ Portfolio ─", "Market", "Connections",
                     "Activity", "Debug Metrics"}))
      << tmux.screen();

  // The slash popup for "/se".
  tmux.type("/se");
  ASSERT_TRUE(tmux.wait_for({" commands ", "/session", "browse and switch between saved chat sessions"}))
      << tmux.screen();
  tmux.keys("BSpace BSpace BSpace");

  // A streamed reply with its completion note.
  core.script_chat({FakeCore::chat_reply({FakeCore::token("Markets are "), FakeCore::token("calm today."),
                                          FakeCore::done("Markets are **calm** today.")})});
  tmux.type("how are markets");
  tmux.keys("Enter");
  ASSERT_TRUE(tmux.wait_for({"│ how are markets", "Markets are calm today.", "10/5"})) << tmux.screen();
  EXPECT_EQ(core.requests("agent.chatStream").size(), 1u);

  // A trade approval answered by keys: Left moves to Execute, Enter sends the decision.
  core.script_chat(
      {{support::RpcFakeServer::event(FakeCore::trade_request("ap-1")), support::RpcFakeServer::sleep(20s)}});
  tmux.type("buy a little btc");
  tmux.keys("Enter");
  ASSERT_TRUE(tmux.wait_for({"Trade Approval", "BTC/USDT", "BUY", " Execute ", " Cancel "})) << tmux.screen();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // its keys act once it has been up 500 ms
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
