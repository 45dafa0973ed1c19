// The MCP client against our fake servers: a real child process over stdio, and the HTTP fakes
// in streamable and legacy event-stream modes. Each test checks what came back and what the
// fake received.

#include "deep_agent/mcp/client.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/http_async.hpp"
#include "support/mcp_http_fake_server.hpp"
#include "support/mcp_stdio_fake.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using namespace deep_agent;
using namespace deep_agent::mcp;
using namespace std::chrono_literals;
using nlohmann::json;
using support::FakeMcpHttpServer;

json tool(const std::string& name, json schema = {{"type", "object"}, {"properties", json::object()}}) {
  return {{"name", name}, {"description", "does " + name}, {"inputSchema", std::move(schema)}};
}

using StdioFake = support::McpStdioFake;

// Gone and reaped: a zombie would still answer signal 0.
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

std::vector<McpServerEntry> entries(const std::vector<std::pair<std::string, json>>& servers) {
  McpServerMap map;
  for (const auto& [name, e] : servers) map.emplace_back(name, Json(e));
  auto parsed = parseMcpServers(map);
  EXPECT_TRUE(parsed.ok()) << parsed.error().message();
  return parsed.ok() ? std::move(parsed).value() : std::vector<McpServerEntry>{};
}

McpClientOptions quickOptions() {
  McpClientOptions o;
  o.initializeTimeout = 5s;
  o.listTimeout = 5s;
  o.stdio.closeGrace = 2s;
  return o;
}

std::vector<std::string> names(const ToolList& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

const Tool* find(const ToolList& tools, const std::string& name) {
  for (const auto& t : tools)
    if (t.name == name) return &t;
  return nullptr;
}

asio::awaitable<base::Result<ToolResult>> call(const Tool& t, json args) {
  ToolCallContext context{"t1", "turn-1", "call-1", nullptr};
  co_return co_await t.fallibleHandler(std::move(args), std::move(context));
}

std::vector<std::string> methods(const std::vector<json>& received) {
  std::vector<std::string> out;
  for (const auto& m : received) out.push_back(m.value("method", m.contains("result") ? "<result>" : "<error>"));
  return out;
}

// Runs a named coroutine factory under a deadline; false when it did not finish.
template <class F>
bool runAsync(F& f, std::chrono::milliseconds deadline = 20s) {
  return support::run_for(f(), deadline).has_value();
}

// Connects, takes the tool list and closes; none when that did not finish in time.
std::optional<ToolList> connectAndList(McpClient& client) {
  ToolList tools;
  auto task = [&]() -> asio::awaitable<bool> {
    co_await client.connect();
    auto t = client.tools();
    if (t.ok()) tools = std::move(t).value();
    co_await client.close();
    co_return true;
  };
  if (!runAsync(task)) return std::nullopt;
  return tools;
}

TEST(McpStdio, ListsPagedToolsCallsOneAndStopsTheServer) {
  StdioFake fake(
      json{{"tools",
            {tool("get_price",
                  {{"type", "object"}, {"properties", {{"symbol", {{"type", "string"}}}}}, {"required", {"symbol"}}}),
             tool("get_depth"), tool("get_funding")}},
           {"pageSize", 2}});
  McpClient client(entries({{"local", fake.entry()}}), quickOptions());
  ToolList tools;
  std::optional<base::Result<ToolResult>> answer;
  auto task = [&]() -> asio::awaitable<bool> {
    co_await client.connect();
    auto t = client.tools();
    if (t.ok()) tools = std::move(t).value();
    json args = {{"symbol", "BTC/USDT"}};
    if (const Tool* p = find(tools, "get_price")) answer.emplace(co_await call(*p, args));
    co_await client.close();
    co_return true;
  };
  ASSERT_TRUE(runAsync(task));

  EXPECT_EQ(client.connectedServers(), std::vector<std::string>{"local"});
  EXPECT_EQ(names(tools), (std::vector<std::string>{"get_price", "get_depth", "get_funding"}));
  ASSERT_NE(find(tools, "get_price"), nullptr);
  EXPECT_EQ(find(tools, "get_price")->description, "does get_price");
  EXPECT_EQ(find(tools, "get_price")->parameters["required"], json::array({"symbol"}));
  ASSERT_TRUE(answer && answer->ok());
  EXPECT_EQ(answer->value(), R"(get_price called with {"symbol":"BTC/USDT"})");

  auto received = fake.received();
  EXPECT_EQ(methods(received), (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list",
                                                         "tools/list", "tools/call"}));
  ASSERT_GE(received.size(), 5u);
  EXPECT_EQ(received[0]["jsonrpc"], "2.0");
  EXPECT_EQ(received[0]["params"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(received[0]["params"]["clientInfo"]["name"], "tavik");
  EXPECT_FALSE(received[2]["params"].contains("cursor"));
  EXPECT_EQ(received[3]["params"]["cursor"], "page-1");
  EXPECT_EQ(received[4]["params"]["name"], "get_price");
  ASSERT_EQ(fake.pids().size(), 1u);
  EXPECT_TRUE(reaped(fake.pids()[0]));
}

TEST(McpStdio, TheServerSeesOnlyTheInheritedVariablesAndItsOwn) {
  StdioFake fake(json{{"tools", json::array()}});
  McpClientOptions o = quickOptions();
  o.stdio.parentEnv = std::vector<std::string>{"HOME=/home/trader",
                                               "PATH=/usr/bin:/bin",
                                               "TERM=xterm-256color",
                                               "USER=trader",
                                               "LOGNAME=trader",
                                               "SHELL=() { :; }",
                                               "ANTHROPIC_API_KEY=sk-ant-secret",
                                               "OPENAI_API_KEY=sk-openai-secret",
                                               "BINANCE_SECRET=binance-secret",
                                               "SOLANA_PRIVATE_KEY=solana-secret",
                                               "TAVIK_RPC_TOKEN=token"};
  support::TempDir cwd;
  json extra = {{"env", {{"API_BASE", "https://x"}, {"HOME", "/srv"}}}, {"cwd", cwd.path.string()}};
  McpClient client(entries({{"local", fake.entry(extra)}}), o);
  auto task = [&]() -> asio::awaitable<bool> {
    co_await client.connect();
    co_await client.close();
    co_return true;
  };
  ASSERT_TRUE(runAsync(task));
  auto records = fake.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(std::filesystem::path(records[0]["cwd"].get<std::string>()), std::filesystem::canonical(cwd.path));
  std::set<std::string> env;
  for (const auto& e : records[0]["env"]) env.insert(e.get<std::string>());
  EXPECT_EQ(env, (std::set<std::string>{"HOME=/srv", "PATH=/usr/bin:/bin", "TERM=xterm-256color", "USER=trader",
                                        "LOGNAME=trader", "API_BASE=https://x"}));
}

TEST(McpStdio, ChildEnvironmentTable) {
  struct Case {
    const char* name;
    std::vector<std::string> parent;
    std::optional<std::vector<std::pair<std::string, std::string>>> env;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"whitelist only",
       {"PATH=/bin", "HOME=/h", "OPENROUTER_API_KEY=k", "SHLVL=1"},
       std::nullopt,
       {"HOME=/h", "PATH=/bin"}},
      {"shell functions left out", {"PATH=/bin", "SHELL=() { echo; }"}, std::nullopt, {"PATH=/bin"}},
      {"entry wins",
       {"PATH=/bin", "USER=a"},
       std::vector<std::pair<std::string, std::string>>{{"USER", "b"}, {"X", "1"}},
       {"PATH=/bin", "USER=b", "X=1"}},
      {"entry PATH replaces",
       {"PATH=/bin"},
       std::vector<std::pair<std::string, std::string>>{{"PATH", "/opt/bin"}},
       {"PATH=/opt/bin"}},
      {"bad names dropped", {}, std::vector<std::pair<std::string, std::string>>{{"A=B", "1"}, {"", "2"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(childEnvironment(c.parent, c.env), c.want);
  }
}

TEST(McpStdio, StrayOutputServerRequestsAndNotificationsNeverStopTheCall) {
  StdioFake fake(json{{"tools", {tool("scan")}},
                      {"noise", true},
                      {"stderr", {"server starting", "listening on stdio"}},
                      {"serverRequests", {"ping", "sampling/createMessage"}},
                      {"notifications", {"notifications/message"}}});
  McpClient client(entries({{"local", fake.entry({{"stderr", "pipe"}})}}), quickOptions());
  std::vector<base::Result<ToolResult>> answers;
  auto task = [&]() -> asio::awaitable<bool> {
    co_await client.connect();
    auto tools = client.tools();
    if (tools.ok() && !tools->empty()) {
      json one = {{"n", 1}}, two = {{"n", 2}};
      answers.push_back(co_await call(tools->front(), one));
      answers.push_back(co_await call(tools->front(), two));
    }
    co_await client.close();
    co_return true;
  };
  ASSERT_TRUE(runAsync(task));
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& a : answers) EXPECT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(answers[1].value(), R"(scan called with {"n":2})");
  // The ping got an empty result and the sampling request "Method not found", before the next call.
  auto received = fake.received();
  std::vector<json> replies;
  for (const auto& m : received)
    if (!m.contains("method")) replies.push_back(m);
  ASSERT_GE(replies.size(), 2u);
  EXPECT_EQ(replies[0], json({{"jsonrpc", "2.0"}, {"id", "srv-1"}, {"result", json::object()}}));
  EXPECT_EQ(replies[1]["id"], "srv-2");
  EXPECT_EQ(replies[1]["error"]["code"], -32601);
}

// Connects, calls the first listed tool without arguments and closes; none when nothing was listed
// or the run did not finish.
std::optional<base::Result<ToolResult>> callFirstTool(McpClient& client) {
  std::optional<base::Result<ToolResult>> answer;
  auto task = [&]() -> asio::awaitable<bool> {
    co_await client.connect();
    auto tools = client.tools();
    if (tools.ok() && !tools->empty()) answer.emplace(co_await call(tools->front(), json::object()));
    co_await client.close();
    co_return true;
  };
  if (!runAsync(task)) return std::nullopt;
  return answer;
}

TEST(McpStdio, AnErrorResultBecomesAToolFailureWithItsTexts) {
  json failing = {{"isError", true},
                  {"content",
                   {{{"type", "text"}, {"text", "unknown symbol"}},
                    {{"type", "image"}, {"data", "AAAA"}, {"mimeType", "image/png"}},
                    {{"type", "text"}, {"text", "try BTC/USDT"}}}}};
  StdioFake fake(json{{"tools", {tool("quote")}}, {"results", {{"quote", failing}}}});
  McpClient client(entries({{"market", fake.entry()}}), quickOptions());
  auto answer = callFirstTool(client);
  ASSERT_TRUE(answer);
  ASSERT_FALSE(answer->ok());
  EXPECT_EQ(answer->error().message(),
            "MCP tool 'quote' on server 'market' returned an error: unknown symbol\ntry BTC/USDT");
}

// A result nested so deep that copying it would overflow the stack is not read: the call ends at
// the tool's time limit, the core goes on.
TEST(McpStdio, AResultNestedBeyondReasonIsNotRead) {
  StdioFake fake(json{{"tools", {tool("quote")}}, {"deepResult", 200000}});
  McpClient client(entries({{"market", fake.entry({{"defaultToolTimeout", 300}})}}), quickOptions());
  auto answer = callFirstTool(client);
  ASSERT_TRUE(answer);
  ASSERT_FALSE(answer->ok());
  EXPECT_EQ(answer->error().message(), "MCP tool 'quote' on server 'market' did not answer within 300 ms");
}

TEST(McpStdio, ServersThatFailOrHangAreSkippedAndTheNextOneLoads) {
  StdioFake exits(json{{"exitAtStart", 3}});
  StdioFake hangs(json{{"hang", {"initialize"}}});
  StdioFake hangsListing(json{{"hang", {"tools/list"}}});
  StdioFake oldRevision(json{{"protocolVersion", "2024-11-05"}, {"tools", {tool("old_tool")}}});
  StdioFake futureRevision(json{{"protocolVersion", "2031-01-01"}, {"tools", {tool("future_tool")}}});
  StdioFake good(json{{"tools", {tool("good_tool")}}});
  McpClientOptions o = quickOptions();
  // Long enough for a server that answers to start on a loaded sanitizer build; the two hanging
  // servers each cost one of these.
  o.initializeTimeout = 2s;
  o.listTimeout = 2s;
  o.stdio.closeGrace = 500ms;
  McpClient client(entries({{"missing", {{"command", "/nonexistent/mcp-server"}, {"args", json::array()}}},
                            {"exits", exits.entry()},
                            {"hangs", hangs.entry()},
                            {"hangsListing", hangsListing.entry()},
                            {"future", futureRevision.entry()},
                            {"old", oldRevision.entry({{"encoding", "latin1"}})},
                            {"unknownEncoding", good.entry({{"encoding", "no-such-charset"}})},
                            {"good", good.entry({{"encoding", "UTF-8"}})}}),
                   o);
  std::optional<ToolList> listed = connectAndList(client);
  ASSERT_TRUE(listed);
  const ToolList& tools = *listed;
  EXPECT_EQ(client.connectedServers(), (std::vector<std::string>{"old", "good"}));
  EXPECT_EQ(names(tools), (std::vector<std::string>{"old_tool", "good_tool"}));
  for (const StdioFake* f : {&exits, &hangs, &hangsListing, &futureRevision, &oldRevision, &good}) {
    ASSERT_EQ(f->pids().size(), 1u);
    EXPECT_TRUE(reaped(f->pids()[0])) << "a server was left running or unreaped";
  }
}

TEST(McpStdio, ACallPastTheToolTimeoutFailsAndIsCancelled) {
  StdioFake fake(json{{"tools", {tool("slow"), tool("fast")}}, {"hang", {"tools/call:slow"}}});
  McpClient client(entries({{"local", fake.entry({{"defaultToolTimeout", 200}})}}), quickOptions());
  std::optional<base::Result<ToolResult>> slow, fast;
  auto task = [&]() -> asio::awaitable<bool> {
    co_await client.connect();
    auto tools = client.tools();
    if (tools.ok() && tools->size() == 2) {
      slow.emplace(co_await call((*tools)[0], json::object()));
      fast.emplace(co_await call((*tools)[1], json::object()));
    }
    co_await client.close();
    co_return true;
  };
  ASSERT_TRUE(runAsync(task));
  ASSERT_TRUE(slow && fast);
  ASSERT_FALSE(slow->ok());
  EXPECT_EQ(slow->error().message(), "MCP tool 'slow' on server 'local' did not answer within 200 ms");
  EXPECT_TRUE(fast->ok()) << "the connection stays usable after a time-out";
  auto received = fake.received();
  auto cancelled = std::find_if(received.begin(), received.end(),
                                [](const json& m) { return m.value("method", "") == "notifications/cancelled"; });
  ASSERT_NE(cancelled, received.end());
  auto call = std::find_if(received.begin(), received.end(), [](const json& m) {
    return m.value("method", "") == "tools/call" && m["params"]["name"] == "slow";
  });
  ASSERT_NE(call, received.end());
  EXPECT_EQ((*cancelled)["params"]["requestId"], (*call)["id"]);
}

TEST(McpStdio, CloseKillsAServerThatIgnoresTheTerminateSignal) {
  StdioFake fake(json{{"tools", json::array()}, {"ignoreTerm", true}, {"lingerAfterInput", true}});
  McpClientOptions o = quickOptions();
  o.stdio.closeGrace = 200ms;
  McpClient client(entries({{"stubborn", fake.entry()}}), o);
  auto task = [&]() -> asio::awaitable<bool> {
    co_await client.connect();
    co_await client.close();
    co_return true;
  };
  ASSERT_TRUE(runAsync(task));
  EXPECT_EQ(client.connectedServers(), std::vector<std::string>{"stubborn"});
  ASSERT_EQ(fake.pids().size(), 1u);
  EXPECT_TRUE(reaped(fake.pids()[0]));
}

TEST(McpStdio, AServerThatExitsIsStartedAgainWhenTheEntryAsks) {
  StdioFake fake(json{{"tools", {tool("once")}}, {"exitAfterCalls", 1}});
  McpClient client(entries({{"flaky", fake.entry({{"restart", {{"enabled", true}, {"delayMs", 10}}}})}}),
                   quickOptions());
  std::vector<base::Result<ToolResult>> answers;
  auto task = [&]() -> asio::awaitable<bool> {
    co_await client.connect();
    auto tools = client.tools();
    if (tools.ok() && !tools->empty()) {
      json one = {{"n", 1}}, two = {{"n", 2}};
      answers.push_back(co_await call(tools->front(), one));
      // The server exits after answering; the next call succeeds once it has been started again.
      asio::steady_timer pause(co_await asio::this_coro::executor);
      for (int i = 0; i < 500; ++i) {
        auto r = co_await call(tools->front(), two);
        if (r.ok()) {
          answers.push_back(std::move(r));
          break;
        }
        pause.expires_after(10ms);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
    co_await client.close();
    co_return true;
  };
  ASSERT_TRUE(runAsync(task));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].value(), R"(once called with {"n":2})");
  auto pids = fake.pids();
  ASSERT_EQ(pids.size(), 2u);
  for (pid_t p : pids) EXPECT_TRUE(reaped(p));
}

TEST(McpClientTools, NamesTheProvidersRefuseOrThatRepeatAreSkipped) {
  StdioFake first(
      json{{"tools", {tool("get_price"), tool("bad name"), tool("shared-tool"), json{{"description", "nameless"}}}}});
  StdioFake second(json{
      {"tools",
       {tool("shared-tool"), tool(std::string(65, 'x')), tool(std::string(64, 'y')), tool("naïve"), tool("ok-2")}}});
  McpClient client(entries({{"a", first.entry()}, {"b", second.entry()}}), quickOptions());
  std::optional<ToolList> listed = connectAndList(client);
  ASSERT_TRUE(listed);
  const ToolList& tools = *listed;
  EXPECT_EQ(names(tools), (std::vector<std::string>{"get_price", "shared-tool", std::string(64, 'y'), "ok-2"}));
}

TEST(McpClientTools, ASchemaThatCannotBeUsedFailsTheToolList) {
  StdioFake fake(json{{"tools", {tool("fine"), tool("scalar", {{"type", "string"}})}}});
  McpClient client(entries({{"local", fake.entry()}}), quickOptions());
  std::optional<base::Result<ToolList>> tools;
  auto task = [&]() -> asio::awaitable<bool> {
    co_await client.connect();
    tools.emplace(client.tools());
    co_await client.close();
    co_return true;
  };
  ASSERT_TRUE(runAsync(task));
  ASSERT_TRUE(tools);
  ASSERT_FALSE(tools->ok());
  EXPECT_NE(tools->error().report().find("scalar"), std::string::npos);
}

TEST(McpClientTools, ResultsMapToWhatTheModelReads) {
  struct Case {
    const char* name;
    const char* result;
    const char* handling;  // outputHandling of the entry, or null
    const char* want;
  };
  const Case cases[] = {
      {"one text part", R"({"content":[{"type":"text","text":"42.1"}]})", nullptr, "42.1"},
      {"two text parts", R"({"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})", nullptr,
       R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])"},
      {"a resource is kept aside by default",
       R"({"content":[{"type":"text","text":"see file"},{"type":"resource","resource":{"uri":"file:///a","text":"x"}}]})",
       nullptr, "see file"},
      {"resources to the model when asked",
       R"({"content":[{"type":"text","text":"t"},{"type":"resource","resource":{"uri":"file:///a"}}]})",
       R"({"resource":"content"})",
       R"([{"type":"text","text":"t"},{"type":"resource","resource":{"uri":"file:///a"}}])"},
      {"an image goes to the model", R"({"content":[{"type":"image","data":"AA","mimeType":"image/png"}]})", nullptr,
       R"([{"type":"image","data":"AA","mimeType":"image/png"}])"},
      {"everything kept aside", R"({"content":[{"type":"text","text":"t"}]})", R"("artifact")", "[]"},
      {"no content", R"({"structuredContent":{"a":1}})", nullptr, "[]"},
      {"isError false is a result", R"({"isError":false,"content":[{"type":"text","text":"ok"}]})", nullptr, "ok"},
      {"a part whose type is not a text", R"({"content":[{"type":5,"text":"x"}]})", nullptr,
       R"([{"type":5,"text":"x"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json entry = {{"command", "x"}, {"args", json::array()}};
    if (c.handling) entry["outputHandling"] = json::parse(c.handling);
    auto e = entries({{"s", entry}});
    ASSERT_EQ(e.size(), 1u);
    auto text = mapToolResult(Json::parse(c.result), "t", "s", e[0].outputHandling);
    ASSERT_TRUE(text.ok()) << text.error().message();
    EXPECT_EQ(*text, c.want);
  }
  auto error = mapToolResult(Json::parse(R"({"isError":true,"content":[]})"), "t", "s", OutputHandling{});
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error().message(), "MCP tool 't' on server 's' returned an error: ");
  error = mapToolResult(Json::parse(R"({"isError":true,"content":[{"type":null},{"type":"text","text":"bad"}]})"), "t",
                        "s", OutputHandling{});
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error().message(), "MCP tool 't' on server 's' returned an error: bad");
}

// ---- remote servers ----

struct RemoteRun {
  std::vector<std::string> connected;
  ToolList tools;
  std::vector<base::Result<ToolResult>> answers;
};

RemoteRun runRemote(const std::vector<std::pair<std::string, json>>& servers, json args = json::object()) {
  RemoteRun out;
  McpClient client(entries(servers), quickOptions());
  auto task = [&]() -> asio::awaitable<bool> {
    co_await client.connect();
    out.connected = client.connectedServers();
    auto t = client.tools();
    if (t.ok()) out.tools = std::move(t).value();
    for (const auto& tl : out.tools) out.answers.push_back(co_await call(tl, args));
    co_await client.close();
    co_return true;
  };
  EXPECT_TRUE(runAsync(task));
  return out;
}

TEST(McpHttp, StreamableServerKeepsItsSessionAndRevisionInEveryRequest) {
  for (bool sse : {false, true}) {
    SCOPED_TRACE(sse ? "event-stream replies" : "JSON replies");
    FakeMcpHttpServer server({FakeMcpHttpServer::Mode::Streamable,
                              {{"tools", {tool("remote_quote"), tool("remote_depth")}}, {"pageSize", 1}},
                              sse,
                              "session-1",
                              0});
    auto run = runRemote({{"remote", {{"url", server.url()}, {"headers", {{"Authorization", "Bearer tok-1"}}}}}},
                         {{"symbol", "ETH"}});
    EXPECT_EQ(run.connected, std::vector<std::string>{"remote"});
    ASSERT_EQ(run.answers.size(), 2u);
    ASSERT_TRUE(run.answers[0].ok()) << run.answers[0].error().message();
    EXPECT_EQ(run.answers[0].value(), R"(remote_quote called with {"symbol":"ETH"})");

    auto requests = server.requests();
    ASSERT_GE(requests.size(), 4u);
    for (size_t i = 0; i < requests.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& r = requests[i];
      EXPECT_EQ(r.path, "/mcp");
      EXPECT_EQ(r.header("authorization").value_or(""), "Bearer tok-1");
      if (r.method == "DELETE") {
        EXPECT_EQ(i, requests.size() - 1) << "the session ends last";
        EXPECT_EQ(r.header("mcp-session-id").value_or(""), "session-1");
        continue;
      }
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.header("accept").value_or(""), "application/json, text/event-stream");
      EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
      bool first = i == 0;
      EXPECT_EQ(r.header("mcp-session-id").has_value(), !first);
      EXPECT_EQ(r.header("mcp-session-id").value_or("session-1"), "session-1");
      EXPECT_EQ(r.header("mcp-protocol-version").value_or(first ? "" : "missing"), first ? "" : "2025-06-18");
    }
    EXPECT_EQ(requests.back().method, "DELETE");
    EXPECT_EQ(methods(server.received()),
              (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list", "tools/list",
                                        "tools/call", "tools/call"}));
  }
}

TEST(McpHttp, RequestsOfTheServerInsideAReplyStreamAreAnswered) {
  FakeMcpHttpServer server({FakeMcpHttpServer::Mode::Streamable,
                            {{"tools", {tool("watch")}}, {"serverRequests", {"ping", "roots/list"}}},
                            true,
                            "session-9",
                            0});
  auto run = runRemote({{"remote", {{"type", "http"}, {"url", server.url()}}}});
  ASSERT_EQ(run.answers.size(), 1u);
  EXPECT_TRUE(run.answers[0].ok());
  std::vector<json> replies;
  for (const auto& m : server.received())
    if (!m.contains("method")) replies.push_back(m);
  // Each answer goes out on a request of its own, so they may arrive in either order.
  ASSERT_EQ(replies.size(), 2u);
  if (replies[0].contains("error")) std::swap(replies[0], replies[1]);
  EXPECT_EQ(replies[0]["result"], json::object());  // ping
  EXPECT_EQ(replies[1]["error"]["code"], -32601);   // roots/list, which we do not offer
}

TEST(McpHttp, LegacyEventStreamServerByTypeAndByFallback) {
  struct Case {
    const char* name;
    json entry;  // "url" filled in
    bool connects;
  };
  const Case cases[] = {
      {"type sse", {{"type", "sse"}}, true},
      {"fallback after a 4xx", json::object(), true},
      {"fallback switched off", {{"automaticSSEFallback", false}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMcpHttpServer server({FakeMcpHttpServer::Mode::LegacySse, {{"tools", {tool("legacy_tool")}}}, false, "", 0});
    json entry = c.entry;
    entry["url"] = server.url();
    auto run = runRemote({{"old", entry}});
    EXPECT_EQ(run.connected.size(), c.connects ? 1u : 0u);
    if (!c.connects) continue;
    ASSERT_EQ(run.answers.size(), 1u);
    ASSERT_TRUE(run.answers[0].ok()) << run.answers[0].error().message();
    EXPECT_EQ(run.answers[0].value(), "legacy_tool called with {}");
    auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    size_t get = 0;
    if (std::string(c.name) != "type sse") {
      EXPECT_EQ(requests[0].method, "POST") << "the newer transport is tried first";
      EXPECT_EQ(requests[0].path, "/sse");
      get = 1;
    }
    ASSERT_GT(requests.size(), get);
    EXPECT_EQ(requests[get].method, "GET");
    EXPECT_EQ(requests[get].header("accept").value_or(""), "text/event-stream");
    for (size_t i = get + 1; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].method, "POST");
      EXPECT_EQ(requests[i].target, "/messages?sessionId=legacy-7");
    }
    EXPECT_EQ(methods(server.received()),
              (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list", "tools/call"}));
  }
}

TEST(McpHttp, AServerThatRefusesEveryTransportOrHangsIsSkipped) {
  FakeMcpHttpServer refusing({FakeMcpHttpServer::Mode::Streamable, json::object(), false, "", 500});
  FakeMcpHttpServer hanging({FakeMcpHttpServer::Mode::Streamable, {{"hang", {"initialize"}}}, true, "", 0});
  FakeMcpHttpServer good({FakeMcpHttpServer::Mode::Streamable, {{"tools", {tool("t")}}}, false, "", 0});
  McpClientOptions o = quickOptions();
  o.initializeTimeout = 1s;  // the hanging one costs this; the good one must never miss it
  McpClient client(entries({{"refusing", {{"url", refusing.url()}}},
                            {"hanging", {{"url", hanging.url()}}},
                            {"closed", {{"url", "http://127.0.0.1:1/mcp"}}},
                            {"good", {{"url", good.url()}}}}),
                   o);
  auto task = [&]() -> asio::awaitable<bool> {
    co_await client.connect();
    co_await client.close();
    co_return true;
  };
  ASSERT_TRUE(runAsync(task));
  EXPECT_EQ(client.connectedServers(), std::vector<std::string>{"good"});
  EXPECT_EQ(refusing.requests().size(), 1u) << "a 5xx is no reason to try the older transport";
}

}  // namespace

namespace {

// A server whose tool list is nested so deep that copying it would overflow the stack: the list
// is not read, so the server is skipped after the list's time limit.
TEST(McpHttp, AToolListNestedBeyondReasonSkipsTheServer) {
  support::FakeHttpServer server;
  server.set_handler([](const support::HttpRequestRecord& r) {
    json m = r.json();
    if (!m.is_object() || !m.contains("id")) return support::HttpReply::text(202, "");
    std::string id = m["id"].dump();
    std::string result = R"({"protocolVersion":"2025-06-18","capabilities":{}})";
    if (m.value("method", "") == "tools/list")
      result = R"({"tools":[{"name":"deep","inputSchema":{"type":"object","properties":{"a":)" +
               std::string(200000, '[') + std::string(200000, ']') + "}}}]}";
    return support::HttpReply::text(200, R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + result + "}",
                                    "application/json");
  });
  McpClientOptions o = quickOptions();
  o.listTimeout = 300ms;
  McpClient client(entries({{"deep", {{"url", server.url() + "/mcp"}}}}), o);
  auto task = [&]() -> asio::awaitable<bool> {
    co_await client.connect();
    co_await client.close();
    co_return true;
  };
  ASSERT_TRUE(runAsync(task));
  EXPECT_TRUE(client.connectedServers().empty());
}

}  // namespace
