/*
 * Checks the logger through the file it writes: key order, level filter, silence and file
 * permissions. Each fixture test opens a Logger on a path named after the process id, and TearDown
 * removes that file. Records are written by another thread, so a test must call flush() before it
 * reads the file.
 */
#include "deep_agent/logger.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

namespace deep_agent {
namespace {

// Line ends are dropped, and a file that cannot be opened gives an empty list.
std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class LoggerTest : public ::testing::Test {
 protected:
  std::string path_ =
      (std::filesystem::temp_directory_path() / ("tavik-logger-" + std::to_string(::getpid()) + ".log")).string();
  void TearDown() override { std::filesystem::remove(path_); }
};

TEST_F(LoggerTest, WritesRecordsWithKeysInOrderAtOrAboveItsLevel) {
  { std::ofstream(path_) << "old content\n"; }
  auto l = Logger::open({path_, LogLevel::Info, false, false});
  ASSERT_TRUE(l.ok());
  l->debug("hidden");
  l->info("plain");
  // "b" is given before "a" to show that fields keep the caller's order and are not sorted.
  l->child("module", "rpc").warn({{"b", 1}, {"a", "x"}}, "with fields");
  l->child("threadId", "t1").error("thread");
  l->fatal({{"only", true}}, "");
  l->flush();

  auto lines = readLines(path_);
  ASSERT_EQ(lines.size(), 4u);  // the file was emptied and debug is below info
  // The raw strings need the "re" delimiter because the pattern itself contains a parenthesis
  // followed by a quote, which would end a plain raw string. The first group captures the level.
  std::string head = R"re(\{"level":"(\w+)","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z","pid":)re" +
                     std::to_string(::getpid()) + R"re(,"hostname":"[^"]*",)re";
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, std::regex(head + R"re("msg":"plain"\})re"))) << lines[0];
  EXPECT_EQ(m[1], "info");
  EXPECT_TRUE(
      std::regex_match(lines[1], std::regex(head + R"re("module":"rpc","b":1,"a":"x","msg":"with fields"\})re")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(head + R"re("threadId":"t1","msg":"thread"\})re"))) << lines[2];
  // An empty message must still appear as a key.
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(head + R"re("only":true,"msg":""\})re"))) << lines[3];
}

TEST_F(LoggerTest, SilentAndUninitialisedWriteNothing) {
  auto l = Logger::open({path_, LogLevel::Silent, false, false});
  ASSERT_TRUE(l.ok());
  l->fatal("nothing");
  l->flush();
  EXPECT_TRUE(readLines(path_).empty());
  // A default Logger has no sink, so both calls return without touching a file.
  Logger none;
  none.fatal("nowhere");  // must not crash
  none.flush();
}

// The log is written under ~/.tavik beside the keys: other users of the machine read none of it,
// neither a new file under a permissive umask nor one an earlier run left readable.
TEST_F(LoggerTest, FileIsTheOwnersAlone) {
  // The umask belongs to the whole process, so the old value is put back after the loop.
  const mode_t old = ::umask(022);
  for (bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "existing file" : "new file");
    // The first round leaves a file behind, so each round starts by removing it.
    std::filesystem::remove(path_);
    if (existed) {
      std::ofstream(path_) << "old\n";
      std::filesystem::permissions(path_, std::filesystem::perms(0644));
    }
    auto l = Logger::open({path_, LogLevel::Info, false, false});
    ASSERT_TRUE(l.ok());
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  ::umask(old);
}

TEST(LogLevelNames, ParseOnlyKnownNames) {
  EXPECT_EQ(parseLogLevel("warn"), LogLevel::Warn);
  EXPECT_EQ(parseLogLevel("silent"), LogLevel::Silent);
  // Names are matched with their case, and an empty name is no level.
  EXPECT_EQ(parseLogLevel("WARN"), std::nullopt);
  EXPECT_EQ(parseLogLevel(""), std::nullopt);
}

}  // namespace
}  // namespace deep_agent
