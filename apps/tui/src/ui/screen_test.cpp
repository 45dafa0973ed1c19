#include "ui/screen.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <csignal>

#include "ui/screen_test_support.hpp"

namespace tavik::ui {
namespace {

std::string drain(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  return out;
}

TEST(Screen, DrawsChangesOnlyAndCopiesThroughOsc52) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::fcntl(p[0], F_SETFL, O_NONBLOCK);
  ::fcntl(p[1], F_SETFL, O_NONBLOCK);
  fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
  testing::TestApp t;
  Screen screen(p[1]);  // not a terminal: 80x24
  ASSERT_TRUE(screen.draw(t.app).ok());
  std::string first = drain(p[0]);
  EXPECT_NE(first.find("TAVIK AGENTS"), std::string::npos);
  ASSERT_TRUE(screen.draw(t.app).ok());
  EXPECT_EQ(drain(p[0]), "");  // nothing changed, nothing written

  ASSERT_TRUE(screen.copy("a\x1b[2Jb").ok());
  EXPECT_EQ(drain(p[0]), "\x1b]52;c;YRtbMkpi\x07");
  ASSERT_TRUE(screen.draw(t.app).ok());
  EXPECT_NE(drain(p[0]).find("TAVIK AGENTS"), std::string::npos);  // redrawn whole after the foreign write

  ::signal(SIGPIPE, SIG_IGN);
  ::close(p[0]);
  t->input.text = "x";  // a change to write into a pipe nobody reads
  EXPECT_FALSE(screen.draw(t.app).ok());
  ::close(p[1]);
}

}  // namespace
}  // namespace tavik::ui
