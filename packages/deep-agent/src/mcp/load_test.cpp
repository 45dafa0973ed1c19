/*
 * Runs the loader end to end against fake stdio servers started from scripts in a temporary
 * directory. Each test writes a config file, loads it through the `load` helper and checks the
 * tools, the connected servers, the path and whether there is a client. The fake's record file
 * tells which processes ran, so a test can also check that they are gone afterwards.
 */
#include "deep_agent/mcp/load.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "support/http_async.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace deep_agent;
using namespace std::chrono_literals;
using nlohmann::json;
using support::TempDir;

// Writes the script to `<name>.json` and passes the fake that path and `<name>.record`, the file
// `pidsOf` reads back.
json stdioEntry(const TempDir& dir, const std::string& name, json script) {
  std::ofstream(dir.file(name + ".json")) << script.dump();
  return {{"command", TAVIK_FAKE_MCP_STDIO}, {"args", {dir.file(name + ".json"), dir.file(name + ".record")}}};
}

// A server that never started left no record, which reads as an empty list. Lines that are not
// JSON parse to a discarded value instead of throwing, and are skipped.
std::vector<pid_t> pidsOf(const TempDir& dir, const std::string& name) {
  std::vector<pid_t> out;
  std::ifstream in(dir.file(name + ".record"));
  for (std::string line; std::getline(in, line);) {
    auto j = json::parse(line, nullptr, false);
    if (j.contains("pid")) out.push_back(j["pid"].get<pid_t>());
  }
  return out;
}

// Loads, and closes the client (when there is one) on the same event loop: its connections
// belong to that loop.
McpLoadResult load(const std::string& path) {
  McpLoadOptions o;
  o.configPath = path;
  o.client.initializeTimeout = 5s;
  auto task = [](McpLoadOptions options) -> boost::asio::awaitable<McpLoadResult> {
    auto result = co_await loadMcpToolsFromConfig(std::move(options));
    // The closed client stays in the result, so a test can still tell whether one was handed out.
    if (result.client) co_await result.client->close();
    co_return result;
  };
  auto out = support::run_for(task(std::move(o)), 20s);
  EXPECT_TRUE(out);
  return out ? std::move(*out) : McpLoadResult{};
}

json tool(const std::string& name, json schema = {{"type", "object"}}) {
  return {{"name", name}, {"inputSchema", std::move(schema)}};
}

TEST(McpLoad, ToolsOfTheConnectedServersInFileOrder) {
  TempDir dir;
  // Plain `json` sorts its keys and would put "first" ahead of "second", which would hide a loader
  // that loses the file's order.
  nlohmann::ordered_json servers;  // the file lists "second" before "first"
  servers["second"] = stdioEntry(dir, "second", {{"tools", {tool("b1"), tool("b2")}}});
  servers["unreachable"] = {{"url", "http://127.0.0.1:1/mcp"}};
  servers["first"] = stdioEntry(dir, "first", {{"tools", {tool("a1")}}});
  nlohmann::ordered_json file;
  file["mcpServers"] = servers;
  std::string text = file.dump();
  std::ofstream(dir.file("mcp-servers.json")) << text;
  auto result = load(dir.file("mcp-servers.json"));
  EXPECT_EQ(result.configPath, dir.file("mcp-servers.json"));
  EXPECT_EQ(result.connectedServers, (std::vector<std::string>{"second", "first"}));
  std::vector<std::string> names;
  for (const auto& t : result.tools) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"b1", "b2", "a1"}));
  EXPECT_TRUE(result.client);
}

TEST(McpLoad, AnyFaultOfTheFileOrASchemaGivesNoToolsAtAll) {
  TempDir dir;
  json good = stdioEntry(dir, "good", {{"tools", {tool("fine")}}});
  json badSchema = stdioEntry(dir, "bad", {{"tools", {tool("scalar", {{"type", "number"}})}}});
  struct Case {
    const char* name;
    std::string text;
    // False for faults found while reading the config, before any connection; true when the fault
    // shows only in the tools a running server lists.
    bool startsServers;
  };
  // The case that starts servers has to stay last: `good.record` remains in the shared directory,
  // and a later case would find its pids.
  const Case cases[] = {
      {"not JSON", "{\"good\": ", false},
      {"an entry without args", json{{"good", good}, {"broken", {{"command", "x"}}}}.dump(), false},
      {"a list under mcpServers", json{{"mcpServers", json::array({good})}}.dump(), false},
      {"a schema that cannot be used", json{{"good", good}, {"bad", badSchema}}.dump(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir.file("mcp-servers.json"), std::ios::trunc) << c.text;
    auto result = load(dir.file("mcp-servers.json"));
    EXPECT_TRUE(result.tools.empty());
    EXPECT_TRUE(result.connectedServers.empty());
    EXPECT_FALSE(result.client);
    EXPECT_EQ(result.configPath, dir.file("mcp-servers.json"));
    auto pids = pidsOf(dir, "good");
    EXPECT_EQ(pids.empty(), !c.startsServers);
    // Signal 0 delivers nothing and only asks whether the process exists; ESRCH means it is gone.
    for (pid_t p : pids) EXPECT_TRUE(::kill(p, 0) != 0 && errno == ESRCH) << "the servers were stopped";
  }
}

TEST(McpLoad, AMissingFileGivesTheEmptyResultWithItsPath) {
  TempDir dir;
  auto result = load(dir.file("none.json"));
  EXPECT_TRUE(result.tools.empty());
  EXPECT_FALSE(result.client);
  EXPECT_EQ(result.configPath, dir.file("none.json"));
}

}  // namespace
