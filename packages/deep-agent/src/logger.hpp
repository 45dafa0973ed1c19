#pragma once
// The core service's log: one JSON object per line in ~/.tavik/logs/deep-agent.log, keys in the
// order level, time, pid, hostname, the child binding ("module" or "threadId"), the caller's
// fields, msg. Records are formatted on the caller's thread and written by a writer thread, so a
// slow disk never stalls the event loop; flushLogger() waits until every pending record is out.
// Before initLogger() runs, every logger writes nothing.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace deep_agent {

enum class LogLevel { Trace = 10, Debug = 20, Info = 30, Warn = 40, Error = 50, Fatal = 60, Silent = 100 };

// "trace" ... "fatal", "silent"; anything else is none.
std::optional<LogLevel> parseLogLevel(std::string_view name);
const char* logLevelName(LogLevel level);

struct LoggerOptions {
  std::string filePath;  // created or emptied
  LogLevel level = LogLevel::Debug;
  bool console = false;     // copy every record to standard output
  bool production = false;  // console copy as the JSON line; else rendered for reading
};

class LogSink;

class Logger {
 public:
  Logger() = default;  // writes nothing

  // Opens the file and starts the writer thread. Fails when the file cannot be opened.
  static base::Result<Logger> open(LoggerOptions options);

  // A logger whose records also carry key: value right after "hostname".
  Logger child(std::string key, std::string value) const;

  void log(LogLevel level, nlohmann::ordered_json fields, std::optional<std::string> msg) const;
  bool enabled(LogLevel level) const;

  void trace(std::string msg) const { log(LogLevel::Trace, {}, std::move(msg)); }
  void debug(std::string msg) const { log(LogLevel::Debug, {}, std::move(msg)); }
  void info(std::string msg) const { log(LogLevel::Info, {}, std::move(msg)); }
  void warn(std::string msg) const { log(LogLevel::Warn, {}, std::move(msg)); }
  void error(std::string msg) const { log(LogLevel::Error, {}, std::move(msg)); }
  void fatal(std::string msg) const { log(LogLevel::Fatal, {}, std::move(msg)); }
  void trace(nlohmann::ordered_json f, std::string msg) const { log(LogLevel::Trace, std::move(f), std::move(msg)); }
  void debug(nlohmann::ordered_json f, std::string msg) const { log(LogLevel::Debug, std::move(f), std::move(msg)); }
  void info(nlohmann::ordered_json f, std::string msg) const { log(LogLevel::Info, std::move(f), std::move(msg)); }
  void warn(nlohmann::ordered_json f, std::string msg) const { log(LogLevel::Warn, std::move(f), std::move(msg)); }
  void error(nlohmann::ordered_json f, std::string msg) const { log(LogLevel::Error, std::move(f), std::move(msg)); }
  void fatal(nlohmann::ordered_json f, std::string msg) const { log(LogLevel::Fatal, std::move(f), std::move(msg)); }

  // Waits until every record logged so far is written.
  void flush() const;

 private:
  std::shared_ptr<LogSink> sink_;
  std::vector<std::pair<std::string, std::string>> bindings_;
};

// The process-wide logger. initLogger replaces it (start-up calls it once).
base::Status initLogger(LoggerOptions options);
const Logger& logger();
Logger createLogger(std::string moduleName);
Logger createThreadLogger(std::string threadId);
void flushLogger();

}  // namespace deep_agent
