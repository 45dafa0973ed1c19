// The launcher against a fake core: the test binary is written out as the core and spawned.

#include "core_process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/startup_fake_core.hpp"
#include "support/startup_temp_home.hpp"

// Static initialisation runs this before main, so a copy of this binary that was spawned as the
// core can act as the fake core instead of running the tests.
static const int kFakeCore = support::startup_fake_core_main_if_asked();

namespace tavik {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a coroutine to its end; a hang fails the test after the deadline.
template <class T>
T run(asio::awaitable<T> a, std::chrono::seconds deadline = 10s) {
  // Drives the awaitable on a private io_context. The wrapper takes the awaitable and the slot as
  // parameters, not captures, so both live in the coroutine frame while it is suspended.
  asio::io_context io;
  std::optional<T> out;
  // The result is not default-constructible, so the coroutine stores it itself.
  auto body = [](asio::awaitable<T> inner, std::optional<T>* slot) -> asio::awaitable<void> {
    slot->emplace(co_await std::move(inner));
  };
  asio::co_spawn(io, body(std::move(a), &out), asio::detached);
  // run_for returns as soon as no work is left, so a quick coroutine does not wait out the
  // deadline.
  io.run_for(deadline);
  // The slot also stays empty when the coroutine throws, because detached drops the exception.
  // Without a T to return, the only way out is to abort the binary.
  if (!out) {
    ADD_FAILURE() << "timed out";
    std::abort();
  }
  return std::move(*out);
}

// Tests of one binary may run side by side; each starts its port search in a range of its own,
// below the system's ephemeral ports (from 32768), which outgoing connections take from.
uint16_t private_port() { return static_cast<uint16_t>(20000 + (static_cast<unsigned>(::getpid()) * 211u) % 12000u); }

// Both ends are non-blocking and close on exec: a spawned child does not keep them open, and
// reading an empty pipe returns at once.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    (void)::pipe2(fds, O_CLOEXEC | O_NONBLOCK);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    ::close(r);
    ::close(w);
  }
  // Drains what is buffered now. The write end is still open in this process, so the loop normally
  // ends on EAGAIN (-1) rather than on end of file.
  std::string read_all() {
    std::string out;
    char buf[1024];
    ssize_t n;
    while ((n = ::read(r, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

// Fixture that presents this test binary as the embedded core and points every launcher path into
// a temporary home. The options hold a span over the member `file_`, so the fixture has to outlive
// each launch.
class Launcher : public testing::Test {
 protected:
  void SetUp() override {
    const auto& bytes = support::startup_own_executable();
    file_.name = kCoreEntryName;
    file_.data = bytes;
    // Hashing the same bytes makes the check after writing out pass; a test that wants a mismatch
    // changes a copy of this entry.
    file_.hash = sha256(bytes);
    options_.files = std::span<const EmbeddedFile>(&file_, 1);
    // The "[tavik] ..." lines go into the pipe, where a test can compare them exactly.
    options_.status_fd = status_.w;
    options_.dev_core_retry = 20ms;
    config_.config_path = home_.settings();
    config_.runtime_dir = home_.root() / "runtime";
    config_.logs_dir = home_.tavik() / "logs";
    // The key is also set to "inherited" in this process's environment below, so a child that sees
    // "new" exactly once proves that the launch value replaced the inherited one.
    config_.env = {{"BINANCE_API_KEY", "new"}, {"TRADE_APPROVAL_ENABLED", "true"}};
    // Created up front because tests put a link into it or ask whether it is empty before any core
    // has been written.
    fs::create_directories(config_.runtime_dir);
    ::setenv("TAVIK_FAKE_CORE_ENV_FILE", (home_.root() / "env.txt").c_str(), 1);
    ::setenv("BINANCE_API_KEY", "inherited", 1);
    ::unsetenv("TAVIK_DEV_CORE");
  }
  // The environment belongs to the whole process, so a variable left set would reach the next test
  // in this binary.
  void TearDown() override {
    for (const char* v : {"TAVIK_FAKE_CORE", "TAVIK_FAKE_CORE_ENV_FILE", "BINANCE_API_KEY", "TAVIK_DEV_CORE"})
      ::unsetenv(v);
  }

  // The mode travels through this process's own environment, which the child inherits; the
  // launcher itself knows nothing of it.
  base::Result<CoreProcess> start(const char* mode, uint16_t port) {
    ::setenv("TAVIK_FAKE_CORE", mode, 1);
    return run(CoreProcess::start(config_, "127.0.0.1", port, options_));
  }
  std::vector<std::string> child_env() {
    std::vector<std::string> lines;
    std::string text = support::StartupTempHome::read(home_.root() / "env.txt");
    size_t at = 0;
    while (at < text.size()) {
      auto nl = text.find('\n', at);
      lines.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
    return lines;
  }
  // True only when the kernel no longer knows the child, meaning someone already reaped it. A
  // running child gives 0 and a zombie gives its pid, so both count as not gone; in the zombie
  // case this very call reaps it.
  static bool gone(int pid) {
    int status;
    return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
  }

  support::StartupTempHome home_;
  EmbeddedFile file_;
  LauncherOptions options_;
  settings::LaunchConfig config_;
  Pipe status_;
};

TEST_F(Launcher, StartsWaitsChecksAndShutsDown) {
  // With process id 1000 the search starts at 20000 + 211000 % 12000 = 27000; the start always
  // lies between 20000 and 31999.
  auto port = find_free_port("127.0.0.1", private_port());
  ASSERT_TRUE(port.ok());
  auto core = start("ready", *port);
  ASSERT_TRUE(core.ok()) << core.error().report();
  EXPECT_TRUE(core->has_child());
  EXPECT_EQ(core->bundle_path(), config_.runtime_dir / "tavik-core");
  struct stat st {};
  // lstat looks at the entry itself, so a link left in place of the bundle would show its own mode
  // and fail the comparison.
  ASSERT_EQ(::lstat(core->bundle_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto ready = run(core->wait_ready("127.0.0.1", *port, 5s));
  ASSERT_TRUE(ready.ok()) << ready.error().report();
  EXPECT_TRUE(core->check_alive().ok());

  auto env = child_env();
  // Counts entries by prefix, so passing just "NAME=" finds every value of that name, duplicates
  // included.
  auto count = [&](const std::string& prefix) {
    return std::count_if(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  };
  ASSERT_TRUE(core->rpc_token());
  EXPECT_EQ(core->rpc_token()->size(), 64u);
  EXPECT_EQ(core->rpc_token()->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Each entry must appear exactly once. TAVIK_FAKE_CORE is set by the test and not by the
  // launcher, so it shows that unrelated inherited variables still get through.
  for (const std::string& want : std::vector<std::string>{
           "TAVIK_RPC_HOST=127.0.0.1", "TAVIK_RPC_PORT=" + std::to_string(*port), std::string("TAVIK_EMBEDDED=1"),
           "TAVIK_CONFIG_PATH=" + config_.config_path.string(), "TAVIK_RUNTIME_DIR=" + config_.runtime_dir.string(),
           std::string("BINANCE_API_KEY=new"), std::string("TRADE_APPROVAL_ENABLED=true"),
           "TAVIK_RPC_TOKEN=" + *core->rpc_token(), std::string("TAVIK_FAKE_CORE=ready")}) {
    EXPECT_EQ(count(want + ""), 1) << want;
  }
  EXPECT_EQ(count("BINANCE_API_KEY="), 1) << "an overridden name appears once";

  // Copied first, because the handle's pid is only meaningful until shutdown has reaped the child.
  int pid = core->pid();
  ASSERT_TRUE(core->shutdown().ok());
  EXPECT_TRUE(gone(pid)) << "the child is reaped";
  EXPECT_FALSE(fs::exists(config_.runtime_dir / "tavik-core"));
  // Full equality shows that the log holds the child's output and nothing else; the launcher's own
  // lines went to the status pipe.
  EXPECT_EQ(support::StartupTempHome::read(config_.logs_dir / "core.log"), "fake core listening\n");
  EXPECT_EQ(status_.read_all(),
            "[tavik] spawned bundled core, logs at ~/.tavik/logs/core.log\n[tavik] core shutdown\n");
}

TEST_F(Launcher, PortTakenMovesToTheNext) {
  // A port of this test's own range, not the launchers' 9100: a tavik started meanwhile by another
  // test must not lose its core's port to this one.
  auto first = find_free_port("127.0.0.1", private_port());
  ASSERT_TRUE(first.ok());
  asio::io_context io;
  // Opened and bound step by step: asio's constructor that takes an endpoint would switch on
  // SO_REUSEADDR by default, while this socket should hold the port plainly.
  asio::ip::tcp::acceptor taken(io);
  boost::system::error_code ec;
  taken.open(asio::ip::tcp::v4());
  taken.bind({asio::ip::make_address("127.0.0.1"), *first}, ec);
  ASSERT_FALSE(ec) << ec.message();
  taken.listen();
  // The search begins at the occupied port itself, so it has to step over it to succeed.
  auto port = find_free_port("127.0.0.1", *first);
  ASSERT_TRUE(port.ok());
  EXPECT_GT(*port, *first);
  // 65534 is the last port tried, so a search from 65535 has no candidates at all.
  auto none = find_free_port("127.0.0.1", 65535);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "failed to find available TCP port");
}

// The fake core accepts the readiness connection and then exits with 3, so the probe succeeds and
// only check_alive can reveal the exit.
TEST_F(Launcher, CoreThatExitsAfterTheProbeIsReportedWithItsCode) {
  auto port = find_free_port("127.0.0.1", private_port());
  auto core = start("accept-exit:3", *port);
  ASSERT_TRUE(core.ok()) << core.error().report();
  ASSERT_TRUE(run(core->wait_ready("127.0.0.1", *port, 5s)).ok());
  base::Status alive;
  // The exit comes some time after the probe, so this polls up to 200 times at 10 ms, about 2 s,
  // and stops at the first error.
  for (int i = 0; i < 200 && alive.ok(); ++i) {
    alive = core->check_alive();
    if (alive.ok()) ::usleep(10000);
  }
  ASSERT_FALSE(alive.ok());
  EXPECT_EQ(alive.error().message(), "core process exited early: exit code: 3");
  // Copied by value, because the handle is moved from and destroyed next. The child has been
  // reaped by then, so this shows that the bundle is deleted even with nothing left to kill.
  fs::path bundle = core->bundle_path();
  { CoreProcess dropped = std::move(core).value(); }
  EXPECT_FALSE(fs::exists(bundle)) << "dropping the handle deletes the bundle";
}

TEST_F(Launcher, CoreThatNeverListensTimesOutAndIsKilledWhenDropped) {
  auto port = find_free_port("127.0.0.1", private_port());
  auto core = start("exit:5", *port);
  ASSERT_TRUE(core.ok());
  // The child exits without listening, yet the probe still reports a timeout: it looks at the
  // port, not at the process.
  auto ready = run(core->wait_ready("127.0.0.1", *port, 300ms));
  ASSERT_FALSE(ready.ok());
  // The limit is printed in whole seconds, so 300 ms becomes "0s".
  EXPECT_EQ(ready.error().message(), fmt::format("core service did not become ready on 127.0.0.1:{} within 0s", *port));
  // Read before the second start below, which empties core.log.
  EXPECT_NE(support::StartupTempHome::read(config_.logs_dir / "core.log").find("failing on purpose"),
            std::string::npos);

  // The first handle is still alive here and names the same bundle path; the second launch
  // replaces that file, and the first destructor must cope with finding it gone.
  auto silent = start("silent", *port);
  ASSERT_TRUE(silent.ok());
  int pid = silent->pid();
  { CoreProcess dropped = std::move(silent).value(); }
  EXPECT_TRUE(gone(pid)) << "the dropped handle killed and reaped the child";
  EXPECT_FALSE(fs::exists(config_.runtime_dir / "tavik-core"));
}

TEST_F(Launcher, DevelopmentCore) {
  auto port = find_free_port("127.0.0.1", private_port());
  ::setenv("TAVIK_DEV_CORE", "1", 1);
  // At one try every 20 ms this allows roughly ten attempts instead of the default 15 s wait.
  options_.dev_core_limit = 200ms;
  auto absent = start("ready", *port);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().message().rfind(
                fmt::format("dev core not running at 127.0.0.1:{}; start it first with", *port), 0),
            0u);
  EXPECT_TRUE(fs::is_empty(config_.runtime_dir)) << "nothing is written in development mode";

  asio::io_context io;
  // The io_context never runs and nothing calls accept; the kernel completes connections into the
  // listen backlog, which is enough for the launcher's connect.
  asio::ip::tcp::acceptor dev(io, {asio::ip::make_address("127.0.0.1"), *port});
  auto core = start("ready", *port);
  ASSERT_TRUE(core.ok()) << core.error().report();
  // Without a child there is no bundle and no token, check_alive has nothing to report, and
  // shutdown only prints its line.
  EXPECT_FALSE(core->has_child());
  EXPECT_FALSE(core->rpc_token());
  EXPECT_TRUE(core->check_alive().ok());
  EXPECT_TRUE(core->shutdown().ok());
  // The failed first attempt left nothing in the pipe, so only the second start and the shutdown
  // show up.
  EXPECT_EQ(status_.read_all(),
            fmt::format("[tavik] connected to dev core at 127.0.0.1:{}\n[tavik] core shutdown\n", *port));

  // Near misses of "1": surrounding blanks, leading zeros and other truthy words must not switch
  // development mode on.
  for (const char* other : {"true", "1 ", "", "01", "0"}) {
    ::setenv("TAVIK_DEV_CORE", other, 1);
    EXPECT_FALSE(dev_core_requested()) << other;
  }
}

TEST_F(Launcher, WritingOutRefusesUnsafeFoldersAndReplacesLinks) {
  // A symlink in place of the bundle is replaced, never followed.
  fs::path victim = home_.root() / "victim";
  home_.write(victim, "keep");
  fs::create_symlink(victim, config_.runtime_dir / "tavik-core");
  auto path = extract_core_bundle(config_.runtime_dir, options_.files);
  ASSERT_TRUE(path.ok()) << path.error().report();
  EXPECT_EQ(support::StartupTempHome::read(victim), "keep");
  // symlink_status does not follow links, so a surviving link to a regular file would still fail
  // here.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*path)));

  ::chmod(config_.runtime_dir.c_str(), 0777);
  // Mode 0777 has the group and other write bits, either of which is enough for a refusal. The
  // mode is put back afterwards so the cases below get past the folder check.
  auto open_dir = extract_core_bundle(config_.runtime_dir, options_.files);
  ASSERT_FALSE(open_dir.ok());
  EXPECT_EQ(
      open_dir.error().message().rfind("runtime folder " + config_.runtime_dir.string() + " must belong to you", 0),
      0u);
  ::chmod(config_.runtime_dir.c_str(), 0755);

  auto none = extract_core_bundle(config_.runtime_dir, {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message().rfind("embedded tavik-core not found; run", 0), 0u);

  EmbeddedFile damaged = file_;
  // Flipping one bit of the expected hash leaves the data intact, so the file is written
  // completely and only the final comparison fails.
  damaged.hash[0] ^= 1;
  auto bad = extract_core_bundle(config_.runtime_dir, std::span<const EmbeddedFile>(&damaged, 1));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("does not match its SHA-256"), std::string::npos);
}

TEST(EmbeddedFiles, LookupAndExitTexts) {
  // The lookup is a binary search, so the table has to be in byte order: "a/b", "a/bc",
  // "tavik-core".
  const std::array<EmbeddedFile, 3> table = {EmbeddedFile{"a/b", {}, {}, {}, {}}, EmbeddedFile{"a/bc", {}, {}, {}, {}},
                                             EmbeddedFile{"tavik-core", {}, {}, {}, {}}};
  // Backslashes are turned into slashes, but nothing else is normalised: "./a/b" and a different
  // letter case find nothing.
  EXPECT_EQ(lookup_embedded_file(table, "a\\b"), &table[0]);
  EXPECT_EQ(lookup_embedded_file(table, "a/bc"), &table[1]);
  EXPECT_EQ(lookup_embedded_file(table, "./a/b"), nullptr);
  EXPECT_EQ(lookup_embedded_file(table, "Tavik-core"), nullptr);
  EXPECT_TRUE(embedded_files().empty()) << "test binaries carry no core";

  // In a wait status the exit code sits in the second byte, so 1 << 8 is exit code 1, while a bare
  // signal number in the low bits means death by that signal.
  EXPECT_EQ(describe_exit(1 << 8), "exit code: 1");
  EXPECT_EQ(describe_exit(SIGKILL), "signal: 9 (SIGKILL)");
}

}  // namespace
}  // namespace tavik
