// Theme and watchlist persistence against a temporary home folder.

#include "settings/persistence.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "settings/paths.hpp"
#include "support/startup_temp_home.hpp"

namespace settings {
namespace {

using support::StartupTempHome;

// The first save has to create the folder as well as the file. Index 3 is "Mint", and the agent
// section appears although the defaults hold none, because a save adds it with trade_approval.
TEST(Persistence, NoFileGivesDefaultsAndFirstSaveCreatesTheFile) {
  StartupTempHome home;
  EXPECT_EQ(load_theme(), kNoTheme);
  EXPECT_EQ(load_watchlist(), Settings::defaults().watchlist_symbols);
  ASSERT_TRUE(save_theme(3).ok());
  std::string text = StartupTempHome::read(home.settings());
  // rfind with position 0 can match only at the start, so this is a prefix test: theme must be the
  // first key, indented by two spaces.
  EXPECT_EQ(text.rfind("{\n  \"theme\": \"Mint\",\n", 0), 0u);
  EXPECT_NE(text.find("\"trade_approval\": true"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(StartupTempHome::mode(home.settings()), 0600u);
  EXPECT_EQ(StartupTempHome::mode(home.tavik()), 0700u);
  EXPECT_EQ(load_theme(), 3u);
}

// The write must follow the link and replace the target's contents, not the link itself. With the
// target at mode 0444 the save is refused and both its text and its mode stay as they were.
TEST(Persistence, SavesThroughALinkAndNeverOverAWriteProtectedFile) {
  StartupTempHome home;
  const fs::path real = home.write("dotfiles/settings.json", R"({"theme": "Orange"})");
  fs::create_directories(home.tavik());
  fs::create_symlink(real, home.settings());
  ASSERT_TRUE(save_theme(3).ok());
  EXPECT_TRUE(fs::is_symlink(home.settings())) << "the link still points at the dotfile";
  EXPECT_EQ(load_theme(), 3u);
  EXPECT_EQ(StartupTempHome::read(real).rfind("{\n  \"theme\": \"Mint\",\n", 0), 0u);

  ::chmod(real.c_str(), 0444);
  const std::string before = StartupTempHome::read(real);
  auto st = save_watchlist({"A/B"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "file is write-protected (mode 0444); it was left unchanged");
  EXPECT_EQ(StartupTempHome::read(real), before);
  EXPECT_EQ(StartupTempHome::mode(real), 0444u);
}

// Loads hide the damage behind defaults, but a save must report it and leave the bytes alone.
TEST(Persistence, DamagedFilesAreNeverReplaced) {
  // A cut-off document, a float where an unsigned field wants an integer, and a byte order mark
  // before valid JSON. The second is sound JSON, yet parse_settings refuses it, so it gets the
  // same "invalid JSON" message.
  const std::vector<std::string> bad = {"{\"theme\": ", R"({"agent": {"max_tokens": 2048.0}})", "\xEF\xBB\xBF{}"};
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    StartupTempHome home;
    home.write_settings(text);
    EXPECT_EQ(load_theme(), kNoTheme);
    EXPECT_EQ(load_watchlist(), Settings::defaults().watchlist_symbols);
    auto st = save_theme(1);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "invalid JSON in " + home.settings().string());
    EXPECT_FALSE(save_watchlist({"A/B"}).ok());
    EXPECT_EQ(StartupTempHome::read(home.settings()), text);
  }
}

TEST(Persistence, UnreadableFileIsRefusedWithItsPath) {
  // Mode 0 does not stop root from reading, so the expected failure would not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  StartupTempHome home;
  home.write_settings("{}");
  ::chmod(home.settings().c_str(), 0);
  // The file exists, so the save may not fall back to defaults as it does for a missing one.
  auto st = save_watchlist({"A/B"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "failed to read " + home.settings().string());
}

// A save goes through the typed record, so only known keys survive: "unknown", "extra" and "more"
// disappear, while credentials and the unmatched theme name are carried over.
TEST(Persistence, SaveRewritesInOwnLayoutKeepingKnownValues) {
  StartupTempHome home;
  home.write_settings(R"({"theme": "mint", "unknown": 1,
    "agent": {"temperature": 1, "top_p": 0.3, "openai_api_key": "k", "extra": [1]},
    "binance": {"api_key": "a", "secret": "s", "more": {}}})");
  EXPECT_EQ(load_theme(), kNoTheme) << "theme names compare exactly";
  ASSERT_TRUE(save_watchlist({}).ok());
  std::string text = StartupTempHome::read(home.settings());
  EXPECT_NE(text.find("\"watchlist_symbols\": [],"), std::string::npos);
  // The temperature was written as the integer 1 but is held as a float, so it returns as 1.0;
  // top_p must return as 0.3 and not as the longer digits of its double.
  EXPECT_NE(text.find("\"temperature\": 1.0,"), std::string::npos);
  EXPECT_NE(text.find("\"top_p\": 0.3,"), std::string::npos);
  EXPECT_NE(text.find("\"trade_approval\": true,"), std::string::npos);
  EXPECT_NE(text.find("\"openai_api_key\": \"k\""), std::string::npos);
  EXPECT_NE(text.find("\"theme\": \"mint\""), std::string::npos);
  EXPECT_EQ(text.find("unknown"), std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("more"), std::string::npos);
  // The list is stored as [], yet loading cannot tell that from a missing key.
  EXPECT_EQ(load_watchlist(), Settings::defaults().watchlist_symbols) << "an empty list loads defaults";
  // Repeated symbols are kept, in order; nothing removes duplicates.
  ASSERT_TRUE(save_watchlist({"ETH/USDT", "ETH/USDT"}).ok());
  EXPECT_EQ(load_watchlist(), (std::vector<std::string>{"ETH/USDT", "ETH/USDT"}));
}

// The variable names a file with theme "Orange", but loads and saves use settings_path(), so that
// file is neither read nor changed.
TEST(Persistence, ConfigPathVariableDoesNotMoveThemeAndWatchlist) {
  StartupTempHome home;
  auto other = home.write("elsewhere/s.json", R"({"theme": "Orange"})");
  ::setenv("TAVIK_CONFIG_PATH", other.c_str(), 1);
  EXPECT_EQ(load_theme(), kNoTheme);
  ASSERT_TRUE(save_theme(4).ok());
  EXPECT_EQ(StartupTempHome::read(other), R"({"theme": "Orange"})");
  EXPECT_EQ(load_theme(), 4u);
}

// Loading falls back in silence while saving reports the missing home folder.
TEST(Persistence, NoHomeFolder) {
  StartupTempHome home;
  ::setenv("HOME", "", 1);
  EXPECT_EQ(load_theme(), kNoTheme);
  auto st = save_theme(0);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "no home dir");
  ::setenv("TAVIK_CONFIG_PATH", "x.json", 1);
  // Even a usable variable does not help, because config_path() resolves the home folder first and
  // returns that failure.
  auto cp = config_path();
  ASSERT_FALSE(cp.ok());
  EXPECT_EQ(cp.error().message(), "no home dir");
}

// The leading space is kept and the relative path is not made absolute.
TEST(Paths, ConfigPathIsTakenAsGiven) {
  StartupTempHome home;
  EXPECT_EQ(*config_path(), home.settings());
  ::setenv("TAVIK_CONFIG_PATH", " rel/s.json", 1);
  EXPECT_EQ(*config_path(), fs::path(" rel/s.json"));
  ::setenv("TAVIK_CONFIG_PATH", "bad\xff", 1);
  EXPECT_EQ(*config_path(), home.settings()) << "a value that is not UTF-8 counts as unset";
}

}  // namespace
}  // namespace settings
