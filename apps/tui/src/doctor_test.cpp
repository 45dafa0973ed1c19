// The diagnosis report, byte for byte, for a few settings fixtures.

#include "doctor.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "support/startup_temp_home.hpp"

namespace tavik {
namespace {

using support::StartupTempHome;

struct Output {
  int code = -1;
  std::string out, err;
};

// Runs the report into two pipes and collects both. Nothing is read until run_doctor has returned,
// so the whole output has to fit into the pipe's buffer.
Output doctor() {
  int o[2], e[2];
  EXPECT_EQ(::pipe2(o, O_NONBLOCK), 0);
  EXPECT_EQ(::pipe2(e, O_NONBLOCK), 0);
  Output r;
  // The write ends are closed right afterwards, so the read loops below end at end of file once
  // the buffered text is used up.
  r.code = run_doctor(o[1], e[1]);
  ::close(o[1]);
  ::close(e[1]);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(o[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  while ((n = ::read(e[0], buf, sizeof buf)) > 0) r.err.append(buf, static_cast<size_t>(n));
  ::close(o[0]);
  ::close(e[0]);
  return r;
}

// The opening that every report with a home folder shares. The settings path is a parameter
// because TAVIK_CONFIG_PATH can point it away from the temporary home, while the base and logs
// folders stay there.
std::string head(const StartupTempHome& h, const std::string& file) {
  return "🔍 Running Tavik Doctor...\n\n📂 Config Locations:\n  Base dir:       " + h.tavik().string() +
         "\n  settings.json:  " + file + "\n  logs/:          " + (h.tavik() / "logs").string() +
         "\n\n📄 Checking settings.json...\n";
}

const std::string kRule = std::string(40, '=') + "\n";
const std::string kPassed =
    "✅ All checks passed!\n\nIf TUI still fails to start, check:\n  • API keys are valid\n"
    "  • Network connection\n  • Logs in ~/.tavik/logs/\n";

// Two things are missing but only the settings file counts: its absence makes the exit status 1,
// while the absent logs folder is just noted.
TEST(Doctor, FirstRunWithoutFileOrFolders) {
  StartupTempHome h;
  auto r = doctor();
  EXPECT_EQ(r.code, 1);
  const std::string p = h.settings().string();
  EXPECT_EQ(r.out,
            head(h, p) + "  ❌ NOT FOUND: " + p + "\n     → Create with: " + p +
                "\n\n📁 Checking directories...\n  ⚠️  logs/ not created yet (will be created on first run)\n\n" +
                kRule + "❌ Found issues! Please fix above errors.\n");
  EXPECT_EQ(r.err, "");
}

TEST(Doctor, CompleteFileAndLogsFolder) {
  StartupTempHome h;
  h.write_settings(R"({"binance": {"api_key": "a", "secret": "s"},
                       "agent": {"provider": "openrouter", "openrouter_api_key": "k"}})");
  // Created so that the report takes the "exists" branch, which prints the folder's path.
  std::filesystem::create_directories(h.tavik() / "logs");
  auto r = doctor();
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, head(h, h.settings().string()) +
                       "  ✅ OK - All required fields present\n  ✅ Provider 'openrouter' is supported\n"
                       "\n📁 Checking directories...\n  ✅ logs/ exists (" +
                       (h.tavik() / "logs").string() + ")\n\n" + kRule + kPassed);
}

// Values of blanks only are trimmed to nothing and count as missing, and the provider differs from
// a supported one just by its capital letter. The provider check runs even though keys are
// missing.
TEST(Doctor, BlankKeysAndUnsupportedProvider) {
  StartupTempHome h;
  h.write_settings(R"({"binance": {"api_key": " ", "secret": ""},
                       "agent": {"provider": "Anthropic", "anthropic_api_key": "  "}})");
  auto r = doctor();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            head(h, h.settings().string()) +
                "  ❌ MISSING: binance.api_key is required\n  ❌ MISSING: binance.secret is required\n"
                "  ❌ MISSING: agent.{anthropic_api_key|openai_api_key|openrouter_api_key} required\n"
                "  ❌ UNSUPPORTED PROVIDER: 'Anthropic'\n     → Supported: anthropic, openai, openrouter\n"
                "\n📁 Checking directories...\n  ⚠️  logs/ not created yet (will be created on first run)\n\n" +
                kRule + "❌ Found issues! Please fix above errors.\n");
}

TEST(Doctor, InvalidJsonNamesOnlyLineAndColumn) {
  StartupTempHome h;
  // The comma after the secret is left out. The value's closing quote is column 36 and a blank is
  // column 37, so the parser stops at the quote of "api_key" in column 38.
  h.write_settings("{\"binance\": {\"secret\": \"sk-live-123\" \"api_key\": 1}}");
  auto r = doctor();
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("  ❌ INVALID JSON: expected `,` or `}` at line 1 column 38\n"), std::string::npos) << r.out;
  // The parse error must not quote the file's contents, or a key would end up on the console.
  EXPECT_EQ(r.out.find("sk-live"), std::string::npos);
}

// The file named by the variable is complete, so the exit status of 1 comes from the fixed file
// alone. That one lacks all the keys, yet only its provider is reported, since keys are not
// checked there.
TEST(Doctor, ConfigPathElsewhereAlsoChecksTheFixedFile) {
  StartupTempHome h;
  auto other = h.write("cfg/s.json", R"({"binance": {"api_key": "a", "secret": "s"},
                                          "agent": {"openai_api_key": "k"}})");
  h.write_settings(R"({"agent": {"provider": "claude"}})");
  ::setenv("TAVIK_CONFIG_PATH", other.c_str(), 1);
  auto r = doctor();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            head(h, other.string()) + "  ✅ OK - All required fields present\n\n📄 Checking " + h.settings().string() +
                " (start-up check, theme and watchlist)...\n  ✅ OK - Valid JSON\n"
                "  ❌ UNSUPPORTED PROVIDER: 'claude'\n     → Supported: anthropic, openai, openrouter\n"
                "\n📁 Checking directories...\n  ⚠️  logs/ not created yet (will be created on first run)\n\n" +
                kRule + "❌ Found issues! Please fix above errors.\n");
}

TEST(Doctor, NoHomeFolderAndArguments) {
  StartupTempHome h;
  ::setenv("HOME", "", 1);
  auto r = doctor();
  EXPECT_EQ(r.code, 1);
  // An empty HOME counts as no home folder. The heading still reaches standard output, and nothing
  // after it does.
  EXPECT_EQ(r.out, "🔍 Running Tavik Doctor...\n\n");
  EXPECT_EQ(r.err, "Error: failed to resolve home directory\n");

  EXPECT_TRUE(wants_doctor({"tavik", "-d"}));
  EXPECT_TRUE(wants_doctor({"tavik", "x", "--doctor"}));
  // The first argument is not skipped as the program's name, so the flag counts there too.
  EXPECT_TRUE(wants_doctor({"-d"}));
  // Only a whole argument in the exact case matches; a value attached with "=" does not.
  EXPECT_FALSE(wants_doctor({"tavik", "-D", "--Doctor", "--doctor=1"}));
}

}  // namespace
}  // namespace tavik
