/*
 * Formats log records on the calling thread and hands them to one writer thread that owns the open
 * file. A Logger holds a shared LogSink plus its own bindings, so copies and children feed the
 * same queue; without a sink it drops what it is given. log() filters by level, builds the JSON
 * line and perhaps a console line, and pushes both; run() takes queued pairs in batches and writes
 * them in order. Two counters under the sink's mutex let flush() wait for what was queued before
 * it. The sink drains its queue and ends when the last Logger holding it goes.
 */
#include "deep_agent/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "rpc/line_buffer.hpp"

namespace deep_agent {

// The whole name is compared, case included, so "WARN" or an empty name gives nullopt.
std::optional<LogLevel> parseLogLevel(std::string_view name) {
  if (name == "trace") return LogLevel::Trace;
  if (name == "debug") return LogLevel::Debug;
  if (name == "info") return LogLevel::Info;
  if (name == "warn") return LogLevel::Warn;
  if (name == "error") return LogLevel::Error;
  if (name == "fatal") return LogLevel::Fatal;
  if (name == "silent") return LogLevel::Silent;
  return std::nullopt;
}

const char* logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
      return "trace";
    case LogLevel::Debug:
      return "debug";
    case LogLevel::Info:
      return "info";
    case LogLevel::Warn:
      return "warn";
    case LogLevel::Error:
      return "error";
    case LogLevel::Fatal:
      return "fatal";
    case LogLevel::Silent:
      return "silent";
  }
  return "silent";
}

// Owns the file and the writer thread. Lines are queued whole, so records never interleave.
class LogSink {
 public:
  LogSink(LoggerOptions o, std::FILE* file) : opts_(std::move(o)), file_(file) {
    pid_ = static_cast<int64_t>(::getpid());
    // The buffer is zeroed and its last byte is kept back from gethostname, so the name ends in a
    // null even when cut short. On failure hostname_ stays empty.
    char host[256] = {0};
    if (::gethostname(host, sizeof host - 1) == 0) hostname_ = host;
    // Started last, when the members that run() uses are already set up.
    writer_ = std::thread([this] { run(); });
  }
  ~LogSink() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    // run() returns only on an empty queue, so the join waits until pending lines are written; the
    // file may be closed only after that.
    writer_.join();
    std::fclose(file_);
  }

  const LoggerOptions& options() const { return opts_; }
  int64_t pid() const { return pid_; }
  const std::string& hostname() const { return hostname_; }

  // An empty consoleLine means no console copy. queued_ must grow under the same lock as the
  // queue, or flush() could miss a line.
  void push(std::string fileLine, std::string consoleLine) {
    {
      std::lock_guard lock(mu_);
      queue_.emplace_back(std::move(fileLine), std::move(consoleLine));
      ++queued_;
    }
    cv_.notify_all();
  }

  // The count at entry is the goal, so later lines do not prolong the wait: with queued_ at 5 and
  // written_ at 3 it returns once written_ reaches 5, even if queued_ is 8 by then.
  void flush() {
    std::unique_lock lock(mu_);
    auto target = queued_;
    done_cv_.wait(lock, [&] { return written_ >= target; });
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty() && stop_) return;
      // The batch is written without the lock, so push() does not wait for the disk. clear() puts
      // the moved-from deque into a known empty state.
      auto batch = std::move(queue_);
      queue_.clear();
      lock.unlock();
      for (auto& [fileLine, consoleLine] : batch) {
        std::fwrite(fileLine.data(), 1, fileLine.size(), file_);
        if (!consoleLine.empty()) std::fwrite(consoleLine.data(), 1, consoleLine.size(), stdout);
      }
      std::fflush(file_);
      if (opts_.console) std::fflush(stdout);
      lock.lock();
      // Counted only after the fflush, so when flush() returns the lines have left the stdio
      // buffer.
      written_ += batch.size();
      done_cv_.notify_all();
    }
  }

  LoggerOptions opts_;
  std::FILE* file_;
  int64_t pid_ = 0;
  std::string hostname_;
  std::mutex mu_;
  std::condition_variable cv_, done_cv_;
  std::deque<std::pair<std::string, std::string>> queue_;
  uint64_t queued_ = 0, written_ = 0;
  bool stop_ = false;
  std::thread writer_;
};

namespace {

// UTC with milliseconds: 1234 ms after the epoch splits into 1 s and 234 ms and gives
// 1970-01-01T00:00:01.234Z.
std::string isoTime(std::chrono::system_clock::time_point now) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
}

std::string localClock(std::chrono::system_clock::time_point now) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:02}:{:02}:{:02}.{:03}", tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
}

const char* levelColour(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
      return "\x1b[90m";
    case LogLevel::Debug:
      return "\x1b[36m";
    case LogLevel::Info:
      return "\x1b[32m";
    case LogLevel::Warn:
      return "\x1b[33m";
    case LogLevel::Error:
      return "\x1b[31m";
    default:
      return "\x1b[35m";
  }
}

std::mutex g_mu;
Logger g_logger;

}  // namespace

base::Result<Logger> Logger::open(LoggerOptions options) {
  // The log holds what MCP servers write to their stderr and the texts of failed calls: it is the
  // owner's alone, as core.log and the settings are, whatever the umask or an older file's mode.
  int fd = ::open(options.filePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) (void)::fchmod(fd, 0600);
  std::FILE* f = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
  if (!f) {
    // fdopen did not take over the descriptor, so it must be closed here.
    if (fd >= 0) ::close(fd);
    return base::fail(fmt::format("cannot open log file {}", options.filePath), base::Errc::Io);
  }
  Logger l;
  l.sink_ = std::make_shared<LogSink>(std::move(options), f);
  return l;
}

Logger Logger::child(std::string key, std::string value) const {
  Logger l = *this;
  l.bindings_.emplace_back(std::move(key), std::move(value));
  return l;
}

// Silent is refused as a record's level; as the threshold its value 100 lies above Fatal's 60, so
// nothing passes.
bool Logger::enabled(LogLevel level) const {
  return sink_ && level != LogLevel::Silent && level >= sink_->options().level;
}

void Logger::log(LogLevel level, nlohmann::ordered_json fields, std::optional<std::string> msg) const {
  if (!enabled(level)) return;
  auto now = std::chrono::system_clock::now();
  nlohmann::ordered_json rec;
  rec["level"] = logLevelName(level);
  rec["time"] = isoTime(now);
  rec["pid"] = sink_->pid();
  rec["hostname"] = sink_->hostname();
  nlohmann::ordered_json own = nlohmann::ordered_json::object();
  for (const auto& [k, v] : bindings_) {
    rec[k] = v;
    own[k] = v;
  }
  if (fields.is_object()) {
    // Assigning to an existing key replaces its value in place, so a field called "level" would
    // change that first entry instead of adding a second one.
    for (auto& [k, v] : fields.items()) rec[k] = v;
  }
  // An empty message is still written as "msg":""; only nullopt leaves the key out.
  if (msg) rec["msg"] = *msg;
  std::string line = rpc::encode_json(rec) + "\n";

  std::string console;
  const auto& opts = sink_->options();
  if (opts.console) {
    if (opts.production) {
      console = line;
    } else {
      std::string binding;
      // Only the values of the bindings are shown: module "rpc" becomes " (rpc)" after the level.
      for (const auto& [k, v] : bindings_) binding += fmt::format(" ({})", v);
      console = fmt::format("[{}] {}{}\x1b[0m{}: {}", localClock(now), levelColour(level), logLevelName(level), binding,
                            msg.value_or(""));
      if (fields.is_object() && !fields.empty()) console += " " + rpc::encode_json(fields);
      console += "\n";
    }
  }
  sink_->push(std::move(line), std::move(console));
}

void Logger::flush() const {
  if (sink_) sink_->flush();
}

// If the file cannot be opened, the current logger stays in place. Loggers made earlier keep the
// sink they were copied with, so one created before the first successful call stays silent.
base::Status initLogger(LoggerOptions options) {
  auto l = Logger::open(std::move(options));
  if (!l) return base::fail(std::move(l).error());
  std::lock_guard lock(g_mu);
  g_logger = std::move(*l);
  return {};
}

const Logger& logger() { return g_logger; }
Logger createLogger(std::string moduleName) { return g_logger.child("module", std::move(moduleName)); }
Logger createThreadLogger(std::string threadId) { return g_logger.child("threadId", std::move(threadId)); }
void flushLogger() { g_logger.flush(); }

}  // namespace deep_agent
