/*
 * Runs home_dir and make_dirs against a temporary home on the real file system. The umask belongs
 * to the whole process, so the mode test puts it back before checking anything. The cases cover
 * modes, names that already exist and an empty HOME.
 */
#include "fs/folders.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/startup_temp_home.hpp"

namespace files {
namespace {

namespace fs = std::filesystem;
using support::StartupTempHome;

TEST(MakeDirs, NewFoldersGetExactlyTheModeWhateverTheUmask) {
  // Umask 0277 turns 0700 into 0500, a folder its owner cannot add to, so .tavik needs its chmod
  // before logs is made inside it.
  for (mode_t mask : {mode_t(0), mode_t(022), mode_t(0277)}) {
    SCOPED_TRACE(mask);
    StartupTempHome home;
    mode_t old = ::umask(mask);
    auto st = make_dirs(home.root() / ".tavik" / "logs");
    ::umask(old);
    ASSERT_TRUE(st.ok()) << st.error().report();
    EXPECT_EQ(StartupTempHome::mode(home.root() / ".tavik"), 0700u);
    EXPECT_EQ(StartupTempHome::mode(home.root() / ".tavik" / "logs"), 0700u);
  }
}

TEST(MakeDirs, LeavesExistingFoldersAndReportsAFileInTheWay) {
  StartupTempHome home;
  fs::create_directories(home.root() / "shared");
  ::chmod((home.root() / "shared").c_str(), 0755);
  ASSERT_TRUE(make_dirs(home.root() / "shared" / "runtime", 0755).ok());
  EXPECT_EQ(StartupTempHome::mode(home.root() / "shared"), 0755u);
  EXPECT_EQ(StartupTempHome::mode(home.root() / "shared" / "runtime"), 0755u);
  EXPECT_TRUE(make_dirs(home.root() / "shared").ok()) << "an existing folder is success";

  home.write("file", "x");
  // mkdir on file gives EEXIST and stat shows no folder, so the walk ends before sub, yet the
  // message names the full path.
  auto st = make_dirs(home.root() / "file" / "sub");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "failed to create " + (home.root() / "file" / "sub").string());
  EXPECT_EQ(st.error().root(), "File exists (os error 17)");
}

TEST(HomeDir, EmptyHomeIsUnknown) {
  StartupTempHome home;
  EXPECT_EQ(home_dir(), home.root());
  ::setenv("HOME", "", 1);
  EXPECT_FALSE(home_dir());
}

}  // namespace
}  // namespace files
