/*
 * Drives whole agent runs against a scripted model server and checks what the model was sent,
 * which events came out and what the checkpoint store kept. A test queues the model's turns, runs
 * a graph built by the fixture, then reads the recorded requests by index. The main agent and its
 * subagents draw from one queue and share one request list, so turns must be queued in the order
 * in which the agents will call the model. The fake tools likewise log into one shared list, which
 * shows whether a tool really ran and with which arguments.
 */
#include "deep_agent/agent/graph.hpp"

#include <gtest/gtest.h>

#include "deep_agent/agent/builtin_tools.hpp"
#include "deep_agent/agent/graph_state.hpp"
#include "deep_agent/agent/prompts.hpp"
#include "support/http_async.hpp"
#include "support/llm_fake_server.hpp"
#include "support/temp_dir.hpp"

namespace deep_agent::agent {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using support::LlmToolCallScript;
using support::LlmTurnScript;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;
using ToolResult = decltype(toolSuccess(std::string(), {}));  // the envelope type the handlers return

// Builds a tool that logs "name arguments" and then returns whatever `answer` gives. The log entry
// is made before the answer, so even a call whose answer throws would be counted.
Tool fakeTool(std::string name, std::function<ToolResult(json)> answer, std::shared_ptr<Strings> calls) {
  Tool t;
  t.name = name;
  t.description = "fake " + name;
  t.parameters = {{"type", "object"}, {"properties", json::object()}};
  // The captures live in the lambda object and not in the coroutine frame, so the tool must
  // outlive each call that is still running. `args` is taken by value and is therefore kept in the
  // frame.
  t.handler = [name, answer, calls](json args) -> asio::awaitable<ToolResult> {
    calls->push_back(name + " " + args.dump());
    co_return answer(args);
  };
  return t;
}

// What one run left behind: the events in the order they were emitted and the final result. The
// result starts as a failure, so a run that does not finish in time reads as failed and not as
// empty.
struct GraphRun {
  std::vector<RunEvent> events;
  base::Result<RunResult> result = base::fail("not run");
  // Flattens the events to short strings for comparing the whole order at once. Neighbouring equal
  // entries are merged, so two tool starts of the same tool in a row would also show as one.
  Strings kinds() const {  // "agent:event[:tool]"
    Strings out;
    for (const auto& e : events) {
      std::string k = e.metadata.value("agent", "?") + ":" + e.event;
      if (e.event.starts_with("on_tool")) k += ":" + e.name;
      if (out.empty() || out.back() != k) out.push_back(k);  // a stream's chunks count once
    }
    return out;
  }
};

// A graph on the fake provider (Anthropic wire), with a checkpoint file and one fake tool per set.
struct GraphFixture {
  // The order of the members matters: they are destroyed in reverse, so the providers go before
  // the server they talk to, and the fixture lets go of the checkpoint store before the directory
  // with its file.
  support::TempDir dir;
  support::FakeLlmServer llm;
  std::shared_ptr<CheckpointStore> checkpoints;
  std::unique_ptr<llm::LlmProviders> providers;
  std::shared_ptr<Strings> calls = std::make_shared<Strings>();
  std::string chartText = "{\"candles\":[]}";

  GraphFixture() {
    checkpoints = CheckpointStore::open(dir.file("sessions.db")).value();
    std::map<std::string, std::string> env = {{"ANTHROPIC_API_KEY", "k"}, {"TAVIK_ANTHROPIC_BASE_URL", llm.url()}};
    llm::LlmProviders::Options o;
    // The map is captured by value because the lookup is used after the constructor has returned.
    // A name outside these two gives nullopt, so the real environment has no part in the lookup.
    o.env = [env](const std::string& n) -> std::optional<std::string> {
      auto it = env.find(n);
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    providers = std::make_unique<llm::LlmProviders>(o);
  }

  // Makes new tools at each call, all logging into the same `calls`. Four tools in three sets,
  // which the tool count in the first test relies on.
  ToolSets sets() {
    ToolSets s;
    // Reads chartText when the tool is called and not when the graph is built. It captures the
    // fixture itself, so the fixture must outlive every graph made from these sets.
    s.research.push_back(fakeTool(
        "get_chart", [this](json) { return ToolResult(chartText); }, calls));
    s.research.push_back(fakeTool(
        "get_ticker",
        [](json) {
          return toolSuccess("get_ticker", {{"last", "100"}});
        },
        calls));
    s.portfolio.push_back(fakeTool(
        "get_balance",
        [](json) {
          return toolSuccess("get_balance", {{"USDT", "5"}});
        },
        calls));
    s.trading.push_back(fakeTool(
        "place_order",
        [](json) {
          return toolSuccess("place_order", {{"status", "filled"}});
        },
        calls));
    return s;
  }

  // Each call builds a separate graph over the same checkpoint store, which lets a test imitate a
  // rebuild or a restart. Passing the same `store` again carries the memories over; leaving it
  // null starts with new ones.
  GraphResult build(McpLoadResult mcp = {}, std::shared_ptr<MemoryStore> store = nullptr) {
    auto g =
        createDeepAgentGraph(sets(), checkpoints, std::move(store), std::move(mcp),
                             {"anthropic", "claude-sonnet-4-20250514", 1024, std::nullopt, std::nullopt}, *providers);
    EXPECT_TRUE(g.ok()) << (g.ok() ? "" : g.error().message());
    return std::move(g).value();
  }

  // Runs one user message to its end on the given thread. Calling it again with the same thread
  // name continues from that thread's saved files and to-dos.
  GraphRun run(const GraphResult& g, std::string thread, std::string message,
               std::optional<std::string> prefix = std::nullopt) {
    // Shared with the emit callback, so the event list stays alive for as long as the run's config
    // holds the callback, even past this function's return.
    auto out = std::make_shared<GraphRun>();
    GraphRunConfig c;
    c.threadId = std::move(thread);
    c.turnId = "turn";
    c.emit = [out](const RunEvent& e) { out->events.push_back(e); };
    c.contextPrefix = std::move(prefix);
    std::vector<llm::Message> input;
    input.push_back(llm::Message::user(std::move(message)));
    // An empty `r` means that the time ran out; the result then keeps its initial "not run"
    // failure.
    auto r = support::run_for(g.agent->stream(std::move(input), std::move(c)), 5s);
    if (r) out->result = std::move(*r);
    return *out;
  }

  // Counts from 0 over the fixture's whole life, across runs and across agents. An index past the
  // last request throws instead of returning an empty body.
  json request(size_t i) const { return llm.chatRequests().at(i).json(); }
  // Keeps the order of the request, so comparing with a list also checks the order in which the
  // model sees the tools.
  static Strings toolNames(const json& body) {
    Strings out;
    for (const auto& t : body["tools"]) out.push_back(t["name"]);
    return out;
  }
  // The tool_result texts of a request, in order.
  static Strings toolResults(const json& body) {
    Strings out;
    // Messages whose content is a plain string hold no blocks and are skipped.
    for (const auto& m : body["messages"])
      if (m["content"].is_array())
        for (const auto& b : m["content"])
          if (b["type"] == "tool_result") out.push_back(b["content"]);
    return out;
  }
  // Gives the JSON the agent state was saved as, taken from under "channel_values" in the
  // checkpoint, or null when the thread has no checkpoint.
  json latestState(const std::string& thread) const {
    auto c = checkpoints->get(thread, "").value();
    return c ? json::parse(c->checkpoint)["channel_values"] : json();
  }
};

// Both the main agent's and the subagents' expected tool lists begin with these, in exactly this
// order; their other tools are appended after them.
const Strings kBuiltins = {"write_todos", "ls", "read_file", "write_file", "edit_file", "glob", "grep"};

TEST(AgentGraph, TheMainAgentHasTheBuiltinsTaskAndMcpToolsAndReachesTheSetsThroughSubagents) {
  GraphFixture f;
  McpLoadResult mcp;
  mcp.tools.push_back(fakeTool(
      "docs_search", [](json) { return ToolResult("found"); }, f.calls));
  mcp.connectedServers = {"docs"};
  GraphResult g = f.build(mcp);

  Strings main = kBuiltins;
  main.push_back("task");
  main.push_back("docs_search");
  EXPECT_EQ(g.agent->mainToolNames(), main);
  // get_chart, get_ticker, get_balance and place_order from the sets plus docs_search: 4 + 1 = 5.
  EXPECT_EQ(g.tools.size(), 5u) << "the four set tools and the MCP tool; built-ins are not counted";
  ASSERT_EQ(g.subagents.size(), 3u);
  EXPECT_EQ(g.subagents[2].name, "trading");
  EXPECT_EQ(g.subagents[2].systemPrompt, TRADING_SYSTEM_PROMPT);

  const std::string& task = g.agent->taskDescription();
  // The leading newline and dash tie each search to an entry of the list, so a mention of the same
  // name elsewhere in the description does not match.
  size_t gp = task.find("\n- general-purpose: General-purpose agent for researching complex questions");
  size_t research = task.find("\n- research: Market research specialist for token discovery");
  size_t portfolio = task.find("\n- portfolio: Portfolio management specialist");
  size_t trading = task.find("\n- trading: Order execution specialist for spot and perpetual trading.");
  // A missing entry gives npos, the largest size_t. For the first three that already breaks the
  // next comparison, but `portfolio < npos` would hold, so the last one needs its own check.
  EXPECT_TRUE(gp < research && research < portfolio && portfolio < trading && trading != std::string::npos) << task;

  f.llm.enqueue(LlmTurnScript::says({"Hello"}));
  GraphRun r = f.run(g, "t1", "hi", "[Conversation summary so far]\nUser likes SOL.");
  ASSERT_TRUE(r.result.ok()) << r.result.error().message();
  json body = f.request(0);
  EXPECT_EQ(f.toolNames(body), main);
  json system = body["system"];
  // The blocks are the main prompt, the to-do text, the file tools text, the `task` text and the
  // context prefix. The fifth is there because this run passes a prefix.
  ASSERT_EQ(system.size(), 5u);
  EXPECT_EQ(system[0]["text"], std::string(SYSTEM_PROMPT) +
                                   "\n\nIn order to complete the objective that the user asks "
                                   "of you, you have access to a number of standard tools.");
  EXPECT_TRUE(system[1]["text"].get<std::string>().starts_with("\n\n## `write_todos`"));
  std::string files = system[2]["text"];
  EXPECT_TRUE(files.starts_with("## "));
  // Only the first line, the heading, is searched, so each tool must be named there and not just
  // further down in the text.
  for (const auto& name : {"`ls`", "`read_file`", "`write_file`", "`edit_file`", "`glob`", "`grep`"})
    EXPECT_NE(files.substr(0, files.find('\n')).find(name), std::string::npos) << name;
  EXPECT_NE(files.find("start with \"/\""), std::string::npos);
  EXPECT_TRUE(system[3]["text"].get<std::string>().starts_with("## `task` (subagent spawner)"));
  EXPECT_EQ(system[4]["text"], "[Conversation summary so far]\nUser likes SOL.");
  // Searches the entire request, prompts and tool schemas included, so the word must not turn up
  // in any text sent to the model here.
  EXPECT_EQ(body.dump().find("execute"), std::string::npos) << "the backend runs no commands";
}

TEST(AgentGraph, TaskRunsTheTradingSubagentOnItsOwnConversationWithNestedEvents) {
  GraphFixture f;
  GraphResult g = f.build();
  // Four model calls in this order: main asks for `task`, trading asks for the order, trading
  // reports, main answers the user. They become requests 0 to 3.
  f.llm.enqueue(LlmTurnScript::calls(
      {{"toolu_task", "task", R"({"description":"Buy 0.1 BTC at market","subagent_type":"trading"})", 2}}));
  f.llm.enqueue(LlmTurnScript::calls({{"toolu_order", "place_order", R"({"symbol":"BTC/USDT"})", 1}}));
  f.llm.enqueue(LlmTurnScript::says({"Placed: 0.1 BTC filled."}));
  f.llm.enqueue(LlmTurnScript::says({"Your order ", "is filled."}));
  GraphRun r = f.run(g, "t1", "buy 0.1 btc");
  ASSERT_TRUE(r.result.ok()) << r.result.error().message();
  EXPECT_EQ(r.result->finalText, "Your order is filled.");
  EXPECT_EQ(*f.calls, Strings{R"(place_order {"symbol":"BTC/USDT"})"});

  // A turn made only of tool calls shows no stream event, just its end. The two chunks of the
  // final answer appear as a single stream entry.
  EXPECT_EQ(r.kinds(), (Strings{"main:on_chat_model_end", "main:on_tool_start:task", "trading:on_chat_model_end",
                                "trading:on_tool_start:place_order", "trading:on_tool_end:place_order",
                                "trading:on_chat_model_stream", "trading:on_chat_model_end", "main:on_tool_end:task",
                                "main:on_chat_model_stream", "main:on_chat_model_end"}));
  for (const auto& e : r.events)
    if (e.event == "on_tool_end" && e.name == "task") {
      EXPECT_EQ(e.data["output"]["content"], "Placed: 0.1 BTC filled.");
    }

  // The subagent's own request: its prompt, the description as the only message, its tools.
  json sub = f.request(1);
  EXPECT_EQ(sub["system"][0]["text"], TRADING_SYSTEM_PROMPT);
  ASSERT_EQ(sub["messages"].size(), 1u);
  EXPECT_EQ(sub["messages"][0]["content"][0]["text"], "Buy 0.1 BTC at market");
  Strings subTools = kBuiltins;
  subTools.push_back("place_order");
  EXPECT_EQ(f.toolNames(sub), subTools);
  // The main agent gets the subagent's closing text as the one tool result; the place_order answer
  // stays inside the subagent's conversation.
  EXPECT_EQ(f.toolResults(f.request(3)), Strings{"Placed: 0.1 BTC filled."});
}

TEST(AgentGraph, ASubagentThatFailsAfterItsOrderWentOutTellsTheMainAgentWhatItPlaced) {
  GraphFixture f;
  GraphResult g = f.build();
  f.llm.enqueue(LlmTurnScript::calls(
      {{"toolu_task", "task", R"({"description":"Buy 0.1 BTC at market","subagent_type":"trading"})", 2}}));
  f.llm.enqueue(LlmTurnScript::calls({{"toolu_order", "place_order", R"({"symbol":"BTC/USDT"})", 1}}));
  f.llm.enqueue(LlmTurnScript::fails(400, "context too long"));  // the subagent's next call
  f.llm.enqueue(LlmTurnScript::says({"The order is filled."}));
  // The run as a whole still succeeds: the subagent's failure ends its `task` call, not the main
  // agent's turn.
  GraphRun r = f.run(g, "t1", "buy 0.1 btc");
  ASSERT_TRUE(r.result.ok()) << r.result.error().message();
  // Exactly one entry, so the failure did not lead to the order being placed a second time.
  EXPECT_EQ(*f.calls, Strings{R"(place_order {"symbol":"BTC/USDT"})"});
  Strings results = f.toolResults(f.request(3));
  ASSERT_EQ(results.size(), 1u);
  // The task result must carry both the model's error and the output of the tool that had already
  // run. Without the second part the main agent could take the order as not placed and send it
  // again.
  EXPECT_NE(results[0].find("context too long"), std::string::npos) << results[0];
  EXPECT_NE(results[0].find(R"(- place_order: {"success":true,"tool":"place_order","data":{"status":"filled"}})"),
            std::string::npos)
      << results[0];
}

TEST(AgentGraph, AnUnknownSubagentTypeAndParallelTodoCallsGetTheirFixedErrors) {
  GraphFixture f;
  GraphResult g = f.build();
  // All three calls are in one model turn. Parallel to-do calls are refused together, so neither
  // "a" nor "b" may win.
  f.llm.enqueue(LlmTurnScript::calls({
      {"toolu_1", "task", R"({"description":"Analyse BTC","subagent_type":"analysis"})", 1},
      {"toolu_2", "write_todos", R"({"todos":[{"content":"a","status":"pending"}]})", 1},
      {"toolu_3", "write_todos", R"({"todos":[{"content":"b","status":"pending"}]})", 1},
  }));
  f.llm.enqueue(LlmTurnScript::says({"Sorry."}));
  GraphRun r = f.run(g, "t1", "analyse btc");
  ASSERT_TRUE(r.result.ok()) << r.result.error().message();
  const std::string parallel =
      "Error: The `write_todos` tool should never be called multiple times in parallel. Please call it only once per "
      "model invocation to update the todo list.";
  // The results stand in the order of the calls: the unknown type first, then the same refusal for
  // both to-do calls.
  EXPECT_EQ(f.toolResults(f.request(1)),
            (Strings{"Error: invoked agent of type analysis, the only allowed types are `general-purpose`, `research`, "
                     "`portfolio`, `trading`\n Please fix your mistakes.",
                     parallel, parallel}));
  EXPECT_EQ(f.llm.chatRequests().size(), 2u) << "no subagent ran";
  // The to-do list is still empty, so neither refused call changed the state.
  EXPECT_EQ(f.latestState("t1")["todos"], json::array());
}

TEST(AgentGraph, ALargeSubagentResultIsOffloadedIntoTheThreadsFilesAndStreamedWhole) {
  GraphFixture f;
  // Makes the chart result large enough to be moved into a file. The tool reads this text when it
  // is called.
  f.chartText = std::string(80'001, 'c');
  GraphResult g = f.build();
  f.llm.enqueue(
      LlmTurnScript::calls({{"toolu_t", "task", R"({"description":"Chart BTC","subagent_type":"research"})", 1}}));
  f.llm.enqueue(LlmTurnScript::calls({{"toolu_chart", "get_chart", "{}", 1}}));
  f.llm.enqueue(LlmTurnScript::says({"Chart saved."}));
  f.llm.enqueue(LlmTurnScript::says({"Done."}));
  GraphRun r = f.run(g, "t1", "chart btc");
  ASSERT_TRUE(r.result.ok()) << r.result.error().message();

  // Request 2 is the subagent's second call, the first one that could contain the chart result;
  // the main agent's next call is request 3.
  Strings results = f.toolResults(f.request(2));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].starts_with("Tool result too large, the result of this tool call toolu_chart "));
  EXPECT_NE(results[0].find("/large_tool_results/toolu_chart"), std::string::npos);
  // Stays false when no get_chart end event is found, so a missing event fails the test as well as
  // a shortened one.
  bool fullEvent = false;
  for (const auto& e : r.events)
    if (e.event == "on_tool_end" && e.name == "get_chart") fullEvent = e.data["output"]["content"] == f.chartText;
  EXPECT_TRUE(fullEvent) << "the stream carries the whole result";

  // The subagent's file is the thread's now, and the next run can read it.
  EXPECT_TRUE(f.latestState("t1")["files"].contains("/large_tool_results/toolu_chart"));
  f.llm.enqueue(LlmTurnScript::calls(
      {{"toolu_r", "read_file", R"({"file_path":"/large_tool_results/toolu_chart","limit":1})", 1}}));
  f.llm.enqueue(LlmTurnScript::says({"ok"}));
  ASSERT_TRUE(f.run(g, "t1", "read it").result.ok());
  // The first run used requests 0 to 3. The second made request 4, which asked for the file, and
  // request 5, which carries its content.
  Strings read = f.toolResults(f.request(5));
  ASSERT_EQ(read.size(), 1u);
  EXPECT_TRUE(read[0].starts_with("     1\tccc"));
}

TEST(AgentGraph, CheckpointsBringBackFilesAndTodosButNeverTheOldConversation) {
  GraphFixture f;
  {
    // This graph lives only inside the block, so the second run below cannot draw on anything held
    // by it. What carries over must come from the checkpoint store.
    GraphResult g = f.build();
    f.llm.enqueue(LlmTurnScript::calls({
        {"toolu_w", "write_file", R"({"file_path":"/notes/plan.md","content":"DCA into SOL"})", 1},
        {"toolu_t", "write_todos", R"({"todos":[{"content":"Check SOL","status":"in_progress"}]})", 1},
    }));
    f.llm.enqueue(LlmTurnScript::says({"Noted."}));
    ASSERT_TRUE(f.run(g, "t1", "remember my plan").result.ok());
  }
  json state = f.latestState("t1");
  EXPECT_EQ(state["todos"], json::parse(R"([{"content":"Check SOL","status":"in_progress"}])"));
  // The stored file content is an array of lines; a file with one line gives an array with one
  // string.
  EXPECT_EQ(state["files"]["/notes/plan.md"]["content"], json::array({"DCA into SOL"}));
  EXPECT_EQ(state["messages"].size(), 5u);  // the input, the calls, their two answers, the reply
  auto first = f.checkpoints->list("t1", "").value();
  // Kept until the end of the test, where its first entry marks the boundary between the old run's
  // checkpoints and the new ones.
  ASSERT_GE(first.size(), 3u);
  EXPECT_FALSE(f.checkpoints->getWrites("t1", "", first[1].checkpointId).value().empty());

  // A new graph over the same file, as after a restart of the core.
  GraphResult g = f.build();
  f.llm.enqueue(LlmTurnScript::calls({{"toolu_r", "read_file", R"({"file_path":"/notes/plan.md"})", 1}}));
  f.llm.enqueue(LlmTurnScript::says({"Your plan: DCA into SOL."}));
  ASSERT_TRUE(f.run(g, "t1", "what was my plan?").result.ok());
  // The first run made requests 0 and 1, so 2 is the opening call of the new run and 3 carries the
  // file that was read.
  json body = f.request(2);
  ASSERT_EQ(body["messages"].size(), 1u) << "only this turn's input, not the stored conversation";
  EXPECT_EQ(f.toolResults(f.request(3)), Strings{"     1\tDCA into SOL"});
  EXPECT_EQ(f.latestState("t1")["todos"].size(), 1u) << "the to-dos carry on";
  // The thread keeps the checkpoints of its latest run only.
  auto kept = f.checkpoints->list("t1", "").value();
  ASSERT_FALSE(kept.empty());
  // Relies on ids that compare in the order of creation: an id not above the boundary would be one
  // left from the first run.
  for (const auto& c : kept) EXPECT_GT(c.checkpointId, first[0].checkpointId);
}

TEST(AgentGraph, MemoriesAreSharedByTheProcessThreadFilesStayInTheirThread) {
  GraphFixture f;
  // Held outside the graphs so that the first two can share it, while the third gets a store of
  // its own.
  auto memory = std::make_shared<MemoryStore>();
  GraphResult g = f.build({}, memory);
  f.llm.enqueue(LlmTurnScript::calls({
      {"toolu_1", "write_file", R"({"file_path":"/memories/prefs.md","content":"risk: low"})", 1},
      {"toolu_2", "write_file", R"({"file_path":"/draft.md","content":"only here"})", 1},
  }));
  f.llm.enqueue(LlmTurnScript::says({"Saved."}));
  ASSERT_TRUE(f.run(g, "a", "save").result.ok());

  GraphResult rebuilt = f.build({}, memory);  // a provider switch keeps the store
  // The memory is written under /memories/ but read here under /cache/: both paths must lead to
  // the same shared store. The draft belongs to thread "a" and must be missing in thread "b".
  f.llm.enqueue(LlmTurnScript::calls({
      {"toolu_3", "read_file", R"({"file_path":"/cache/prefs.md"})", 1},
      {"toolu_4", "read_file", R"({"file_path":"/draft.md"})", 1},
  }));
  f.llm.enqueue(LlmTurnScript::says({"ok"}));
  ASSERT_TRUE(f.run(rebuilt, "b", "read").result.ok());
  EXPECT_EQ(f.toolResults(f.request(3)), (Strings{"     1\trisk: low", "Error: File '/draft.md' not found"}));

  GraphResult restarted = f.build();  // a new process: a new memory store
  f.llm.enqueue(LlmTurnScript::calls({{"toolu_5", "read_file", R"({"file_path":"/memories/prefs.md"})", 1},
                                      {"toolu_6", "read_file", R"({"file_path":"/draft.md"})", 1}}));
  f.llm.enqueue(LlmTurnScript::says({"ok"}));
  ASSERT_TRUE(f.run(restarted, "a", "read").result.ok());
  // The reverse of the case above: back in thread "a" the draft returns from the checkpoints,
  // while the memory is gone with the store that held it.
  EXPECT_EQ(f.toolResults(f.request(5)), (Strings{"Error: File '/memories/prefs.md' not found", "     1\tonly here"}));
}

TEST(AgentGraph, AnMcpToolNamedLikeABuiltinToolFailsTheBuild) {
  GraphFixture f;
  // Two colliding names, to check that the error lists them all and does not stop at the first.
  McpLoadResult mcp;
  mcp.tools.push_back(fakeTool(
      "read_file", [](json) { return ToolResult(""); }, f.calls));
  mcp.tools.push_back(fakeTool(
      "task", [](json) { return ToolResult(""); }, f.calls));
  // Calls the factory directly because the fixture's build() expects success and takes the value.
  auto g =
      createDeepAgentGraph(f.sets(), f.checkpoints, nullptr, mcp,
                           {"anthropic", "claude-sonnet-4-20250514", 1024, std::nullopt, std::nullopt}, *f.providers);
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().message(),
            "Tool name(s) [read_file, task] conflict with built-in tools. Rename your custom tools to avoid this.");
  EXPECT_EQ(g.error().root(), TOOL_NAME_COLLISION);
}

}  // namespace
}  // namespace deep_agent::agent
