// MCP tool servers through the real core: a local server it starts (the built fake), a
// streamable-HTTP one and a legacy event-stream one in this process. What the status reports,
// what the model is offered and reads back, and what the servers received.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "e2e/agent_core_process.hpp"
#include "support/llm_fake_server.hpp"
#include "support/mcp_http_fake_server.hpp"
#include "support/mcp_stdio_fake.hpp"
#include "support/wait.hpp"

namespace agent_e2e {
namespace {

using nlohmann::json;
using support::FakeMcpHttpServer;
constexpr const char* kKey = "sk-ant-e2e-secret-4711";

json tool(const std::string& name) {
  return {{"name", name},
          {"description", "does " + name},
          {"inputSchema", {{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}}}};
}

using support::eventually;

json status(const CoreProcess& core) {
  auto reply = core.call("agent.status", json::object());
  return reply && reply->contains("result") ? (*reply)["result"] : json::object();
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// tool_use_id -> the text of its tool_result, from an Anthropic request body.
std::map<std::string, std::string> toolResults(const json& body) {
  std::map<std::string, std::string> out;
  for (const auto& m : body.value("messages", json::array())) {
    if (!m.contains("content") || !m["content"].is_array()) continue;
    for (const auto& block : m["content"]) {
      if (block.value("type", "") != "tool_result") continue;
      std::string text;
      if (block["content"].is_string()) {
        text = block["content"].get<std::string>();
      } else {
        for (const auto& part : block["content"]) text += part.value("text", "");
      }
      out[block.value("tool_use_id", "")] = text;
    }
  }
  return out;
}

std::vector<std::string> methods(const std::vector<json>& received) {
  std::vector<std::string> out;
  for (const auto& m : received)
    if (m.contains("method")) out.push_back(m["method"].get<std::string>());
  return out;
}

TEST(McpServers, ToolsOfAllThreeTransportsReachTheModelAndItsCallsTheServers) {
  support::FakeLlmServer llm;
  support::McpStdioFake local(json{
      {"tools", {tool("local_echo"), tool("local_fail")}},
      {"pageSize", 1},
      {"stderr", {"fake-mcp: warming up"}},
      {"results",
       {{"local_fail",
         {{"isError", true},
          {"content", {{{"type", "text"}, {"text", "bad input"}}, {{"type", "text"}, {"text", "try again"}}}}}}}}});
  FakeMcpHttpServer remote({FakeMcpHttpServer::Mode::Streamable, json{{"tools", {tool("remote_quote")}}}, true});
  FakeMcpHttpServer legacy({FakeMcpHttpServer::Mode::LegacySse, json{{"tools", {tool("legacy_news")}}}});

  CoreProcess core(llm.url(), {{"ANTHROPIC_API_KEY", kKey},
                               {"OPENAI_API_KEY", "sk-openai-e2e-secret"},
                               {"BINANCE_API_SECRET", "binance-e2e-secret"},
                               {"TERM", "xterm"},
                               {"USER", "trader"},
                               {"SHELL", "() { :; }"},
                               {"MCP_CONFIG_PATH", "   "}});  // blank: the default path
  nlohmann::ordered_json servers;
  servers["local-mcp"] = local.entry();
  servers["remote"] = {{"url", remote.url()}};
  servers["legacy"] = {{"url", legacy.url()}, {"transport", "sse"}};
  writeFile(core.home() / ".tavik" / "mcp-servers.json", nlohmann::ordered_json{{"mcpServers", servers}}.dump());
  core.seedSession("t1");
  ASSERT_TRUE(core.start()) << core.logs();

  ASSERT_TRUE(eventually([&] { return status(core).value("mcp_enabled", false); })) << core.logs();
  json st = status(core);
  EXPECT_EQ(st["mcp_servers"], json::array({"local-mcp", "remote", "legacy"}));

  // The local server saw only the inherited variables of the fixed list, none of the keys.
  std::vector<std::string> env = local.environment();
  EXPECT_EQ(std::set<std::string>(env.begin(), env.end()),
            (std::set<std::string>{"HOME=" + core.home().string(), "PATH=/usr/bin:/bin", "TERM=xterm", "USER=trader"}));
  // Its standard error went to the core's own.
  EXPECT_NE(core.logs().find("fake-mcp: warming up"), std::string::npos);
  // The paged list was followed to its end.
  EXPECT_EQ(methods(local.received()),
            (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list", "tools/list"}));

  llm.enqueue(support::LlmTurnScript::calls({{"c1", "local_echo", R"({"q":"a"})"},
                                             {"c2", "remote_quote", R"({"q":"b"})"},
                                             {"c3", "legacy_news", R"({"q":"c"})"},
                                             {"c4", "local_fail", R"({"q":"d"})"}}));
  llm.enqueue(support::LlmTurnScript::says({"all done"}));
  auto client = core.connect();
  ASSERT_TRUE(client.send(chatRequest("use the servers", "t1")));
  auto lines = readTurn(client, std::chrono::seconds(20));
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find(R"("done":true)"), std::string::npos) << lines.back();

  auto requests = llm.chatRequests();
  ASSERT_EQ(requests.size(), 2u);
  std::set<std::string> offered;
  json first = requests[0].json();
  for (const auto& t : first["tools"]) offered.insert(t.value("name", ""));
  for (const char* name : {"local_echo", "local_fail", "remote_quote", "legacy_news", "task", "read_file"})
    EXPECT_TRUE(offered.count(name)) << name;

  auto results = toolResults(requests[1].json());
  EXPECT_EQ(results["c1"], R"(local_echo called with {"q":"a"})");
  EXPECT_EQ(results["c2"], R"(remote_quote called with {"q":"b"})");
  EXPECT_EQ(results["c3"], R"(legacy_news called with {"q":"c"})");
  EXPECT_NE(results["c4"].find("MCP tool 'local_fail' on server 'local-mcp' returned an error: bad input\ntry again"),
            std::string::npos)
      << results["c4"];

  // Each server got its own call, with the model's arguments.
  auto calledWith = [](const std::vector<json>& received, const std::string& name) {
    for (const auto& m : received)
      if (m.value("method", "") == "tools/call" && m["params"].value("name", "") == name)
        return m["params"]["arguments"];
    return json();
  };
  EXPECT_EQ(calledWith(local.received(), "local_echo"), json({{"q", "a"}}));
  EXPECT_EQ(calledWith(remote.received(), "remote_quote"), json({{"q", "b"}}));
  EXPECT_EQ(calledWith(legacy.received(), "legacy_news"), json({{"q", "c"}}));
  for (const auto& r : remote.requests())
    if (r.method == "POST" && r.body.find("\"initialize\"") == std::string::npos) {
      EXPECT_EQ(r.header("mcp-session-id").value_or(""), "session-1") << r.body;
    }

  core.stop();
  EXPECT_EQ(core.logs().find(kKey), std::string::npos) << "the key reached the core's output or log";
}

// Files that give no MCP tools at all, a server that cannot start beside one that can, and a
// tool named like a built-in one: what the status shows once the load has run.
TEST(McpServers, BadFilesGiveNoToolsAndAnUnstartableServerIsLeftOut) {
  support::FakeLlmServer llm;
  struct Case {
    const char* name;
    std::function<std::string(const support::McpStdioFake&)> file;
    std::vector<std::string> servers;  // expected mcp_servers
    int mcpTools;                      // by how many the tool count grows
    bool rebuildFails = false;
  };
  auto good = [](const support::McpStdioFake& f) { return f.entry().dump(); };
  const Case cases[] = {
      {"no file at all", nullptr, {}, 0},
      {"invalid JSON", [](const support::McpStdioFake&) { return std::string("{\"mcpServers\": {"); }, {}, 0},
      {"a list under mcpServers",
       [&](const support::McpStdioFake& f) { return "{\"mcpServers\": [" + good(f) + "]}"; },
       {},
       0},
      {"a local entry without args",
       [&](const support::McpStdioFake& f) {
         return "{\"mcpServers\": {\"good\": " + good(f) + R"(, "bad": {"command": "/bin/true"}}})";
       },
       {},
       0},
      {"a server that cannot start, then a good one (root form without mcpServers)",
       [&](const support::McpStdioFake& f) {
         return R"({"broken": {"command": "/nonexistent/mcp-server", "args": []}, "good": )" + good(f) + "}";
       },
       {"good"},
       2},
      {"a tool named read_file",
       [](const support::McpStdioFake& f) {
         json clash = json{{"tools", {tool("read_file"), tool("other")}}};
         std::ofstream(f.scriptPath()) << clash.dump();
         return "{\"mcpServers\": {\"good\": " + f.entry().dump() + "}}";
       },
       {},
       0,
       true},
  };
  std::optional<int64_t> baseCount;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::McpStdioFake server(json{{"tools", {tool("one"), tool("two")}}});
    // Relative to the core's working folder, its home.
    CoreProcess core(llm.url(), {{"ANTHROPIC_API_KEY", kKey}, {"MCP_CONFIG_PATH", "conf/mcp.json"}});
    if (c.file) writeFile(core.home() / "conf" / "mcp.json", c.file(server));
    ASSERT_TRUE(core.start()) << core.logs();
    ASSERT_TRUE(eventually([&] {
      auto logs = core.logs();
      return logs.find("MCP tools loaded successfully") != std::string::npos &&
             (!c.rebuildFails || logs.find("Failed to load MCP tools asynchronously") != std::string::npos);
    })) << core.logs();
    // The log line comes before the graph is rebuilt with the tools: the status follows shortly.
    json st;
    auto settled = [&] {
      st = status(core);
      if (!baseCount) return true;
      return st["mcp_servers"] == json(c.servers) && st.value("tools_count", int64_t{0}) == *baseCount + c.mcpTools;
    };
    EXPECT_TRUE(eventually(settled, std::chrono::seconds(10))) << st.dump();
    EXPECT_EQ(st["mcp_servers"], json(c.servers));
    EXPECT_EQ(st["mcp_enabled"], !c.servers.empty());
    int64_t count = st.value("tools_count", int64_t{0});
    if (!baseCount) baseCount = count;
    EXPECT_EQ(count, *baseCount + c.mcpTools);
    // The whole file is checked before any server starts.
    EXPECT_EQ(!server.pids().empty(), !c.servers.empty() || c.rebuildFails);
    core.stop();
  }
}

}  // namespace
}  // namespace agent_e2e
