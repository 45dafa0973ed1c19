/*
 * Starts the core service and owns its process and extracted bundle until shutdown or destruction.
 * A launch extracts the bundle, opens the log, builds the environment and spawns the child; with
 * TAVIK_DEV_CORE set to 1 it only connects to a core already running, and the object then holds no
 * pid, bundle or token. The methods share pid_: above zero there is a child still to reap,
 * otherwise there is none. wait_ready polls the port, check_alive looks for an early exit, and
 * shutdown or the destructor kills the child and deletes the bundle.
 */
#include "core_process.hpp"

#include <cerrno>
#include <cstring>
#include <set>

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/backoff.hpp"
#include "fs/folders.hpp"
#include "fs/os_error.hpp"
#include "term/terminal.hpp"

extern char** environ;

namespace tavik {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

using files::os_error;

void status_line(int fd, std::string_view line) { (void)term::write_all(fd, fmt::format("{}\n", line)); }

// One connection attempt, closed at once.
asio::awaitable<bool> try_connect(std::string host, uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  // Only a numeric address parses here; a host name such as localhost gives false without a
  // connection attempt.
  auto addr = asio::ip::make_address(host, ec);
  if (ec) co_return false;
  tcp::socket sock(ex);
  auto [err] = co_await sock.async_connect(tcp::endpoint(addr, port), asio::as_tuple(asio::use_awaitable));
  sock.close(ec);
  co_return !err;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

bool dev_core_requested() {
  const char* v = std::getenv("TAVIK_DEV_CORE");
  return v && std::strcmp(v, "1") == 0;
}

// Tries ports upwards from first by really binding and listening: with listeners on 5000 and 5001,
// a start at 5000 gives 5002. The socket is closed before returning, so the port is found but not
// reserved. A host that is not a numeric address ends in the same failure as a full range.
base::Result<uint16_t> find_free_port(const std::string& host, uint16_t first) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) {
    asio::io_context io;
    for (uint32_t p = first; p < 65535; ++p) {
      tcp::acceptor acc(io);
      acc.open(addr.is_v6() ? tcp::v6() : tcp::v4(), ec);
      if (ec) continue;
      // As a listener binds: a port left in TIME_WAIT is free, one with a listener is not.
      acc.set_option(asio::socket_base::reuse_address(true), ec);
      acc.bind(tcp::endpoint(addr, static_cast<uint16_t>(p)), ec);
      if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
      acc.close();
      if (!ec) return static_cast<uint16_t>(p);
    }
  }
  return base::fail("failed to find available TCP port", base::Errc::Unavailable);
}

// Opens the log empty for each launch, readable and writable by the owner only. The caller gets
// two descriptors and must close both.
base::Result<CoreLog> open_core_log(const std::filesystem::path& logs_dir) {
  TRY_STATUS(files::make_dirs(logs_dir));
  auto path = logs_dir / "core.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(os_error(errno).with("failed to open core log file"));
  // A duplicate shares the file offset with the first descriptor, so stdout and stderr follow each
  // other in the file instead of overwriting one another.
  int fd2 = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (fd2 < 0) {
    // Saved before close, which may change errno.
    int err = errno;
    ::close(fd);
    return base::fail(os_error(err).with("failed to open core log file"));
  }
  return CoreLog{fd, fd2};
}

std::string make_rpc_token() {
  // A static initializer runs once, so later calls skip the library's setup.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  // 32 bytes give 64 hex digits, and sodium_bin2hex also writes a terminating zero.
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  sodium_memzero(bytes, sizeof bytes);
  return std::string(hex, 64);
}

// Inherited entries whose name is in set are left out and the new values appended, so the child
// does not see two values for such a name. Inherited A=1 and B=2 with B=3 in set give A=1, B=3. A
// null list counts as empty.
std::vector<std::string> core_environment(char** inherited, const std::map<std::string, std::string>& set) {
  std::vector<std::string> env;
  for (char** e = inherited; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string name(entry.substr(0, eq));
    if (set.count(name)) continue;
    env.emplace_back(entry);
  }
  for (const auto& [k, v] : set) env.push_back(k + "=" + v);
  return env;
}

// Turns a raw waitpid status into text: an exit with 1 reads "exit code: 1", a kill by signal 9
// "signal: 9 (SIGKILL)".
std::string describe_exit(int status) {
  if (WIFEXITED(status)) {
    uint32_t code = static_cast<uint32_t>(WEXITSTATUS(status));
    return (code & 0x80000000u) ? fmt::format("exit code: {:#x}", code) : fmt::format("exit code: {}", code);
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* abbrev = ::sigabbrev_np(sig);
    return abbrev ? fmt::format("signal: {} (SIG{})", sig, abbrev) : fmt::format("signal: {}", sig);
  }
  return fmt::format("wait status: {}", status);
}

asio::awaitable<base::Result<CoreProcess>> CoreProcess::start(settings::LaunchConfig config, std::string host,
                                                              uint16_t port, LauncherOptions options) {
  const std::string addr = fmt::format("{}:{}", host, port);
  if (dev_core_requested()) {
    auto begun = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - begun < options.dev_core_limit) {
      if (co_await try_connect(host, port)) {
        status_line(options.status_fd, fmt::format("[tavik] connected to dev core at {}", addr));
        // A pid of -1 and an empty bundle path make the later checks and the cleanup leave the dev
        // core alone.
        co_return CoreProcess(-1, {}, std::nullopt, options);
      }
      co_await sleep_for(options.dev_core_retry);
    }
    co_return base::fail(fmt::format("dev core not running at {}; start it first with "
                                     "TAVIK_RPC_PORT={} build/packages/core/tavik-core",
                                     addr, port),
                         base::Errc::Unavailable);
  }

  auto bundle = extract_core_bundle(config.runtime_dir, options.files);
  if (!bundle) co_return base::fail(std::move(bundle).error());
  auto log = open_core_log(config.logs_dir);
  if (!log) co_return base::fail(std::move(log).error());

  std::string token = make_rpc_token();
  // The settings' variables go in first, so the launcher's own values below win over equal names.
  std::map<std::string, std::string> set = config.env;
  set["TAVIK_RPC_HOST"] = host;
  set["TAVIK_RPC_PORT"] = std::to_string(port);
  set["TAVIK_EMBEDDED"] = "1";
  set["TAVIK_CONFIG_PATH"] = config.config_path.string();
  set["TAVIK_RUNTIME_DIR"] = config.runtime_dir.string();
  set["TAVIK_RPC_TOKEN"] = token;
  std::vector<std::string> env = core_environment(environ, set);
  std::vector<char*> envp;
  // These pointers refer into the strings of env, so env must not grow or change until the spawn
  // is done.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = bundle->string();
  std::vector<char*> argv = {program.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The log descriptors are close-on-exec; the copies made at 1 and 2 are not, so the child keeps
  // only those.
  posix_spawn_file_actions_adddup2(&actions, log->out, 1);
  posix_spawn_file_actions_adddup2(&actions, log->err, 2);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(log->out);
  ::close(log->err);
  for (auto& e : env) sodium_memzero(e.data(), e.size());  // secrets of the settings are in there
  // posix_spawn returns the error number itself, so rc is used here and not errno.
  if (rc != 0) co_return base::fail(os_error(rc).with("failed to spawn core process"));
  status_line(options.status_fd, "[tavik] spawned bundled core, logs at ~/.tavik/logs/core.log");
  co_return CoreProcess(pid, std::move(bundle).value(), std::move(token), options);
}

// The source must give up the pid and the path, or its destructor would kill the child and delete
// the bundle that now belong to the new object.
CoreProcess::CoreProcess(CoreProcess&& o) noexcept
    : pid_(o.pid_), bundle_path_(std::move(o.bundle_path_)), token_(std::move(o.token_)), options_(o.options_) {
  o.pid_ = -1;
  o.bundle_path_.clear();
}

CoreProcess::~CoreProcess() {
  if (pid_ > 0 && ::kill(pid_, SIGKILL) == 0) {
    // A killed child dies at once; reaping it (briefly, never blocking for long) leaves no
    // zombie behind for the rest of the run.
    for (int i = 0; i < 50; ++i) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) != 0) break;
      ::usleep(2000);
    }
  }
  if (!bundle_path_.empty()) {
    std::error_code ec;
    std::filesystem::remove(bundle_path_, ec);
  }
}

// Ready means that the port accepts a connection. The limit is checked before each attempt, so the
// last attempt and pause can run somewhat past it. The child's own state is not looked at here;
// check_alive does that.
asio::awaitable<base::Status> CoreProcess::wait_ready(std::string host, uint16_t port,
                                                      std::chrono::milliseconds limit) {
  auto begun = std::chrono::steady_clock::now();
  std::optional<std::chrono::milliseconds> wait;
  while (std::chrono::steady_clock::now() - begun < limit) {
    if (co_await try_connect(host, port)) co_return base::Status{};
    wait = base::next_backoff(wait, options_.ready_retry, options_.ready_retry_cap);
    co_await sleep_for(*wait);
  }
  co_return base::fail(fmt::format("core service did not become ready on {}:{} within {}s", host, port,
                                   std::chrono::duration_cast<std::chrono::seconds>(limit).count()),
                       base::Errc::TimedOut);
}

// Never blocks. An exit is reported once: reaping sets pid_ to 0, and later calls then return
// success as they do without a child.
base::Status CoreProcess::check_alive() {
  if (pid_ <= 0) return {};
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r < 0) return base::fail(os_error(errno));
  if (r == 0) return {};
  pid_ = 0;  // reaped: nothing left to terminate, the bundle is still to delete
  return base::fail(fmt::format("core process exited early: {}", describe_exit(status)), base::Errc::Unavailable);
}

base::Status CoreProcess::shutdown() {
  if (pid_ > 0) {
    int status = 0;
    // Reaps a child that has already exited, in which case no signal is sent.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r < 0) return base::fail(os_error(errno));
    if (r == 0) {
      if (::kill(pid_, SIGKILL) != 0) return base::fail(os_error(errno));
      // After SIGKILL this wait blocks until the child is gone; a wait interrupted by a signal is
      // simply repeated.
      while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) return base::fail(os_error(errno));
      }
    }
  }
  // Clearing the pid here and the path below leaves the destructor nothing to repeat.
  pid_ = -1;
  std::error_code ec;
  std::filesystem::remove(bundle_path_, ec);
  bundle_path_.clear();
  status_line(options_.status_fd, "[tavik] core shutdown");
  return {};
}

}  // namespace tavik
