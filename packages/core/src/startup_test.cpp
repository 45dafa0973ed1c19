// Runs the real tavik-core executable as a child with a temporary HOME, working folder and
// environment, and checks what it prints, logs and serves, and how it ends.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include "core/banner.hpp"

#include "support/core_line_client.hpp"
#include "support/fake_jupiter.hpp"
#include "support/fake_solana_rpc.hpp"
#include "support/http_fake_server.hpp"
#include "support/wait.hpp"

namespace core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A port for a core to listen on, found free by a bind let go at once. Searched below the system's
// ephemeral ports (from 32768), which every test's outgoing connection takes from, and in a range
// apart from the front end's tests; each call moves on, so two calls give two ports. Tests run as
// processes side by side with neighbouring ids: their starts lie far apart, not one port apart.
uint16_t freePort() {
  static uint16_t next = static_cast<uint16_t>(12000 + (static_cast<unsigned>(::getpid()) * 211u) % 7000u);
  for (int tries = 0; tries < 7000; ++tries) {
    const uint16_t port = next;
    next = next >= 18999 ? 12000 : static_cast<uint16_t>(next + 1);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return port;
  }
  return 0;
}

// One run of the executable. Output goes to files in its folder; the child is killed if the test
// leaves it running.
class CoreChild {
 public:
  CoreChild(const fs::path& dir, std::map<std::string, std::string> env) : dir_(dir) {
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "cwd");
    env.emplace("HOME", (dir / "home").string());
    env.emplace("PATH", "/usr/bin:/bin");
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&fa, (dir / "cwd").c_str());
    std::string exe = TAVIK_CORE_EXE;
    char* argv[] = {exe.data(), nullptr};
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~CoreChild() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  std::string out() const { return readFile(dir_ / "stdout"); }
  std::string err() const { return readFile(dir_ / "stderr"); }

  // The waits' limits are generous: a core under the sanitizers, on a machine running the whole
  // suite at once, can take seconds to start, warm up or exit; a passing run never waits them out.
  // Waits until stdout holds the whole banner (its last line of two blanks).
  bool waitForBanner(std::chrono::milliseconds limit = 15s) { return waitForOutput("╝\n  \n", limit); }
  bool waitForOutput(const std::string& text, std::chrono::milliseconds limit = 15s) {
    return waitFor([&] { return out(); }, text, limit);
  }
  bool waitForErr(const std::string& text, std::chrono::milliseconds limit = 15s) {
    return waitFor([&] { return err(); }, text, limit);
  }
  // The exit status once the child has ended, within the time.
  std::optional<int> waitExit(std::chrono::milliseconds limit = 15s) {
    support::eventually(
        [&] {
          int st = 0;
          if (!status_ && ::waitpid(pid_, &st, WNOHANG) == pid_)
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return status_.has_value();
        },
        limit);
    return status_;
  }
  void interrupt() { ::kill(pid_, SIGINT); }

 private:
  template <class Read>
  static bool waitFor(Read read, const std::string& text, std::chrono::milliseconds limit) {
    return support::eventually([&] { return read().find(text) != std::string::npos; }, limit);
  }

  fs::path dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The agent.status line once the agent's creation, which runs beside the serving loop, has ended
// (ready or failed); until then the status says neither. None when the core stops answering.
std::optional<std::string> settledStatus(test_support::LineClient& c) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    if (!c.send(R"({"id":1,"jsonrpc":"2.0","method":"agent.status","params":[]})"
                "\n"))
      return std::nullopt;
    auto line = c.readLine();
    if (!line) return std::nullopt;
    auto st = nlohmann::json::parse(*line, nullptr, false);
    if (!st.is_object()) return line;
    if (st["result"]["connected"] == true || st["result"]["init_error"].is_string()) return line;
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

class CoreStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           fmt::format("tavik-core-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "cwd");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

const char* kJupiterDisabled =
    "[ExchangeManager] Jupiter disabled: no JUPITER_API_KEY or SOLANA_PRIVATE_KEY configured\n";

TEST_F(CoreStartup, PrintsItsLinesInOrderServesAndExitsZeroOnInterrupt) {
  auto port = freePort();
  fs::create_directories(dir_ / "home/.tavik/logs");
  std::ofstream(dir_ / "home/.tavik/logs/deep-agent.log") << "a record of an earlier run\n";
  // An exchange that refuses the account the way it refuses a bad key: the warm-up fails at once.
  support::FakeHttpServer venue;
  venue.set_handler([](const support::HttpRequestRecord&) {
    return support::HttpReply::json(401, {{"code", -2015}, {"msg", "Invalid API-key, IP, or permissions for action."}});
  });
  CoreChild core(dir_, {{"TAVIK_RPC_PORT", std::to_string(port)},
                        {"TAVIK_EMBEDDED", "1"},
                        {"TAVIK_BINANCE_SPOT_BASE_URL", venue.url()},
                        {"TAVIK_BINANCE_USDM_BASE_URL", venue.url()},
                        {"TAVIK_BINANCE_COINM_BASE_URL", venue.url()}});
  ASSERT_TRUE(core.started());
  ASSERT_TRUE(core.waitForBanner()) << core.out() << core.err();
  EXPECT_EQ(core.out().substr(0, std::strlen(kJupiterDisabled) + 33 + banner("127.0.0.1", port).size()),
            std::string(kJupiterDisabled) + "[ExchangeManager] warmup started\n" + banner("127.0.0.1", port));

  auto c = test_support::LineClient::connect(port);
  ASSERT_TRUE(c.connected());
  auto status = settledStatus(c);
  ASSERT_TRUE(status);
  auto st = nlohmann::ordered_json::parse(*status, nullptr, false);
  ASSERT_TRUE(c.send(R"({"id":2,"jsonrpc":"2.0","method":"agent.getConfig","params":{}})"
                     "\n"));
  // Whichever agent engine this build has, the status record is complete and in its key order,
  // and an agent that is not there is reported the same way by both methods.
  auto config = c.readLine();
  ASSERT_TRUE(config);
  std::vector<std::string> keys;
  for (const auto& [k, v] : st["result"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"connected", "model", "provider", "tools_count", "mcp_enabled",
                                            "mcp_servers", "init_error"}));
  if (st["result"]["connected"] == false) {
    ASSERT_TRUE(st["result"]["init_error"].is_string()) << *status;
    EXPECT_EQ(*config, R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"Agent unavailable: )" +
                           st["result"]["init_error"].get<std::string>() + "\"}}");
  } else {
    EXPECT_EQ(config->rfind(R"({"jsonrpc":"2.0","id":2,"result":{"provider":)", 0), 0u) << *config;
  }
  EXPECT_TRUE(core.waitForErr("[ExchangeManager] warmup failed: binance")) << core.err();
  // The log of the earlier run is gone.
  EXPECT_EQ(readFile(dir_ / "home/.tavik/logs/deep-agent.log").find("earlier"), std::string::npos);

  core.interrupt();
  EXPECT_EQ(core.waitExit(), 0);
}

TEST_F(CoreStartup, FoldersItCreatesForItsLogAreTheOwnersAlone) {
  // A fresh home: the core is the first to make ~/.tavik, which holds keys and chat history.
  auto port = freePort();
  CoreChild core(dir_, {{"TAVIK_RPC_PORT", std::to_string(port)}, {"TAVIK_EMBEDDED", "1"}});
  ASSERT_TRUE(core.waitForBanner()) << core.err();
  for (const char* folder : {"home/.tavik", "home/.tavik/logs"}) {
    SCOPED_TRACE(folder);
    ASSERT_TRUE(fs::is_directory(dir_ / folder));
    EXPECT_EQ(fs::status(dir_ / folder).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  EXPECT_TRUE(fs::exists(dir_ / "home/.tavik/logs/deep-agent.log"));
  core.interrupt();
  EXPECT_EQ(core.waitExit(), 0);
}

TEST_F(CoreStartup, EnvFileFillsOnlyUnsetVariablesAndOnlyWhenStartedByHand) {
  struct Case {
    bool keyInEnv;  // set, to an empty text, by the launcher's environment
    bool embedded;
    bool expectFileKey;
  };
  for (const auto& c : {Case{false, false, true}, Case{true, false, false}, Case{false, true, false}}) {
    SCOPED_TRACE(fmt::format("key in env {}, embedded {}", c.keyInEnv, c.embedded));
    auto envPort = freePort();
    auto filePort = freePort();
    fs::remove_all(dir_ / "run");
    fs::create_directories(dir_ / "run/cwd");
    std::ofstream(dir_ / "run/cwd/.env") << "# developer settings\nTAVIK_RPC_PORT=" << filePort
                                         << "\nSOLANA_PRIVATE_KEY=\"abc\"\n";
    std::map<std::string, std::string> env;
    env["TAVIK_RPC_PORT"] = std::to_string(envPort);
    if (c.keyInEnv) env["SOLANA_PRIVATE_KEY"] = "";
    if (c.embedded) env["TAVIK_EMBEDDED"] = "1";
    CoreChild core(dir_ / "run", env);
    ASSERT_TRUE(core.waitForBanner()) << core.err();
    EXPECT_NE(core.out().find(fmt::format("listening on 127.0.0.1:{} ", envPort)), std::string::npos) << core.out();
    // The file's Solana key registers Jupiter, so its "disabled" line is missing.
    EXPECT_EQ(core.out().find("Jupiter disabled") == std::string::npos, c.expectFileKey) << core.out();
    // The file may never set the RPC settings; a core that reads it says so.
    EXPECT_EQ(core.err().find("Ignoring TAVIK_RPC_PORT") != std::string::npos, !c.embedded) << core.err();
  }
}

TEST_F(CoreStartup, LogLevelComesFromTheEnvironmentOrTheDefault) {
  // Levels in rising order; a record is written at or above the threshold.
  const std::vector<std::string> order = {"trace", "debug", "info", "warn", "error", "fatal"};
  struct Case {
    std::string dotEnv;
    std::map<std::string, std::string> env;
    std::string threshold;
    bool expectBelowWarn;  // the agent engine's start-up writes info records
  };
  const Case cases[] = {
      {"", {}, "debug", true},
      {"LOG_LEVEL=warn\n", {}, "warn", false},
      {"LOG_LEVEL=warn\n", {{"LOG_LEVEL", ""}}, "debug", true},  // set but empty: the default level
      {"", {{"TAVIK_ENV", "production"}}, "info", true},
      {"", {{"LOG_LEVEL", "silent"}}, "fatal", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dotEnv + c.threshold);
    fs::remove_all(dir_ / "run");
    fs::create_directories(dir_ / "run/cwd");
    std::ofstream(dir_ / "run/cwd/.env") << c.dotEnv;
    auto env = c.env;
    env["TAVIK_RPC_PORT"] = std::to_string(freePort());
    CoreChild core(dir_ / "run", env);
    ASSERT_TRUE(core.waitForBanner());
    // By the end of the agent's creation its records are written.
    auto client = test_support::LineClient::connect(static_cast<uint16_t>(std::stoi(env["TAVIK_RPC_PORT"])));
    ASSERT_TRUE(settledStatus(client).has_value());
    core.interrupt();
    ASSERT_EQ(core.waitExit(), 0);
    std::ifstream log(dir_ / "run/home/.tavik/logs/deep-agent.log");
    bool belowWarn = false;
    auto minIndex = std::find(order.begin(), order.end(), c.threshold) - order.begin();
    for (std::string line; std::getline(log, line);) {
      auto rec = nlohmann::json::parse(line, nullptr, false);
      ASSERT_TRUE(rec.is_object()) << line;
      auto idx = std::find(order.begin(), order.end(), rec.value("level", "")) - order.begin();
      EXPECT_GE(idx, minIndex) << line;
      if (idx < 3) belowWarn = true;
    }
    EXPECT_EQ(belowWarn, c.expectBelowWarn);
  }
}

TEST_F(CoreStartup, RefusesToRunWithoutAUsableListener) {
  // A port that is taken.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto taken = std::to_string(ntohs(a.sin_port));

  struct Case {
    std::map<std::string, std::string> env;
    std::string stderrText;
    bool banner;
  };
  const Case cases[] = {
      {{{"TAVIK_RPC_PORT", taken}}, "TCP server error: listen 127.0.0.1:" + taken + ": Address already in use", true},
      {{{"TAVIK_RPC_PORT", "9"}, {"TAVIK_RPC_HOST", "0.0.0.0"}}, "TAVIK_RPC_HOST must be a loopback address", false},
      {{{"TAVIK_RPC_PORT", "9"}, {"TAVIK_RPC_HOST", "192.168.1.7"}},
       "TAVIK_RPC_HOST must be a loopback address",
       false},
      {{{"TAVIK_RPC_PORT", "none"}}, "Invalid TAVIK_RPC_PORT \"none\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stderrText);
    auto env = c.env;
    env["TAVIK_EMBEDDED"] = "1";
    CoreChild core(dir_, env);
    EXPECT_EQ(core.waitExit(), 1);
    EXPECT_NE(core.err().find(c.stderrText), std::string::npos) << core.err();
    EXPECT_EQ(core.out().find("TAVIK Core Service") != std::string::npos, c.banner);
  }
  ::close(fd);
}

TEST_F(CoreStartup, TokenFromTheLauncherGuardsEveryConnection) {
  auto port = freePort();
  CoreChild core(dir_,
                 {{"TAVIK_RPC_PORT", std::to_string(port)}, {"TAVIK_EMBEDDED", "1"}, {"TAVIK_RPC_TOKEN", "f00dfeed"}});
  ASSERT_TRUE(core.waitForBanner());
  const std::string status = R"({"id":1,"jsonrpc":"2.0","method":"agent.status","params":[]})"
                             "\n";
  auto missing = test_support::LineClient::connect(port);
  ASSERT_TRUE(missing.send(status));
  EXPECT_TRUE(missing.waitClosed());
  auto wrong = test_support::LineClient::connect(port);
  ASSERT_TRUE(wrong.send("{\"auth\":\"f00dfeeD\"}\n" + status));
  EXPECT_TRUE(wrong.waitClosed());
  auto right = test_support::LineClient::connect(port);
  ASSERT_TRUE(right.send("{\"auth\":\"f00dfeed\"}\n" + status));
  auto reply = right.readLine();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->rfind(R"({"jsonrpc":"2.0","id":1,"result":{"connected":)", 0), 0u) << *reply;
}

// The wallet and aggregator settings reach the Solana client from the environment: warm-up connects
// it against the hosts the variables name, and the key itself is printed nowhere.
TEST_F(CoreStartup, AWalletKeyConnectsTheAggregatorClientAtWarmupAndIsNeverPrinted) {
  const std::string seed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  support::FakeJupiter jupiter;
  jupiter.setPrice("So11111111111111111111111111111111111111112", {{"usdPrice", 150.0}});
  support::FakeSolanaRpc rpc;
  auto port = freePort();
  CoreChild core(dir_, {{"TAVIK_RPC_PORT", std::to_string(port)},
                        {"TAVIK_EMBEDDED", "1"},
                        {"SOLANA_PRIVATE_KEY", seed},
                        {"SOLANA_RPC_URL", rpc.url()},
                        {"JUPITER_API_KEY", "jup-key"},
                        {"TAVIK_JUPITER_BASE_URL", jupiter.url()},
                        {"TAVIK_JUPITER_TOKENS_BASE_URL", jupiter.tokensUrl()}});
  ASSERT_TRUE(core.waitForOutput("[ExchangeManager] warmup ok: jupiter\n")) << core.out() << core.err();
  EXPECT_NE(core.out().find("[Jupiter] Wallet loaded: FVen3X669xLzsi6N2V91DoiyzHzg1uAgqiT8jZ9nS96Z\n"),
            std::string::npos);
  EXPECT_NE(core.out().find("[Jupiter] Verified via Price API\n"), std::string::npos);
  auto requests = jupiter.api().requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].path, "/price/v3");
  EXPECT_EQ(requests[0].header("x-api-key"), "jup-key");
  for (const auto& text : {core.out(), core.err(), readFile(dir_ / "home/.tavik/logs/deep-agent.log")})
    for (size_t i = 0; i + 8 <= seed.size(); ++i) ASSERT_EQ(text.find(seed.substr(i, 8)), std::string::npos);
  core.interrupt();
  EXPECT_EQ(core.waitExit(), 0);
}

}  // namespace
}  // namespace core
