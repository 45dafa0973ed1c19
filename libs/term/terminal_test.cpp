// Terminal control and key reading against a real pseudo-terminal.

#include "term/terminal.hpp"
#include "term/event_reader.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <poll.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

struct Pty {
  int master = -1, slave = -1;
  Pty() {
    winsize ws{};
    ws.ws_col = 100;
    ws.ws_row = 30;
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
  std::string drain() {
    std::string out;
    char buf[512];
    for (;;) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) break;
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
};

bool same(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

TEST(TerminalGuard, SetupAndRestoreLeaveTheTerminalAsItWas) {
  Pty pty;
  termios before{};
  ASSERT_EQ(::tcgetattr(pty.slave, &before), 0);
  {
    auto guard = term::TerminalGuard::setup(pty.slave, pty.slave);
    ASSERT_TRUE(guard.ok()) << guard.error().report();
    termios raw{};
    ::tcgetattr(pty.slave, &raw);
    EXPECT_EQ(raw.c_lflag & (ECHO | ICANON | ISIG), 0u) << "raw mode must clear ISIG";
    EXPECT_TRUE(term::is_raw_mode());
    auto sz = term::size(pty.slave);
    ASSERT_TRUE(sz.ok());
    EXPECT_EQ(sz->width, 100);
    EXPECT_EQ(sz->height, 30);
    ASSERT_TRUE(guard->restore().ok());
    EXPECT_TRUE(guard->restore().ok()) << "a second restore does nothing";
  }
  termios after{};
  ::tcgetattr(pty.slave, &after);
  EXPECT_TRUE(same(before, after));
  EXPECT_FALSE(term::is_raw_mode());
  std::string out = pty.drain();
  // Set-up order, then the reverse, cursor shown last.
  EXPECT_EQ(out,
            "\x1b[?1049h\x1b[?1000h\x1b[?1002h\x1b[?1006h"
            "\x1b[?1006l\x1b[?1002l\x1b[?1000l\x1b[?1049l\x1b[?25h");
}

TEST(TerminalGuard, DestructorRestoresWhenNobodyDid) {
  Pty pty;
  termios before{};
  ::tcgetattr(pty.slave, &before);
  {
    auto guard = term::TerminalGuard::setup(pty.slave, pty.slave);
    ASSERT_TRUE(guard.ok());
  }
  termios after{};
  ::tcgetattr(pty.slave, &after);
  EXPECT_TRUE(same(before, after));
}

TEST(TerminalGuard, HalfDoneSetupIsUndone) {
  Pty pty;
  termios before{};
  ::tcgetattr(pty.slave, &before);
  // Output to a closed descriptor: raw mode succeeds, the alternate screen fails.
  int bad = ::dup(pty.slave);
  ::close(bad);
  auto guard = term::TerminalGuard::setup(pty.slave, bad);
  ASSERT_FALSE(guard.ok());
  EXPECT_NE(guard.error().message().find("os error"), std::string::npos);
  termios after{};
  ::tcgetattr(pty.slave, &after);
  EXPECT_TRUE(same(before, after));
  EXPECT_FALSE(term::is_raw_mode());
}

TEST(TerminalGuard, RawModeOnSomethingElseThanATerminalFails) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto guard = term::TerminalGuard::setup(fds[0], fds[1]);
  EXPECT_FALSE(guard.ok());
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(EventReader, HandsOutEveryKeyOfOneReadInOrder) {
  Pty pty;
  ASSERT_TRUE(term::enable_raw_mode(pty.slave).ok());
  // A pasted text arrives in one read; each key must come out on its own, the Esc by its pause.
  ASSERT_TRUE(term::write_all(pty.master, "ab\x03\xc3\xa9\x7f\r").ok());
  term::EventReader reader(pty.slave);
  using E = term::KeyEvent;
  const std::vector<E> want = {E::character(U'a'), E::character(U'b'),
                               E::character(U'c', term::kControl), E::character(U'\u00e9'),
                               E::key(term::KeyCode::Backspace), E::key(term::KeyCode::Enter)};
  for (const auto& w : want) {
    auto ev = reader.next();
    ASSERT_TRUE(ev.ok()) << ev.error().report();
    ASSERT_TRUE(std::holds_alternative<term::KeyEvent>(*ev));
    EXPECT_EQ(std::get<term::KeyEvent>(*ev), w);
  }
  ASSERT_TRUE(term::write_all(pty.master, "\x1b").ok());
  auto esc = reader.next();
  ASSERT_TRUE(esc.ok());
  EXPECT_EQ(std::get<term::KeyEvent>(*esc), E::key(term::KeyCode::Esc));
  ASSERT_TRUE(term::disable_raw_mode().ok());
}

TEST(EventReader, EndOfInputIsAnError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  term::EventReader reader(fds[0]);
  auto ev = reader.next();
  ASSERT_FALSE(ev.ok());
  EXPECT_EQ(ev.error().code(), base::Errc::ConnectionClosed);
  ::close(fds[0]);
}

}  // namespace
