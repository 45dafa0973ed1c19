/*
 * Starts a local server as a child process and exchanges JSON messages with it over pipes, one per
 * line. start() works out the environment and the program, spawns the child and launches separate
 * coroutines that read its output, write its input and, when piped, log its standard error. send()
 * only queues a line and wakes the writer, while incoming lines are decoded, parsed and passed to
 * the message callback. A lost connection and close() both set closing_, which stops callbacks and
 * sends, and both end in ensureStopped(), which runs the shutdown once. The flags and the queue
 * have no lock, so all of it must stay on the executor that ran start().
 */
#include "deep_agent/mcp/stdio_transport.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>

#include <fmt/format.h>
#include <unicode/ucnv.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/json_nesting.hpp"
#include "base/spawn.hpp"
#include "base/utf8.hpp"
#include "deep_agent/icu_library.hpp"
#include "deep_agent/logger.hpp"
#include "rpc/line_buffer.hpp"

// POSIX leaves it to the program to declare this variable; start() reads it when the options carry
// no parent environment.
extern char** environ;

namespace deep_agent::mcp {

namespace asio = boost::asio;
using base::Errc;
using Clock = std::chrono::steady_clock;

// childEnvironment() copies these names and nothing else from the parent, so a variable missing
// here reaches a server only through its own entry.
const std::vector<std::string> kInheritedEnvVars = {"HOME", "LOGNAME", "PATH", "SHELL", "TERM", "USER"};

namespace {

// Makes asynchronous operations return their error code as a value instead of throwing, so the
// loops below can tidy up after a failed read or write in plain control flow.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// How often a stopping server is checked for its exit.
constexpr std::chrono::milliseconds kReapPoll{10};
// How long a killed server may take to be reaped before it is left to the system.
constexpr std::chrono::milliseconds kReapAfterKill{5000};

// Without a "=" find() gives npos and the whole entry counts as the name.
std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Keeps names unique: an entry whose name is already present is overwritten in its old position,
// so the last call for a name wins. The name is a view into `entry`, so the entry may be moved
// only once the comparison is done.
void put(std::vector<std::string>& env, std::string entry) {
  auto name = nameOf(entry);
  for (auto& e : env)
    if (nameOf(e) == name) {
      e = std::move(entry);
      return;
    }
  env.push_back(std::move(entry));
}

// The size test demands a "=" after the name: for PATH, the entry "PATH=" gives an empty value,
// while a bare "PATH" counts as not set.
std::optional<std::string> lookup(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env)
    if (nameOf(e) == name && e.size() > name.size()) return e.substr(name.size() + 1);
  return std::nullopt;
}

// The regular-file test matters because directories usually carry the execute bit too, and a
// folder named like the command would otherwise match.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A write to a server that has exited must fail with EPIPE, not end the whole core by signal.
// Done once, for the process: its sockets already write without the signal.
void ignoreBrokenPipes() {
  // The static initializer runs once even if several threads arrive together. A handler the
  // process has already installed is kept, because only the default action is replaced.
  static const bool done = [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

// Owns one descriptor and closes it on destruction, so each early return in start() frees the
// pipes made so far. A value of -1 means it owns nothing; release() gives up ownership without
// closing.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

struct Pipe {
  Fd read, write;
};

// O_CLOEXEC keeps these ends out of children started elsewhere in the process. A stray copy of a
// write end would keep the reader from ever seeing end of file. The copies that dup2 makes for the
// server lose the flag and so survive its exec.
base::Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(fmt::format("pipe: {}", std::strerror(errno)), Errc::Io);
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// ICU's converter functions, opened on the first server that declares an encoding other than
// UTF-8; null members when ICU cannot be opened.
struct Converters {
  decltype(&ucnv_open) open = nullptr;
  decltype(&ucnv_close) close = nullptr;
  decltype(&ucnv_convert) convert = nullptr;
};

const Converters& converters() {
  static const Converters c = [] {
    void* lib = lazy_icu::commonLibrary();
    Converters f{lazy_icu::function<decltype(&ucnv_open)>(lib, DEEP_AGENT_ICU_SYMBOL(ucnv_open)),
                 lazy_icu::function<decltype(&ucnv_close)>(lib, DEEP_AGENT_ICU_SYMBOL(ucnv_close)),
                 lazy_icu::function<decltype(&ucnv_convert)>(lib, DEEP_AGENT_ICU_SYMBOL(ucnv_convert))};
    // All or nothing: with one function missing the others are dropped too, so a caller needs to
    // test only `open`.
    if (!f.open || !f.close || !f.convert) f = Converters{};
    return f;
  }();
  return c;
}

// Converts the server's output from its declared encoding to UTF-8, line by line.
class Decoder {
 public:
  // Checks the encoding before any process is started. The converter is opened just to learn
  // whether ICU knows the name and is closed again; decode() later passes the name itself. When
  // ICU could not be loaded, every encoding other than UTF-8 is reported as unknown.
  static base::Result<Decoder> make(const std::optional<std::string>& encoding) {
    Decoder d;
    if (!encoding) return d;
    std::string e;
    for (char c : *encoding) e += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (e == "utf8" || e == "utf-8") return d;
    const auto& icu = converters();
    UErrorCode err = U_ZERO_ERROR;
    UConverter* conv = icu.open ? icu.open(encoding->c_str(), &err) : nullptr;
    if (U_FAILURE(err) || !conv)
      return base::fail(fmt::format("unknown encoding \"{}\"", *encoding), Errc::InvalidParams);
    icu.close(conv);
    d.from_ = *encoding;
    return d;
  }

  // UTF-8 input is returned unchanged and unchecked, so a caller that needs valid text must
  // sanitize it. A failed conversion falls back to the sanitized raw bytes instead of losing the
  // line.
  std::string decode(const std::string& bytes) const {
    if (from_.empty()) return bytes;
    UErrorCode err = U_ZERO_ERROR;
    // Four output bytes for each input byte plus four spare, so a 10-byte line gets 44. The string
    // is cut to the converted length afterwards.
    std::string out(bytes.size() * 4 + 4, '\0');
    int32_t n = converters().convert("UTF-8", from_.c_str(), out.data(), static_cast<int32_t>(out.size()), bytes.data(),
                                     static_cast<int32_t>(bytes.size()), &err);
    if (U_FAILURE(err)) return base::utf8::sanitize(bytes);
    out.resize(static_cast<size_t>(n));
    return out;
  }

 private:
  std::string from_;  // empty: UTF-8 already
};

class StdioTransport : public McpTransport, public std::enable_shared_from_this<StdioTransport> {
 public:
  StdioTransport(StdioServerParams params, StdioOptions options)
      : params_(std::move(params)), options_(std::move(options)), log_(createLogger("mcp")) {}

  ~StdioTransport() override {
    // Reached only when close() was never awaited: do not leave the process behind.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The deadline is not used, since nothing here waits for the server to answer. Success means
  // that the process was spawned, not that it speaks the protocol.
  asio::awaitable<base::Status> start(OnMessage onMessage, OnClosed onClosed, Clock::time_point) override {
    auto ex = co_await asio::this_coro::executor;
    ignoreBrokenPipes();
    auto decoder = Decoder::make(params_.encoding);
    if (!decoder.ok()) co_return base::fail(std::move(decoder).error());
    decoder_ = std::move(decoder).value();

    std::vector<std::string> parent;
    if (options_.parentEnv) {
      parent = *options_.parentEnv;
    } else {
      for (char** e = environ; e && *e; ++e) parent.emplace_back(*e);
    }
    // The command is looked up with the child's environment, so a PATH in the server's own entry
    // decides which program runs. This comes before the pipes, so an unknown command fails early.
    std::vector<std::string> env = childEnvironment(parent, params_.env);
    auto program = resolveCommand(params_.command, env, params_.cwd);
    if (!program) co_return base::fail(fmt::format("command not found: {}", params_.command), Errc::NotFound);

    auto in = makePipe();
    auto out = makePipe();
    if (!in.ok()) co_return base::fail(std::move(in).error());
    if (!out.ok()) co_return base::fail(std::move(out).error());
    std::optional<Pipe> err;
    if (params_.stderrMode == StderrMode::Pipe) {
      auto p = makePipe();
      if (!p.ok()) co_return base::fail(std::move(p).error());
      err = std::move(p).value();
    }

    // posix_spawn wants arrays of mutable char pointers ending in null. They point into arg0, args
    // and env, so those strings must not change or go away before the spawn.
    std::vector<char*> argv;
    std::string arg0 = params_.command;
    argv.push_back(arg0.data());
    std::vector<std::string> args = params_.args;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The child carries these actions out in the order they are added. The pipe ends must be
    // copied to 0, 1 and 2 before everything from 3 upwards is closed. In Inherit mode no action
    // touches descriptor 2, so the server shares the core's standard error.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in->read.fd, 0);
    posix_spawn_file_actions_adddup2(&actions, out->write.fd, 1);
    if (err) posix_spawn_file_actions_adddup2(&actions, err->write.fd, 2);
    if (params_.stderrMode == StderrMode::Ignore)
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (params_.cwd) posix_spawn_file_actions_addchdir_np(&actions, params_.cwd->c_str());
    // Nothing of the core (its listening socket, the front end's connections, the database)
    // reaches the server.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The server starts with no signal blocked and the usual ones at their defaults, whatever
    // the core did with them.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    pid_t pid = -1;
    // posix_spawn returns the error number itself and need not set errno, hence strerror(rc)
    // below.
    int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
      co_return base::fail(fmt::format("could not start {}: {}", params_.command, std::strerror(rc)),
                           Errc::Unavailable);
    pid_ = pid;
    log_.info({{"server", params_.serverName}, {"pid", pid_}}, "MCP server process started");

    // The callbacks are stored before the loops are spawned, so the first line read already finds
    // them.
    onMessage_ = std::move(onMessage);
    onClosed_ = std::move(onClosed);
    // The descriptors now belong to the stream objects. The child's ends, in->read and out->write,
    // stay in the local pipes and close when this coroutine finishes; while this process held
    // out->write open, readLoop() could not see the end of the output.
    stdin_.emplace(ex, in->write.release());
    stdout_.emplace(ex, out->read.release());
    // The timer serves as a wake-up signal, not a clock: it never expires by itself, and
    // cancelling it wakes the writer.
    writeWake_.emplace(ex, Clock::time_point::max());
    // Each loop holds a shared pointer to the transport, which keeps the object alive until the
    // last of them has ended.
    auto self = shared_from_this();
    base::spawn(ex, "mcp stdio read", readLoop(self));
    base::spawn(ex, "mcp stdio write", writeLoop(self));
    if (err) {
      stderr_.emplace(ex, err->read.release());
      base::spawn(ex, "mcp stdio stderr", stderrLoop(self));
    }
    co_return base::Status{};
  }

  // Success means queued, not written; a failed write shows up later through the closed callback.
  // The abort signal is not used, so a queued message cannot be withdrawn.
  asio::awaitable<base::Status> send(Json message, base::AbortSignalPtr) override {
    if (closing_ || !stdin_) co_return base::fail("MCP server connection is closed", Errc::ConnectionClosed);
    queue_.push_back(rpc::encode_line(message));
    writeWake_->cancel();
    co_return base::Status{};
  }

  asio::awaitable<void> close() override {
    // Set before the first suspension, so no message is delivered and no new send accepted while
    // the process is being stopped. It also makes lost() do nothing, so a deliberate close is not
    // reported as a lost connection.
    closing_ = true;
    co_await ensureStopped();
  }

 private:
  asio::awaitable<void> pauseFor(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(kTuple);
  }

  // Checks without blocking whether the child has ended. ECHILD means there is no such child left
  // to wait for, which counts as ended. Setting pid_ to -1 matters because the system may reuse
  // the number, and a later kill() would then hit a stranger.
  bool reaped() {
    if (pid_ <= 0) return true;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      if (r == pid_)
        log_.info({{"server", params_.serverName}, {"pid", pid_}, {"status", status}}, "MCP server process ended");
      pid_ = -1;
      return true;
    }
    return false;
  }

  // Stops the process once; a second caller waits for the first.
  asio::awaitable<void> ensureStopped() {
    // Both close() and the end of readLoop() come here, in either order. Setting the flag before
    // the first suspension is what keeps a second caller from stopping the process again.
    if (stopStarted_) {
      while (!stopped_) co_await pauseFor(kReapPoll);
      co_return;
    }
    stopStarted_ = true;
    co_await stopProcess();
    stopped_ = true;
  }

  // Closes the server's input and asks it to end; kills it when it has not after the grace
  // period; reaps it in every case.
  asio::awaitable<void> stopProcess() {
    boost::system::error_code ignore;
    // What was sent (a reply to the server's ping, a cancellation) is written out first.
    auto flushUntil = Clock::now() + options_.closeGrace;
    while ((writing_ || !queue_.empty()) && stdin_ && stdin_->is_open() && writerAlive_ && Clock::now() < flushUntil)
      co_await pauseFor(kReapPoll);
    if (stdin_) stdin_->close(ignore);
    // Wakes an idle writer, which then finds closing_ set and the queue empty and ends, giving up
    // its hold on the transport.
    if (writeWake_) writeWake_->cancel();
    if (pid_ > 0 && !reaped()) {
      ::kill(pid_, SIGTERM);
      auto until = Clock::now() + options_.closeGrace;
      while (!reaped() && Clock::now() < until) co_await pauseFor(kReapPoll);
      if (pid_ > 0) {
        log_.warn({{"server", params_.serverName}, {"pid", pid_}}, "MCP server did not stop; killing it");
        ::kill(pid_, SIGKILL);
        until = Clock::now() + kReapAfterKill;
        while (!reaped() && Clock::now() < until) co_await pauseFor(kReapPoll);
      }
    }
    // Closing our ends makes pending reads fail, so the loops finish even if a process started by
    // the server still holds the other end open.
    if (stdout_) stdout_->close(ignore);
    if (stderr_) stderr_->close(ignore);
  }

  // Reports the loss at most once, whichever loop notices it first. The callback is moved out
  // before the call, which also drops whatever it had captured.
  void lost(base::Error reason) {
    if (closing_) return;
    closing_ = true;
    auto cb = std::move(onClosed_);
    if (cb) cb(std::move(reason));
  }

  // A trailing carriage return is removed so that CRLF output works, and blank lines are dropped
  // silently. Valid JSON is not enough: a line holding just 42 parses, but is logged and skipped
  // because a message must be an object or an array.
  void handleLine(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = decoder_.decode(line);
    if (base::utf8::trim(line).empty()) return;
    auto message = base::parse_outside_json<Json>(line);
    if (message.is_discarded() || !(message.is_object() || message.is_array())) {
      log_.warn({{"server", params_.serverName},
                 {"bytes", line.size()},
                 {"line", std::string(base::utf8::truncate(line, 200))}},
                "MCP server wrote a line that is not a protocol message; skipped");
      return;
    }
    if (onMessage_ && !closing_) onMessage_(std::move(message));
  }

  static asio::awaitable<void> readLoop(std::shared_ptr<StdioTransport> self) {
    rpc::LineBuffer buf;
    for (;;) {
      auto room = buf.prepare();
      auto [ec, n] = co_await self->stdout_->async_read_some(asio::buffer(room.data(), room.size()), kTuple);
      // After an error nothing was added to the prepared room, so zero bytes are committed.
      buf.commit(ec ? 0 : n);
      while (auto line = buf.pop_line()) {
        if (self->closing_) break;
        self->handleLine(std::move(*line));
      }
      // Checked after the complete lines have been taken out, so messages ahead of the overlong
      // one are still delivered. The stream cannot be trusted to continue in step, so the
      // connection is given up.
      if (buf.overflowed()) {
        self->lost(base::Error("MCP server sent a line longer than the limit", Errc::InvalidInput));
        break;
      }
      if (ec) {
        if (!self->closing_) {
          // A last message without a line break is still handled when the output ends.
          std::string rest = buf.take_rest();
          if (!rest.empty()) self->handleLine(std::move(rest));
        }
        self->lost(base::Error("MCP server process closed its output", Errc::ConnectionClosed));
        break;
      }
    }
    // The server is gone or going: make sure it ends and is reaped.
    co_await self->ensureStopped();
  }

  static asio::awaitable<void> writeLoop(std::shared_ptr<StdioTransport> self) {
    // Clears the flag however the coroutine ends, so stopProcess() does not sit out its flush
    // period waiting for a writer that is gone.
    struct Alive {
      StdioTransport* t;
      ~Alive() { t->writerAlive_ = false; }
    } alive{self.get()};
    self->writerAlive_ = true;
    for (;;) {
      // The queue is checked again before each wait. A message queued during a write cancels a
      // timer nobody waits on, and this check is what finds it. Closing ends the loop only when
      // the queue is empty, so queued messages still go out.
      if (self->queue_.empty()) {
        if (self->closing_) co_return;
        self->writeWake_->expires_at(Clock::time_point::max());
        co_await self->writeWake_->async_wait(kTuple);
        continue;
      }
      // Everything queued goes out in one write, and this is the only coroutine that writes, so
      // lines cannot interleave. writing_ covers the time when the queue is already empty but its
      // bytes are still on their way.
      std::string batch;
      while (!self->queue_.empty()) {
        batch += self->queue_.front();
        self->queue_.pop_front();
      }
      self->writing_ = true;
      auto [ec, n] = co_await asio::async_write(*self->stdin_, asio::buffer(batch), kTuple);
      self->writing_ = false;
      (void)n;
      if (ec) {
        self->lost(base::Error("MCP server process closed its input", Errc::BrokenPipe));
        co_return;
      }
    }
  }

  static asio::awaitable<void> stderrLoop(std::shared_ptr<StdioTransport> self) {
    rpc::LineBuffer buf(1 << 20);
    for (;;) {
      auto room = buf.prepare();
      auto [ec, n] = co_await self->stderr_->async_read_some(asio::buffer(room.data(), room.size()), kTuple);
      buf.commit(ec ? 0 : n);
      while (auto line = buf.pop_line()) self->logStderr(std::move(*line));
      // An overlong line is logged as far as it was read and the loop goes on, unlike in
      // readLoop(), since log text carries no protocol.
      if (buf.overflowed()) self->logStderr(buf.take_rest());
      if (ec) {
        if (auto rest = buf.take_rest(); !rest.empty()) self->logStderr(std::move(rest));
        co_return;
      }
    }
  }

  void logStderr(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Sanitized after decoding because decode() passes UTF-8 through unchecked.
    line = base::utf8::sanitize(decoder_.decode(line));
    if (line.empty()) return;
    log_.info({{"server", params_.serverName}, {"stderr", std::move(line)}}, "MCP server stderr");
  }

  StdioServerParams params_;
  StdioOptions options_;
  Logger log_;
  Decoder decoder_;
  pid_t pid_ = -1;
  OnMessage onMessage_;
  OnClosed onClosed_;
  std::optional<asio::posix::stream_descriptor> stdin_, stdout_, stderr_;
  std::optional<asio::steady_timer> writeWake_;
  std::deque<std::string> queue_;
  bool closing_ = false;  // no more callbacks, no more sends
  bool stopStarted_ = false;
  bool stopped_ = false;  // the process is reaped (or given up on)
  bool writing_ = false;
  bool writerAlive_ = false;
};

}  // namespace

std::vector<std::string> childEnvironment(const std::vector<std::string>& parent,
                                          const std::optional<std::vector<std::pair<std::string, std::string>>>& env) {
  std::vector<std::string> out;
  for (const auto& name : kInheritedEnvVars) {
    auto value = lookup(parent, name);
    // rfind with position 0 tests only the start of the value, so "()" further inside does no
    // harm.
    if (!value || value->rfind("()", 0) == 0) continue;
    put(out, name + "=" + *value);
  }
  if (env) {
    if (auto path = lookup(parent, "PATH"); path && path->rfind("()", 0) != 0) put(out, "PATH=" + *path);
    for (const auto& [k, v] : *env) {
      // A name with "=" or NUL cannot be an environment variable; the server gets none of it.
      if (k.empty() || k.find('=') != std::string::npos || k.find('\0') != std::string::npos ||
          v.find('\0') != std::string::npos)
        continue;
      // Runs last, so the entry wins: with PATH=/usr/bin in the parent and PATH=/opt/bin in the
      // entry, the result holds a single PATH=/opt/bin.
      put(out, k + "=" + v);
    }
  }
  return out;
}

std::optional<std::string> resolveCommand(const std::string& command, const std::vector<std::string>& environment,
                                          const std::optional<std::string>& cwd) {
  if (command.empty()) return std::nullopt;
  namespace fs = std::filesystem;
  // Places a relative path under the server's working folder, if one is given; an absolute path
  // stays as it is.
  auto inCwd = [&](const fs::path& p) { return p.is_relative() && cwd ? fs::path(*cwd) / p : p; };
  if (command.find('/') != std::string::npos) {
    // The spawn changes into the working folder first, so a relative command is found there.
    if (!isExecutableFile(inCwd(command).string())) return std::nullopt;
    // Returned unchanged, not joined with cwd: the child has already changed folder when it runs
    // the program, so joining would apply a relative cwd twice.
    return command;
  }
  // The fallback applies only when PATH is not set at all.
  std::string path = lookup(environment, "PATH").value_or("/usr/bin:/bin");
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty element means the current folder. "/a::/b" gives "/a", then "" read as ".", then
    // "/b".
    if (dir.empty()) dir = ".";
    fs::path candidate = inCwd(fs::path(dir) / command);
    if (isExecutableFile(candidate.string()))
      return candidate.is_absolute() ? candidate.string() : fs::absolute(candidate).string();
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

McpTransportPtr makeStdioTransport(StdioServerParams params, StdioOptions options) {
  // The object must be owned by a shared pointer, because start() calls shared_from_this().
  return std::make_shared<StdioTransport>(std::move(params), std::move(options));
}

}  // namespace deep_agent::mcp
