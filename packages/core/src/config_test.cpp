/*
 * Checks the settings code against made-up environments and one real file. The tests of loadConfig
 * and resolveLogSettings pass envOf's map as the environment, so the variables of the machine
 * running them play no part. The .env test is the exception: it writes a temporary file, loads it
 * into the real process environment and clears the variables and the folder afterwards.
 */
#include "core/config.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace core {
namespace {

// The lambda owns a copy of the map, so the lookup stays valid after the argument is gone. A name
// absent from the map counts as unset, one mapped to "" as set; the default rules tested below
// rest on that difference.
EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Config, DefaultsOnlyForUnsetVariables) {
  auto c = loadConfig(envOf({}));
  // ASSERT rather than EXPECT: it leaves the test before c is dereferenced without a value.
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->rpcPort, 9100);
  EXPECT_EQ(c->rpcHost, "127.0.0.1");
  EXPECT_EQ(c->solana.rpcUrl, kDefaultSolanaRpcUrl);
  EXPECT_FALSE(c->binance.sandbox);

  auto set = loadConfig(envOf({{"TAVIK_RPC_HOST", ""},
                               {"SOLANA_RPC_URL", ""},
                               {"BINANCE_API_KEY", "k"},
                               {"BINANCE_SANDBOX", "true"},
                               {"JUPITER_API_KEY", "j"},
                               {"TAVIK_JUPITER_BASE_URL", "http://127.0.0.1:1"},
                               {"TAVIK_JUPITER_TOKENS_BASE_URL", "http://127.0.0.1:2"}}));
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set->rpcHost, "");
  EXPECT_EQ(set->solana.rpcUrl, "");
  EXPECT_EQ(set->binance.apiKey, "k");
  EXPECT_TRUE(set->binance.sandbox);
  EXPECT_EQ(set->solana.jupiterApiKey, "j");
  EXPECT_EQ(set->solana.jupiterBaseUrl, "http://127.0.0.1:1");
  EXPECT_EQ(set->solana.jupiterTokensBaseUrl, "http://127.0.0.1:2");

  for (const char* notTrue : {"TRUE", "1", "yes", ""}) {
    EXPECT_FALSE(loadConfig(envOf({{"BINANCE_SANDBOX", notTrue}}))->binance.sandbox) << notTrue;
  }
}

TEST(Config, PortIsTheNumberAtTheStartOrTheServiceRefusesToStart) {
  struct Case {
    const char* value;
    int port;  // -1: refused
  };
  // 65535 and 65536 stand on either side of the limit, and 99999999999 checks that a long number
  // is refused rather than wrapped round. A sign is not a digit, so "-1" has no number at its
  // start.
  const Case cases[] = {{"9101", 9101}, {"  9102", 9102}, {"9103abc", 9103}, {"0", 0},      {"65535", 65535},
                        {"abc", -1},    {"", -1},         {"-1", -1},        {"65536", -1}, {"99999999999", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = loadConfig(envOf({{"TAVIK_RPC_PORT", c.value}}));
    if (c.port < 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), fmt::format("Invalid TAVIK_RPC_PORT \"{}\": expected a port number", c.value));
    } else {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->rpcPort, c.port);
    }
  }
}

TEST(Config, EnvFileForms) {
  // The adjacent literals join into one text. A doubled backslash puts a backslash and an n in it,
  // which DQ must expand and SQ must keep, while the plain escape in MULTI is a real line break
  // inside quotes.
  auto vars = parseEnvFile(
      "# comment\n"
      "PLAIN=value\n"
      "  export SPACED = spaced value   # trailing comment\n"
      "DQ=\"a # not a comment\\nnext\"\n"
      "SQ='single \\n kept'\n"
      "BT=`back`\n"
      "EMPTY=\n"
      "CRLF=win\r\n"
      "MULTI=\"line one\nline two\"\n"
      "not a line\n"
      "=novalue\n"
      "LAST=end");
  // The comment, the line without = and the one without a name yield no entry; EMPTY does, with an
  // empty value. Order counts in the comparison, and LAST shows that the final line needs no
  // newline.
  std::vector<std::pair<std::string, std::string>> expected = {{"PLAIN", "value"},
                                                               {"SPACED", "spaced value"},
                                                               {"DQ", "a # not a comment\nnext"},
                                                               {"SQ", "single \\n kept"},
                                                               {"BT", "back"},
                                                               {"EMPTY", ""},
                                                               {"CRLF", "win"},
                                                               {"MULTI", "line one\nline two"},
                                                               {"LAST", "end"}};
  EXPECT_EQ(vars, expected);
}

// A .env in the folder of a hand-started core could otherwise send the provider key to any
// server, open the RPC port wide or turn trade approvals off.
TEST(Config, EnvFileMaySetKeysButNeverHostsRpcMcpOrApproval) {
  const std::vector<std::string> refused = {
      "TAVIK_ANTHROPIC_BASE_URL", "TAVIK_OPENAI_BASE_URL", "TAVIK_OPENROUTER_BASE_URL",
      "TAVIK_BINANCE_BASE_URL",   "MCP_CONFIG_PATH",       "TRADE_APPROVAL_ENABLED",
      "TAVIK_RPC_PORT",           "TAVIK_RPC_HOST",        "TAVIK_RPC_TOKEN"};
  // TAVIK_TEST_DOTENV_BASE lies near the rule's edge: it has the TAVIK_ prefix but lacks the
  // _BASE_URL ending.
  const std::vector<std::string> allowed = {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "TAVIK_TEST_DOTENV_BASE"};
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavik-env-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, hence the writable tmpl.
  std::filesystem::path dir = ::mkdtemp(tmpl.data());
  std::string path = (dir / ".env").string();
  {
    std::ofstream out(path);
    // Every value starts with value-of-, so one search of the warnings can show that no value was
    // printed.
    for (const auto& name : refused) out << name << "=value-of-" << name << "\n";
    for (const auto& name : allowed) out << name << "=\"value-of-" << name << "\"\n";
  }
  // Variables inherited from the shell would spoil the checks: a refused one would be found set,
  // and an allowed one would keep its old value.
  for (const auto& name : refused) ::unsetenv(name.c_str());
  for (const auto& name : allowed) ::unsetenv(name.c_str());

  ::testing::internal::CaptureStderr();
  loadEnvFile(path);
  std::string warnings = ::testing::internal::GetCapturedStderr();

  for (const auto& name : refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(std::getenv(name.c_str()), nullptr);
    EXPECT_NE(warnings.find(name), std::string::npos) << warnings;
  }
  EXPECT_EQ(warnings.find("value-of-"), std::string::npos) << warnings;
  for (const auto& name : allowed) {
    SCOPED_TRACE(name);
    EXPECT_EQ(processEnv(name.c_str()), "value-of-" + name);
    EXPECT_EQ(warnings.find(name), std::string::npos) << warnings;
    ::unsetenv(name.c_str());
  }
  std::filesystem::remove_all(dir);
}

TEST(Config, OnlyLoopbackHostsAreAccepted) {
  for (const char* ok : {"127.0.0.1", "127.1.2.3", "::1", "localhost"}) EXPECT_TRUE(isLoopbackHost(ok)) << ok;
  for (const char* bad : {"0.0.0.0", "10.0.0.1", "::", "192.168.1.1", "example.com", "", "128.0.0.1"}) {
    EXPECT_FALSE(isLoopbackHost(bad)) << bad;
  }
}

TEST(Config, LogLevelRules) {
  using deep_agent::LogLevel;
  struct Case {
    std::map<std::string, std::string> env;
    LogLevel level;
    bool console;
    bool warned;
  };
  // An empty LOG_LEVEL follows TAVIK_ENV like an unset one, a known level beats production, and
  // "loud" keeps the default but sets the warning.
  const Case cases[] = {
      {{}, LogLevel::Debug, false, false},
      {{{"TAVIK_ENV", "production"}}, LogLevel::Info, false, false},
      {{{"LOG_LEVEL", ""}}, LogLevel::Debug, false, false},
      {{{"LOG_LEVEL", ""}, {"TAVIK_ENV", "production"}}, LogLevel::Info, false, false},
      {{{"LOG_LEVEL", "warn"}}, LogLevel::Warn, false, false},
      {{{"LOG_LEVEL", "trace"}, {"TAVIK_ENV", "production"}}, LogLevel::Trace, false, false},
      {{{"LOG_LEVEL", "silent"}}, LogLevel::Silent, false, false},
      {{{"LOG_LEVEL", "loud"}}, LogLevel::Debug, false, true},
      {{{"LOG_CONSOLE", "true"}}, LogLevel::Debug, true, false},
      {{{"LOG_CONSOLE", "1"}}, LogLevel::Debug, false, false},
  };
  for (const auto& c : cases) {
    auto s = resolveLogSettings(envOf(c.env));
    EXPECT_EQ(s.level, c.level);
    EXPECT_EQ(s.console, c.console);
    EXPECT_EQ(s.warning.has_value(), c.warned);
  }
}

}  // namespace
}  // namespace core
