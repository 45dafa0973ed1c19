#pragma once
// A local MCP server: a child process spoken to over its standard input and output, one JSON
// message per line. Its environment holds only a short list of the core's variables (never the
// core's API keys) and the entry's own; its standard error goes where the entry says.
//
// A line on standard output that is not a JSON message (a stray print) is logged and skipped.
// The first start sets SIGPIPE to be ignored in this process (when it was at its default), so a
// server that exits makes our next write fail instead of ending the core.
// close() closes the server's input, terminates it, kills it after a grace period and reaps it,
// so no zombie is left; so does the end of its output.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "deep_agent/mcp/transport.hpp"

namespace deep_agent::mcp {

// What becomes of the server's standard error. "overlapped" is Windows' name for a pipe.
enum class StderrMode { Inherit, Pipe, Ignore };

struct StdioServerParams {
  std::string serverName;  // for the log
  std::string command;
  std::vector<std::string> args;
  std::optional<std::vector<std::pair<std::string, std::string>>> env;  // the entry's "env", in file order
  std::optional<std::string> cwd;
  std::optional<std::string> encoding;  // of the server's output; UTF-8 when absent
  StderrMode stderrMode = StderrMode::Inherit;
};

struct StdioOptions {
  // Between the terminate signal and the kill.
  std::chrono::milliseconds closeGrace{2000};
  // The core's environment as NAME=value entries; the process's own when absent.
  std::optional<std::vector<std::string>> parentEnv;
};

// The variables of the core handed on to every local server.
extern const std::vector<std::string> kInheritedEnvVars;  // HOME, LOGNAME, PATH, SHELL, TERM, USER

// The server's environment as NAME=value entries: the inherited variables found in `parent`
// (a value that begins with "()", a shell function, is left out), then, when the entry has an
// "env", the core's PATH again and the entry's variables; a later entry of a name replaces the
// earlier one.
std::vector<std::string> childEnvironment(const std::vector<std::string>& parent,
                                          const std::optional<std::vector<std::pair<std::string, std::string>>>& env);

// The program to run: a command with a "/" as it is, else the first executable of that name on
// the PATH of `environment`. None when there is no such program.
std::optional<std::string> resolveCommand(const std::string& command, const std::vector<std::string>& environment,
                                          const std::optional<std::string>& cwd);

McpTransportPtr makeStdioTransport(StdioServerParams params, StdioOptions options = {});

}  // namespace deep_agent::mcp
