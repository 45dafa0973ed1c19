/*
 * Goes from the config file to a connected client and its tools in one pass: read the file, parse
 * its entries, connect, then collect the tools. Each failing step logs a warning and returns the
 * same `empty` result, which carries only the path, so a caller never gets part of a load.
 */
#include "deep_agent/mcp/load.hpp"

#include "deep_agent/logger.hpp"
#include "deep_agent/mcp/config.hpp"

namespace deep_agent {

namespace asio = boost::asio;

asio::awaitable<McpLoadResult> loadMcpToolsFromConfig(McpLoadOptions options) {
  if (!options.env) options.env = llm::processEnv();
  McpLoadResult empty;
  empty.configPath = options.configPath.value_or(mcp::resolveMcpConfigPath(options.env));
  Logger log = createLogger("mcp");

  auto map = mcp::readMcpConfig(empty.configPath);
  if (!map.ok()) {
    log.warn({{"path", empty.configPath}, {"error", map.error().message()}}, "MCP config not loaded");
    co_return empty;
  }
  if (map->empty()) co_return empty;
  auto entries = mcp::parseMcpServers(*map);
  if (!entries.ok()) {
    log.warn({{"path", empty.configPath}, {"error", entries.error().message()}}, "MCP config not loaded");
    co_return empty;
  }

  auto client = std::make_shared<mcp::McpClient>(std::move(entries).value(), options.client);
  co_await client->connect();
  auto tools = client->tools();
  if (!tools.ok()) {
    log.warn({{"path", empty.configPath}, {"error", tools.error().report()}}, "MCP tools not loaded");
    // The result returned here carries no client, so nobody else could close the connections.
    co_await client->close();
    co_return empty;
  }
  McpLoadResult out;
  out.tools = std::move(tools).value();
  out.connectedServers = client->connectedServers();
  out.configPath = empty.configPath;
  out.client = std::move(client);
  co_return out;
}

}  // namespace deep_agent
