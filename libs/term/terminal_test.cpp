// Terminal control and key reading against a real pseudo-terminal.

#include "term/terminal.hpp"
#include "term/console_reader.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A terminal made of two connected descriptors. The code under test uses the slave as its
// terminal; the test writes to the master what a user would type and reads from it what the code
// printed. The fixed size of 100 by 30 gives term::size a known answer.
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
  // Collects output until 50 ms pass without more. Waiting for end of file would not work, because
  // this object keeps the slave open.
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

// Compares the flag words and control characters one by one, since a memcmp over the whole struct
// would also compare padding.
bool same(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

TEST(TerminalGuard, SetupAndRestoreLeaveTheTerminalAsItWas) {
  Pty pty;
  termios before{};
  ASSERT_EQ(::tcgetattr(pty.slave, &before), 0);
  {
    // The slave serves as both input and output, so the mode changes and the escape sequences
    // reach the same terminal.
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
    // The guard's destructor follows as a third chance to restore. If either repeated the work,
    // the closing sequences would appear twice in the output compared below.
    EXPECT_TRUE(guard->restore().ok()) << "a second restore does nothing";
  }
  termios after{};
  ::tcgetattr(pty.slave, &after);
  EXPECT_TRUE(same(before, after));
  EXPECT_FALSE(term::is_raw_mode());
  // Drained after the guard is gone, so anything its destructor wrote would be included.
  std::string out = pty.drain();
  // Set-up order, then the reverse, cursor shown last.
  EXPECT_EQ(out,
            "\x1b[?1049h\x1b[?1000h\x1b[?1002h\x1b[?1006h"
            "\x1b[?1006l\x1b[?1002l\x1b[?1000l\x1b[?1049l\x1b[?25h");
}

// Nothing calls restore here, so equal attributes after the scope show that the destructor did the
// work.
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
  // The number in bad was closed just above, so the first write to it fails. Raw mode is on by
  // then, which makes the equal attributes below proof of the undoing.
  auto guard = term::TerminalGuard::setup(pty.slave, bad);
  ASSERT_FALSE(guard.ok());
  EXPECT_NE(guard.error().message().find("os error"), std::string::npos);
  termios after{};
  ::tcgetattr(pty.slave, &after);
  EXPECT_TRUE(same(before, after));
  EXPECT_FALSE(term::is_raw_mode());
}

// A pipe has no terminal attributes, so setup fails at its first step, before anything is written
// or needs undoing.
TEST(TerminalGuard, RawModeOnSomethingElseThanATerminalFails) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto guard = term::TerminalGuard::setup(fds[0], fds[1]);
  EXPECT_FALSE(guard.ok());
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(ConsoleReader, HandsOutEveryKeyOfOneReadInOrder) {
  Pty pty;
  // Needed before the bytes are written: in cooked mode the terminal would act on 0x03 and 0x7f
  // itself and hold the line back until its end.
  ASSERT_TRUE(term::enable_raw_mode(pty.slave).ok());
  // A pasted text arrives in one read; each key must come out on its own, the Esc by its pause.
  ASSERT_TRUE(term::write_all(pty.master, "ab\x03\xc3\xa9\x7f\r").ok());
  term::ConsoleReader reader(pty.slave);
  using E = term::KeyEvent;
  // Seven bytes give six events, because the two bytes of U+00E9 form one character.
  const std::vector<E> want = {E::character(U'a'),
                               E::character(U'b'),
                               E::character(U'c', term::kControl),
                               E::character(U'\u00e9'),
                               E::key(term::KeyCode::Backspace),
                               E::key(term::KeyCode::Enter)};
  for (const auto& w : want) {
    auto ev = reader.next_event();
    ASSERT_TRUE(ev.ok()) << ev.error().report();
    ASSERT_TRUE(std::holds_alternative<term::KeyEvent>(*ev));
    EXPECT_EQ(std::get<term::KeyEvent>(*ev), w);
  }
  // No byte follows this Esc, so next_event has to settle it by itself after a pause instead of
  // waiting for the rest of a sequence.
  ASSERT_TRUE(term::write_all(pty.master, "\x1b").ok());
  auto esc = reader.next_event();
  ASSERT_TRUE(esc.ok());
  EXPECT_EQ(std::get<term::KeyEvent>(*esc), E::key(term::KeyCode::Esc));
  // The raw mode state belongs to the process. Left on, it would make the next enable_raw_mode
  // return early without touching its own terminal.
  ASSERT_TRUE(term::disable_raw_mode().ok());
}

// With the write end closed and the pipe empty, a read reports end of file at once, which
// next_event must turn into ConnectionClosed.
TEST(ConsoleReader, EndOfInputIsAnError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  term::ConsoleReader reader(fds[0]);
  auto ev = reader.next_event();
  ASSERT_FALSE(ev.ok());
  EXPECT_EQ(ev.error().code(), base::Errc::ConnectionClosed);
  ::close(fds[0]);
}

TEST(ConsoleReader, LinesAndEventsShareOneBuffer) {
  Pty pty;
  term::ConsoleReader reader(pty.slave);
  using E = term::KeyEvent;
  // A failed read or another kind of event yields a default key, so the caller's comparison fails
  // instead of std::get throwing.
  auto key = [&]() {
    auto ev = reader.next_event();
    EXPECT_TRUE(ev.ok());
    return ev.ok() && std::holds_alternative<E>(*ev) ? std::get<E>(*ev) : E{};
  };
  auto line = [&](int echo_fd = -1) -> std::string {
    auto l = reader.read_line(echo_fd);
    EXPECT_TRUE(l.ok());
    return l.ok() && *l ? **l : "<none>";
  };

  // A masked entry pasted with the next answers: the entry ends at its Enter, the rest waits. The
  // bytes came in while raw mode was on, so the line is echoed by the reader; the CR LF counts once.
  ASSERT_TRUE(term::enable_raw_mode(pty.slave).ok());
  // The first CR is the Enter that key() returns. The LF after it is still to come and must not be
  // read as an empty line, so the first read_line gives "y". The last line ends with a CR alone.
  ASSERT_TRUE(term::write_all(pty.master, "SE\r\ny\r\nname\r").ok());
  EXPECT_EQ(key(), E::character(U'S'));
  EXPECT_EQ(key(), E::character(U'E'));
  EXPECT_EQ(key(), E::key(term::KeyCode::Enter));
  ASSERT_TRUE(term::disable_raw_mode().ok());
  int echo[2];
  ASSERT_EQ(::pipe(echo), 0);
  EXPECT_EQ(line(echo[1]), "y");
  EXPECT_EQ(line(echo[1]), "name");
  char buf[64];
  ssize_t n = ::read(echo[0], buf, sizeof buf);
  // The echo ends a line with a single LF, whether the input had CR LF or just CR.
  EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), "y\nname\n");
  ::close(echo[0]);
  ::close(echo[1]);

  // Lines typed in cooked mode, then a masked entry typed ahead of its prompt.
  ASSERT_TRUE(term::write_all(pty.master, "first\nab\r").ok());
  // read_line must stop at the first line end and leave "ab" and its Enter for the key reads that
  // follow.
  EXPECT_EQ(line(), "first");
  ASSERT_TRUE(term::enable_raw_mode(pty.slave).ok());
  EXPECT_EQ(key(), E::character(U'a'));
  EXPECT_EQ(key(), E::character(U'b'));
  EXPECT_EQ(key(), E::key(term::KeyCode::Enter));
  ASSERT_TRUE(term::disable_raw_mode().ok());
}

// The CR LF ends "a" as one line end, the next LF alone makes an empty line, and "last" is
// delivered although the input stops without a line end.
TEST(ConsoleReader, LastLineWithoutItsEndAndThenNone) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_TRUE(term::write_all(fds[1], "a\r\n\nlast").ok());
  ::close(fds[1]);
  term::ConsoleReader reader(fds[0]);
  for (const char* want : {"a", "", "last"}) {
    auto l = reader.read_line();
    // Checking the optional separates the empty line, which is present, from no line at all.
    ASSERT_TRUE(l.ok() && *l);
    EXPECT_EQ(**l, want);
  }
  auto end = reader.read_line();
  ASSERT_TRUE(end.ok());
  // For read_line the end of input is a success without a line, whereas next_event reports an
  // error.
  EXPECT_FALSE(*end);
  ::close(fds[0]);
}

}  // namespace
