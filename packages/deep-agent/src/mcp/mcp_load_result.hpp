#pragma once
// What loading the MCP servers yields: their tools, which join the main agent's own tools when
// the graph is built, the servers that connected, the file that was read, and the client that
// holds the connections until the service closes.

#include <memory>
#include <string>
#include <vector>

#include "deep_agent/tools/tool.hpp"

namespace deep_agent {

namespace mcp {
class McpClient;
}

struct McpLoadResult {
  ToolList tools;
  std::vector<std::string> connectedServers;  // in the file's order
  std::string configPath;
  std::shared_ptr<mcp::McpClient> client;  // none when nothing was loaded
};

}  // namespace deep_agent
