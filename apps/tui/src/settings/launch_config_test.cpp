// The launch check's messages, folders and the core environment it derives.

#include "settings/launch_config.hpp"

#include <gtest/gtest.h>

#include "support/startup_temp_home.hpp"

namespace settings {
namespace {

using support::StartupTempHome;

// With no key at all the three agent keys share one entry in braces, because any one of them is
// enough; the two binance keys are each required and so listed apart.
constexpr const char* kAllMissing =
    "binance.api_key, binance.secret, agent.{anthropic_api_key|openai_api_key|openrouter_api_key}";

// Each case runs in its own temporary home, so a file written for one never shows in the next.
TEST(LaunchCheck, FailuresAndWhetherTheWizardCanFixThem) {
  struct Case {
    const char* name;
    const char* text;     // null: no file
    std::string message;  // "{}" stands for the path
    bool needs_setup;
  };
  // The cases follow the order of the checks: presence, reading, JSON, required keys. Bytes that
  // are not UTF-8 already fail the read, so they end the start instead of leading to the wizard,
  // while an empty file reads well and fails only as JSON.
  const std::vector<Case> cases = {
      {"no file", nullptr, "missing settings file at {} (create ~/.tavik/settings.json)", true},
      {"empty file", "", "invalid JSON in {}", true},
      {"empty object", "{}", std::string("invalid config {}: missing required keys: ") + kAllMissing, true},
      {"blank key", R"({"binance": {"api_key": "  ", "secret": "s"}, "agent": {"openai_api_key": "k"}})",
       "invalid config {}: missing required keys: binance.api_key", true},
      {"agent without keys", R"({"binance": {"api_key": "a", "secret": "s"}, "agent": {"provider": "openai"}})",
       "invalid config {}: missing required keys: agent.{anthropic_api_key|openai_api_key|openrouter_api_key}", true},
      {"not UTF-8", "{\"x\": \"\xff\"}", "failed to read {}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartupTempHome home;
    // An empty string is not null, so "empty file" does write a file of zero bytes.
    if (c.text) home.write_settings(c.text);
    auto check = check_launch_config(home.root() / "bin" / "tavik");
    ASSERT_FALSE(check.result.ok());
    std::string want = c.message;
    // Replaces the first "{}" only; the braces around the agent keys have text between them and
    // cannot match.
    want.replace(want.find("{}"), 2, home.settings().string());
    EXPECT_EQ(check.result.error().message(), want);
    EXPECT_EQ(check.needs_setup, c.needs_setup);
    EXPECT_FALSE(fs::exists(home.tavik() / "logs")) << "nothing is created before the checks pass";
  }
}

// The path exists, so this is a failed read and not a missing file; the one cause is the
// underlying error kept beneath the message that names the path.
TEST(LaunchCheck, FolderInPlaceOfTheFileCannotBeRead) {
  StartupTempHome home;
  fs::create_directories(home.settings());
  auto r = load_config_for(home.root() / "bin" / "tavik");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed to read " + home.settings().string());
  EXPECT_EQ(r.error().causes().size(), 1u);
}

// The launch check resolves the home folder itself before it asks for the settings path, hence
// this message and not the "no home dir" of settings_path().
TEST(LaunchCheck, NoHomeFolder) {
  StartupTempHome home;
  ::setenv("HOME", "", 1);
  auto r = load_config_for(std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed to resolve home directory");
}

TEST(LaunchCheck, PassingFileGivesFoldersAndEnvironment) {
  StartupTempHome home;
  // " a " is not blank and passes with its spaces, while the blank openai_api_key and the null
  // solana values yield no variable. The number under theme does no harm, since FileConfig does
  // not know that key.
  auto cfg = home.write("cfg/other.json", R"({
    "binance": {"api_key": " a ", "secret": "s", "sandbox": false},
    "solana": {"rpc_url": null, "private_key": null, "jupiter_api_key": null},
    "agent": {"provider": "anthropic", "openrouter_api_key": "or", "openai_api_key": "  ",
              "temperature": 1, "top_p": 0.3, "max_tokens": 2048, "summary_model": "sm"},
    "theme": 5})");
  ::setenv("TAVIK_CONFIG_PATH", cfg.c_str(), 1);
  auto r = load_config_for(home.root() / "opt" / "bin" / "tavik");
  ASSERT_TRUE(r.ok()) << r.error().report();
  EXPECT_EQ(r->config_path, cfg);
  EXPECT_EQ(r->logs_dir, home.tavik() / "logs");
  EXPECT_EQ(r->runtime_dir, home.root() / "opt" / "runtime");
  EXPECT_TRUE(fs::is_directory(r->logs_dir));
  EXPECT_TRUE(fs::is_directory(r->runtime_dir));
  // ~/.tavik holds credentials and chats: the folders made here are the owner's alone.
  for (const auto& dir : {home.tavik(), r->logs_dir}) EXPECT_EQ(StartupTempHome::mode(dir), 0700u) << dir;
  // trade_approval is absent from the file, yet an agent section without it yields "true".
  const std::map<std::string, std::string> want = {
      {"BINANCE_API_KEY", " a "},      {"BINANCE_SECRET", "s"},       {"BINANCE_SANDBOX", "false"},
      {"AGENT_PROVIDER", "anthropic"}, {"AGENT_TEMPERATURE", "1"},    {"AGENT_TOP_P", "0.3"},
      {"AGENT_MAX_TOKENS", "2048"},    {"AGENT_SUMMARY_MODEL", "sm"}, {"TRADE_APPROVAL_ENABLED", "true"},
      {"OPENROUTER_API_KEY", "or"},
  };
  EXPECT_EQ(r->env, want);
}

// The approval flag depends on the agent section: an empty config gives no variables at all, and a
// binance section without values adds none. The small temperature must come out in plain decimals,
// not as 1e-07.
TEST(BuildCoreEnv, SectionsAndFlags) {
  FileConfig c;
  EXPECT_TRUE(build_core_env(c).empty());
  c.agent = AgentConfig{};
  c.agent->trade_approval = false;
  c.agent->temperature = 0.0000001f;
  c.binance = BinanceConfig{};
  auto env = build_core_env(c);
  EXPECT_EQ(env, (std::map<std::string, std::string>{{"TRADE_APPROVAL_ENABLED", "false"},
                                                     {"AGENT_TEMPERATURE", "0.0000001"}}));
}

// Two steps up, then `runtime`: /a/b/tavik goes to /a/b, then /a, then /a/runtime. For /tavik the
// first step reaches the root, which counts as having no parent, so the result is relative, as it
// is without any path.
TEST(RuntimeDir, SiblingOfTheExecutablesFolder) {
  EXPECT_EQ(runtime_dir_for(fs::path("/a/b/tavik")), fs::path("/a/runtime"));
  EXPECT_EQ(runtime_dir_for(fs::path("/b/tavik")), fs::path("/runtime"));
  EXPECT_EQ(runtime_dir_for(fs::path("/tavik")), fs::path("runtime"));
  EXPECT_EQ(runtime_dir_for(std::nullopt), fs::path("runtime"));
}

}  // namespace
}  // namespace settings
