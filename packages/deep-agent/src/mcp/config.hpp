#pragma once
// The MCP server list `mcp-servers.json`: where it is, how it is read (either root form), and
// the check of every connection entry against the two forms a server can take, a local one
// started as a child process and a remote one reached over HTTP.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "deep_agent/llm/providers.hpp"
#include "deep_agent/mcp/http_transport.hpp"
#include "deep_agent/mcp/protocol.hpp"
#include "deep_agent/mcp/stdio_transport.hpp"

namespace deep_agent::mcp {

// The server map: names and raw connection entries, in the file's order.
using McpServerMap = std::vector<std::pair<std::string, Json>>;

// The built-in servers, none; the file's entries are laid over them.
extern const McpServerMap DEFAULT_MCP_SERVERS;

// Start the process again when it exits / connect again when the connection is lost.
struct RetryPolicy {
  bool enabled = false;
  std::optional<int64_t> maxAttempts;
  std::optional<int64_t> delayMs;
};

// Which parts of a tool result go to the model ("content") and which are kept aside
// ("artifact"); by default resources are kept aside.
struct OutputHandling {
  enum class Target { Content, Artifact };
  std::map<std::string, Target> byKind = {{"audio", Target::Content},
                                          {"image", Target::Content},
                                          {"resource", Target::Artifact},
                                          {"resource_link", Target::Content},
                                          {"text", Target::Content}};
  bool toModel(const std::string& kind) const;
};

struct StdioConnection {
  StdioServerParams params;
  RetryPolicy restart;
};

struct HttpConnection {
  HttpServerParams params;
  bool sseOnly = false;  // "transport"/"type" "sse": the event-stream transport only
  bool automaticSSEFallback = true;
  RetryPolicy reconnect;
};

struct McpServerEntry {
  std::string name;
  std::variant<StdioConnection, HttpConnection> connection;
  std::optional<int64_t> defaultToolTimeout;  // ms per tool call
  OutputHandling outputHandling;
};

// MCP_CONFIG_PATH trimmed, taken against the working folder when relative; unset or blank:
// ~/.tavik/mcp-servers.json.
std::string resolveMcpConfigPath(const llm::EnvLookup& env);

// The server map of the file: the object under "mcpServers" when that is an object, else the
// root object itself; any other root gives the empty map, and so does a missing file. Fails when
// the file exists but cannot be read or is not JSON.
base::Result<McpServerMap> readMcpConfig(const std::string& path);

// Every entry checked and read, in map order; the first entry that fits neither form fails the
// whole map (InvalidInput), naming the server and what is wrong.
base::Result<std::vector<McpServerEntry>> parseMcpServers(const McpServerMap& servers);

}  // namespace deep_agent::mcp
