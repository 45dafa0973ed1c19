#pragma once
// The MCP client of the agent: one connection per configured server, made one after another in
// the map's order; a server that cannot be started, reached or initialised, or that does not
// list its tools in time, is logged and left out. Each server's tools become agent tools under
// their own names, calling the server over its connection.
//
// Runs on the core's event loop; every member is used from there.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "deep_agent/mcp/config.hpp"
#include "deep_agent/tools/tool.hpp"

namespace deep_agent::mcp {

struct McpClientOptions {
  // Our own limits: a server that hangs is skipped after them and delays the next one no longer.
  std::chrono::milliseconds initializeTimeout{30000};  // start and handshake
  std::chrono::milliseconds listTimeout{30000};        // each tools/list page
  StdioOptions stdio;
};

// A tool as a server listed it.
struct McpListedTool {
  std::string server;
  Json definition;
};

class McpServerConnection;

class McpClient {
 public:
  McpClient(std::vector<McpServerEntry> servers, McpClientOptions options = {});
  ~McpClient();
  McpClient(const McpClient&) = delete;
  McpClient& operator=(const McpClient&) = delete;

  // Connects to every server, one at a time, and lists its tools. Never fails.
  boost::asio::awaitable<void> connect();

  // The servers that connected and listed their tools, in map order (also after close()).
  std::vector<std::string> connectedServers() const;
  // Their tools, in server order and each server's own order.
  const std::vector<McpListedTool>& listedTools() const { return listed_; }

  // The agent tools: nameless tools are skipped; a name outside [a-zA-Z0-9_-]{1,64} or one
  // already taken (by this or another server) is skipped with a warning naming server and tool,
  // since the providers refuse a request that carries it. Fails when a schema cannot be made into
  // an agent tool's parameters.
  base::Result<ToolList> tools() const;

  // Closes every connection and stops the local servers. Idempotent.
  boost::asio::awaitable<void> close();

 private:
  std::vector<McpServerEntry> servers_;
  McpClientOptions options_;
  std::vector<std::shared_ptr<McpServerConnection>> connections_;  // the connected ones
  std::vector<std::string> connectedNames_;
  std::vector<McpListedTool> listed_;
  bool closed_ = false;
};

// True for a name the LLM providers accept for a tool: ^[a-zA-Z0-9_-]{1,64}$.
bool isValidToolName(const std::string& name);

// What the model reads of a tools/call result, or the failure it gets instead: an error result
// gives "MCP tool '<tool>' on server '<server>' returned an error: " and its text parts joined by
// line feeds; exactly one part for the model, a text, gives that text; otherwise the JSON list
// of the parts that go to the model.
base::Result<std::string> mapToolResult(const Json& result, const std::string& tool, const std::string& server,
                                        const OutputHandling& handling);

}  // namespace deep_agent::mcp
