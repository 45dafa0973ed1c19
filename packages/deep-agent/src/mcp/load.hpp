#pragma once
// Loading the MCP tools at start-up: read `mcp-servers.json`, connect to its servers and turn
// their tools into agent tools. Never fails: a missing or bad file, an invalid entry or a schema
// that cannot be used gives no MCP tools at all; an unreachable server only gives fewer.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "deep_agent/llm/providers.hpp"
#include "deep_agent/mcp/client.hpp"
#include "deep_agent/mcp/mcp_load_result.hpp"
#include "deep_agent/tools/tool.hpp"

namespace deep_agent {

struct McpLoadOptions {
  llm::EnvLookup env;                     // default: the process environment
  std::optional<std::string> configPath;  // default: resolveMcpConfigPath(env)
  mcp::McpClientOptions client;
};

boost::asio::awaitable<McpLoadResult> loadMcpToolsFromConfig(McpLoadOptions options = {});

}  // namespace deep_agent
