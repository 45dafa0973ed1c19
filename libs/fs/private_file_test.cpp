// The atomic owner-only write on a real folder, with faults injected at every OS call it makes.

#include "fs/private_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "fs/os.hpp"
#include "support/startup_temp_home.hpp"

namespace files {
namespace {

namespace fs = std::filesystem;
using support::StartupTempHome;

// The names directly in dir, without their folder, so one comparison shows that no temporary file
// or stray copy is left.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Sets the process's umask for a scope and puts the old one back even when an ASSERT returns early
// from the test.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// With umask 0 nothing narrows a mode, so 0600 can only come from the write itself. The second
// write starts from 0644 and still ends at 0600, because a fresh file takes the old one's place
// and its mode is not carried over.
TEST(WritePrivate, CreatesAndReplacesOwnerOnlyWhateverTheUmask) {
  StartupTempHome home;
  ScopedUmask wide(0);
  const fs::path file = home.root() / "settings.json";
  ASSERT_TRUE(write_private(file, "one").ok());
  EXPECT_EQ(StartupTempHome::mode(file), 0600u);
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(write_private(file, "two").ok());
  EXPECT_EQ(StartupTempHome::read(file), "two");
  EXPECT_EQ(StartupTempHome::mode(file), 0600u);
  EXPECT_EQ(names_in(home.root()), std::set<std::string>{"settings.json"}) << "no temporary file is left";
}

TEST(WritePrivate, WritesThroughSymbolicLinks) {
  StartupTempHome home;
  const fs::path dotfiles = home.root() / "dotfiles" / "tavik";
  const fs::path conf = home.root() / ".tavik";
  fs::create_directories(dotfiles);
  fs::create_directories(conf);
  home.write(dotfiles / "settings.json", "old");
  struct Case {
    const char* name;
    fs::path link_text;  // what the link in ~/.tavik holds
  };
  // The relative text is read from the link's own folder: .tavik/../dotfiles/tavik/settings.json
  // reaches the same file as the absolute one.
  const Case cases[] = {
      {"absolute", dotfiles / "settings.json"},
      {"relative", fs::path("..") / "dotfiles" / "tavik" / "settings.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path link = conf / "settings.json";
    fs::remove(link);
    fs::create_symlink(c.link_text, link);
    ASSERT_TRUE(write_private(link, c.name).ok());
    EXPECT_TRUE(fs::is_symlink(link)) << "the link stays a link";
    EXPECT_EQ(StartupTempHome::read(dotfiles / "settings.json"), c.name);
    EXPECT_EQ(StartupTempHome::mode(dotfiles / "settings.json"), 0600u);
    EXPECT_EQ(names_in(dotfiles), std::set<std::string>{"settings.json"});
    EXPECT_EQ(names_in(conf), std::set<std::string>{"settings.json"});
  }

  // A chain of links ends at the last one's target; a dangling link gets its target created.
  fs::create_symlink(conf / "settings.json", home.root() / "chain");
  // Two links deep: chain leads to .tavik/settings.json, which the last case left as a relative
  // link into dotfiles.
  ASSERT_TRUE(write_private(home.root() / "chain", "chained").ok());
  EXPECT_EQ(StartupTempHome::read(dotfiles / "settings.json"), "chained");
  // new.json does not exist yet, so lstat fails on it and link_target returns that path for the
  // write to create.
  fs::create_symlink(dotfiles / "new.json", home.root() / "dangling");
  ASSERT_TRUE(write_private(home.root() / "dangling", "fresh").ok());
  EXPECT_TRUE(fs::is_symlink(home.root() / "dangling"));
  EXPECT_EQ(StartupTempHome::read(dotfiles / "new.json"), "fresh");

  // A loop of links is an error, not a hang.
  fs::create_symlink(home.root() / "b", home.root() / "a");
  fs::create_symlink(home.root() / "a", home.root() / "b");
  // a and b point at each other, so each lstat finds a link until link_target reaches its limit of
  // 40 and gives ELOOP.
  auto looped = write_private(home.root() / "a", "x");
  ASSERT_FALSE(looped.ok());
  EXPECT_NE(looped.error().message().find("symbolic links"), std::string::npos) << looped.error().message();
}

// The refusal comes before any temporary file is created, so the text, the mode and the folder
// listing stay as they were. Mode 0444 has no write bit, so the case holds under root too, without
// asking access.
TEST(WritePrivate, RefusesAWriteProtectedFile) {
  StartupTempHome home;
  const fs::path file = home.write("settings.json", "keep me");
  ::chmod(file.c_str(), 0444);
  auto st = write_private(file, "replaced");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "file is write-protected (mode 0444); it was left unchanged");
  EXPECT_EQ(StartupTempHome::read(file), "keep me");
  EXPECT_EQ(StartupTempHome::mode(file), 0444u);
  EXPECT_EQ(names_in(home.root()), std::set<std::string>{"settings.json"});

  // Through a link the target's protection counts.
  fs::create_symlink(file, home.root() / "link.json");
  EXPECT_FALSE(write_private(home.root() / "link.json", "replaced").ok());
  EXPECT_EQ(StartupTempHome::read(file), "keep me");

  // Another user's file that this user may not write (as the system answers for it).
  struct NoWriteAccess : Os {
    // Only access is faked. The real stat still reports 0644, which has a write bit, so refusal
    // gets as far as access and reads EACCES from errno.
    int access(const char*, int) override {
      errno = EACCES;
      return -1;
    }
  } deny;
  const fs::path theirs = home.write("theirs.json", "theirs");
  ::chmod(theirs.c_str(), 0644);
  {
    ScopedOs scope(deny);
    st = write_private(theirs, "mine");
  }
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "file is not writable by this user (mode 0644); it was left unchanged");
  EXPECT_EQ(StartupTempHome::read(theirs), "theirs");
}

// Fails the n-th call (counted from 0) among the calls of a write, with `err`.
class FailingOs : public Os {
 public:
  // Counts open, write, fsync, fchmod, rename and close. The other calls, unlink among them, run
  // for real and uncounted, so the clean-up after a fault can still remove the temporary file.
  FailingOs(int fail_at, int err) : fail_at_(fail_at), err_(err) {}
  int calls() const { return calls_; }

  int open(const char* path, int flags, mode_t mode) override { return step() ? Os::open(path, flags, mode) : fail(); }
  ssize_t write(int fd, const void* buf, size_t n) override { return step() ? Os::write(fd, buf, n) : fail(); }
  int fsync(int fd) override { return step() ? Os::fsync(fd) : fail(); }
  int fchmod(int fd, mode_t mode) override { return step() ? Os::fchmod(fd, mode) : fail(); }
  int rename(const char* from, const char* to) override { return step() ? Os::rename(from, to) : fail(); }
  int close(int fd) override {
    // A failed close still releases the descriptor.
    if (step()) return Os::close(fd);
    Os::close(fd);
    return fail();
  }

 private:
  // The count moves on past the fault, so at most one call fails. With fail_at 1, open succeeds,
  // write fails and the close that follows is real.
  bool step() { return calls_++ != fail_at_; }
  int fail() {
    errno = err_;
    return -1;
  }
  int fail_at_, err_;
  int calls_ = 0;
};

// The counted calls are 0 open, 1 write, 2 fchmod, 3 fsync, 4 close, 5 rename, then the folder's
// open, fsync and close. Faults 0 to 5 must fail the write; fault 6 hits the folder's open, which
// write_private tolerates, so the loop ends there.
TEST(WritePrivate, AFaultAtAnyStepLeavesTheOldFileAndNoTemporary) {
  StartupTempHome home;
  const fs::path file = home.write("settings.json", "old");
  // The folder's fsync after the rename is the last call and may fail without harm.
  for (int at = 0;; ++at) {
    SCOPED_TRACE(at);
    FailingOs faulty(at, ENOSPC);
    base::Status st;
    {
      ScopedOs scope(faulty);
      st = write_private(file, "new");
    }
    if (st.ok()) {
      EXPECT_EQ(StartupTempHome::read(file), "new");
      EXPECT_GE(at, 6) << "open, write, fchmod, fsync, close and rename all ran";
      break;
    }
    EXPECT_EQ(st.error().message(), "No space left on device (os error 28)");
    EXPECT_EQ(StartupTempHome::read(file), "old");
    EXPECT_EQ(names_in(home.root()), std::set<std::string>{"settings.json"});
    // Ends the loop if no round ever succeeds.
    ASSERT_LT(at, 50);
  }
}

TEST(ReadFile, MissingIsNotFoundAndTextMustBeUtf8) {
  StartupTempHome home;
  auto missing = read_file(home.root() / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), base::Errc::NotFound);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  // The byte 0xff cannot occur in UTF-8: read_file returns it as it is and only read_text_file
  // objects.
  const fs::path bad = home.write("bad", "\xff\xfe");
  EXPECT_TRUE(read_file(bad).ok());
  auto text = read_text_file(bad);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message(), "stream did not contain valid UTF-8");
  EXPECT_EQ(*read_text_file(home.write("ok", "h\xc3\xa9")), "h\xc3\xa9");
}

TEST(KeepPrivateCopy, TakesTheFirstFreeNameOwnerOnly) {
  StartupTempHome home;
  ScopedUmask wide(0);
  const fs::path file = home.write("settings.json", "{ broken");
  ::chmod(file.c_str(), 0644);
  // With .bak taken, exclusive creation fails with EEXIST and the search moves on to .bak.1,
  // leaving the older backup alone.
  home.write("settings.json.bak", "older backup");
  auto copy = keep_private_copy(file);
  ASSERT_TRUE(copy.ok()) << copy.error().message();
  EXPECT_EQ(*copy, home.root() / "settings.json.bak.1");
  EXPECT_EQ(StartupTempHome::read(*copy), "{ broken");
  EXPECT_EQ(StartupTempHome::mode(*copy), 0600u) << "the copy holds credentials";
  EXPECT_EQ(StartupTempHome::read(home.root() / "settings.json.bak"), "older backup");
  EXPECT_EQ(StartupTempHome::mode(file), 0644u) << "the original is not touched";
}

}  // namespace
}  // namespace files
