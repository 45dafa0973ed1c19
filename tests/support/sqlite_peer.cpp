/*
 * Forks and executes the peer program, waits for it, and returns its exit status with what it
 * printed. Output goes to files in a temporary directory rather than pipes, so the child cannot
 * block on a full pipe while the parent waits.
 */
#include "support/sqlite_peer.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace test_support {

namespace {

std::string slurp(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

}  // namespace

PeerResult runSqlitePeer(const std::string& database, const std::vector<std::string>& statements) {
  PeerResult result;
  char tmpl[] = "/tmp/tavik-peer-XXXXXX";
  if (!::mkdtemp(tmpl)) return result;
  std::string dir = tmpl;
  std::string out = dir + "/out", err = dir + "/err";
  std::vector<std::string> args{TAVIK_SQLITE_PEER_BINARY, database};
  args.insert(args.end(), statements.begin(), statements.end());
  std::vector<char*> argv;
  // These pointers refer into args, which must not change from here until the exec.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0) ::_exit(126);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal is reported as 128 plus its number, so SIGKILL (9) gives 137. If the fork
    // fails, exitCode stays -1.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.output = slurp(out);
    result.errors = slurp(err);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return result;
}

}  // namespace test_support
