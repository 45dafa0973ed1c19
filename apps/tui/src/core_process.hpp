#pragma once
// The core service launcher: port choice, writing out the embedded core, starting it as a child
// with its environment and a per-launch RPC token (or attaching to a development core), the
// readiness probe, the liveness check and shutdown. All of it runs on the start-up task.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "embedded.hpp"
#include "settings/launch_config.hpp"

namespace tavik {

inline constexpr uint16_t kFirstPort = 9100;

// True when TAVIK_DEV_CORE is exactly "1".
bool dev_core_requested();

// The first port from `first` up to 65534 that can be bound on `host`;
// "failed to find available TCP port" when none can.
base::Result<uint16_t> find_free_port(const std::string& host, uint16_t first);

// Two write descriptors on logs_dir/core.log (emptied), sharing one write position.
struct CoreLog {
  int out = -1;
  int err = -1;
};
base::Result<CoreLog> open_core_log(const std::filesystem::path& logs_dir);

// 64 hexadecimal digits from 256 random bits (libsodium).
std::string make_rpc_token();

// Builds the child's environment: `inherited` (NAME=value entries) less every name set here, then
// the fixed variables, the launch environment and the token.
std::vector<std::string> core_environment(char** inherited, const std::map<std::string, std::string>& set);

struct LauncherOptions {
  std::span<const EmbeddedFile> files = embedded_files();
  std::chrono::milliseconds dev_core_limit{15000};
  std::chrono::milliseconds dev_core_retry{200};
  // The readiness probe waits `ready_retry` after its first miss, twice as long after each
  // further miss, never longer than `ready_retry_cap` (base/backoff.hpp).
  std::chrono::milliseconds ready_retry{1};
  std::chrono::milliseconds ready_retry_cap{16};
  int status_fd = 1;  // where the "[tavik] ..." lines go
};

class CoreProcess {
 public:
  // Development mode (TAVIK_DEV_CORE exactly "1"): connects to host:port every 200 ms for up to
  // 15 s and returns a handle without a child. Otherwise writes out the core, empties core.log
  // and spawns the child with stdout and stderr in it.
  static boost::asio::awaitable<base::Result<CoreProcess>> start(settings::LaunchConfig config, std::string host,
                                                                 uint16_t port, LauncherOptions options = {});

  CoreProcess(CoreProcess&& o) noexcept;
  CoreProcess& operator=(CoreProcess&&) = delete;
  CoreProcess(const CoreProcess&) = delete;
  // Kills a child that still runs (reaping it within 100 ms when it is gone by then) and deletes
  // the bundle; never fails.
  ~CoreProcess();

  // Succeeds once host:port accepts a connection; "core service did not become ready on {} within {}s".
  boost::asio::awaitable<base::Status> wait_ready(std::string host, uint16_t port, std::chrono::milliseconds limit);
  // Nothing without a child or while it runs; "core process exited early: {}" once it has exited.
  base::Status check_alive();
  // Terminates and reaps a running child, deletes the bundle, prints "[tavik] core shutdown".
  base::Status shutdown();

  bool has_child() const { return !bundle_path_.empty(); }
  int pid() const { return pid_; }
  const std::filesystem::path& bundle_path() const { return bundle_path_; }
  // The token the child expects first on every connection; none for a development core.
  const std::optional<std::string>& rpc_token() const { return token_; }

 private:
  CoreProcess(int pid, std::filesystem::path bundle, std::optional<std::string> token, LauncherOptions options)
      : pid_(pid), bundle_path_(std::move(bundle)), token_(std::move(token)), options_(options) {}

  int pid_ = -1;  // > 0 while the child is not reaped
  // Empty for a development core and after shutdown; names the written-out core otherwise.
  std::filesystem::path bundle_path_;
  std::optional<std::string> token_;
  LauncherOptions options_;
};

// "exit code: 3", "exit code: 0xc0000005" when the top bit is set, "signal: 9 (SIGKILL)".
std::string describe_exit(int wait_status);

}  // namespace tavik
