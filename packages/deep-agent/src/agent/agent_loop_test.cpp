/*
 * Runs the agent loop against a fake model server and checks three views of the same run: the
 * returned RunResult, the event stream, and the requests the server received. A test queues its
 * model turns first, then builds an AgentDefinition from openAiModel and its tools and calls run,
 * which blocks until the loop ends or the deadline passes. The turns have to be queued before run,
 * since the loop asks for them while the test is blocked. patchDanglingToolCalls is checked
 * directly on a message list, with no server.
 */
#include "deep_agent/agent/agent_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/http_async.hpp"
#include "support/llm_fake_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace deep_agent;
using namespace deep_agent::agent;
using namespace std::chrono_literals;
using nlohmann::json;
using support::LlmToolCallScript;
using support::LlmTurnScript;

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  // as_tuple delivers the wait's error code as a value, which is dropped here, so an error of the
  // wait is not thrown into the tool that sleeps.
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The flag selects both the provider name and the factory, and the two must agree. The 2 s
// timeouts stay below run's default deadline of 5 s, so a silent server can show up as a model
// error rather than as a missed deadline.
llm::ChatModelPtr openAiModel(const std::string& url, bool anthropic = false) {
  llm::ChatModelOptions o;
  o.provider = anthropic ? "anthropic" : "openai";
  o.model = "gpt-4o";
  o.apiKey = "k";
  o.baseUrl = url;
  o.headTimeout = 2s;
  o.idleTimeout = 2s;
  return anthropic ? llm::makeAnthropicModel(o) : llm::makeOpenAiModel(o);
}

json objectSchema(json properties, json required = json::array()) {
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

// Collects the events in the order the loop emitted them. The test must keep it alive until run
// returns, because the emit callbacks hold it by reference.
struct Recorder {
  std::vector<RunEvent> events;
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    // Only tool events get the name appended, as in "on_tool_start:get_price"; model events stay
    // bare, so the expected lists do not depend on the model's name.
    for (const auto& e : events) out.push_back(e.event + (e.event.starts_with("on_tool") ? ":" + e.name : ""));
    return out;
  }
};

// Blocks the test until the run ends. A missed deadline becomes an ordinary failure with the text
// "deadline", so a test that compares error codes or messages can tell it from an error of the
// loop itself.
base::Result<RunResult> run(AgentDefinition definition, RunContext ctx, std::string userText = "go",
                            std::chrono::milliseconds deadline = 5s) {
  // The lambda captures nothing and takes its inputs by value: a coroutine keeps its parameters in
  // its own frame, while captures would live in the closure object and could be gone when the
  // coroutine resumes.
  auto task = [](AgentDefinition s, RunContext c, std::vector<llm::Message> m,
                 std::vector<std::string> extra) -> asio::awaitable<base::Result<RunResult>> {
    co_return co_await runAgent(std::move(s), std::move(m), std::move(c), std::move(extra));
  };
  std::vector<llm::Message> messages = {llm::Message::user(std::move(userText))};
  // Every run gets this part, so a test can look for it behind the definition's own system text.
  std::vector<std::string> extra = {"summary part"};
  auto out =
      support::run_for(task(std::move(definition), std::move(ctx), std::move(messages), std::move(extra)), deadline);
  if (!out) return base::fail("deadline");
  return std::move(*out);
}

// The tool messages of the follow-up request, as the OpenAI wire carries them.
std::vector<json> toolMessages(const support::FakeLlmServer& server, size_t request) {
  std::vector<json> out;
  // at() throws when the loop made fewer requests than expected, which fails the test instead of
  // reading past the end. Index 1 is the request after the first round of tools.
  json body = server.chatRequests().at(request).json();
  for (const auto& m : body["messages"])
    if (m["role"] == "tool") out.push_back(m);
  return out;
}

TEST(AgentLoop, RunsTheCallsOfOneStepTogetherAndHandsTheResultsBack) {
  // The loop must behave the same over both wire formats, so the whole scenario runs once for each
  // and only the checks on the request body differ.
  for (bool anthropic : {false, true}) {
    SCOPED_TRACE(anthropic ? "anthropic" : "openai");
    support::FakeLlmServer server;
    auto first = LlmTurnScript::calls(
        {{"call_a", "get_price", R"({"symbol":"BTC/USDT"})", 3}, {"call_b", "get_balance", "{}", 1}});
    first.text = {"Let me check."};
    server.enqueue(first);
    auto second = LlmTurnScript::says({"BTC is ", "100."});
    second.inputTokens = 40;
    second.outputTokens = 7;
    server.enqueue(second);

    // get_price finishes only once get_balance has finished: run one after the other, the
    // loop would never get past it.
    auto balanceDone = std::make_shared<bool>(false);
    std::vector<ToolCallContext> seen;
    Tool price{"get_price", "Price", objectSchema({{"symbol", {{"type", "string"}}}}, {"symbol"}), {}};
    price.contextHandler = [balanceDone, &seen](json args, ToolCallContext c) -> asio::awaitable<ToolResult> {
      seen.push_back(c);
      // Polls for at most 200 x 5 ms, about 1 s, while get_balance needs only about 20 ms. If the
      // calls ran one after the other, the flag would still be false at the end and the tool would
      // answer with a failure instead of hanging.
      for (int i = 0; i < 200 && !*balanceDone; ++i) co_await sleepFor(5ms);
      if (!*balanceDone) co_return toolFailure("get_price", "ran alone");
      co_return toolSuccess("get_price", {{"symbol", args["symbol"]}, {"price", 100}});
    };
    Tool balance{"get_balance", "Balance", objectSchema(json::object()),
                 [balanceDone](json) -> asio::awaitable<ToolResult> {
                   co_await sleepFor(20ms);
                   *balanceDone = true;
                   co_return toolSuccess("get_balance", {{"USDT", 5}});
                 }};

    Recorder rec;
    AgentDefinition definition{
        "main", openAiModel(server.url(), anthropic), {"You are a copilot."}, {toLoopTool(price), toLoopTool(balance)}};
    auto r = run(definition, {"thread-1", "turn-7", nullptr, [&](const RunEvent& e) { rec.events.push_back(e); }});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->finalText, "BTC is 100.");
    EXPECT_EQ(r->lastUsage.inputTokens, 40);
    EXPECT_EQ(r->lastUsage.totalTokens, 47);
    ASSERT_EQ(r->messages.size(), 5u);  // user, assistant with calls, two tool answers, assistant

    // Starts come in the order of the calls, ends in the order of completion: get_balance is
    // called second but ends first. The second reply was scripted as two text pieces, hence two
    // stream events before its end.
    EXPECT_EQ(rec.kinds(),
              (std::vector<std::string>{"on_chat_model_stream", "on_chat_model_end", "on_tool_start:get_price",
                                        "on_tool_start:get_balance", "on_tool_end:get_balance", "on_tool_end:get_price",
                                        "on_chat_model_stream", "on_chat_model_stream", "on_chat_model_end"}));
    // The fixed positions below follow from the list just checked: 2 is the start of get_price, 5
    // its end and 8 the end of the last model call.
    const RunEvent& start = rec.events[2];
    EXPECT_EQ(start.runId, "call_a");
    EXPECT_EQ(start.data["input"], (json{{"symbol", "BTC/USDT"}}));
    EXPECT_EQ(start.metadata["thread_id"], "thread-1");
    const RunEvent& end = rec.events[5];
    EXPECT_EQ(end.runId, "call_a");
    EXPECT_EQ(json::parse(end.data["output"]["content"].get<std::string>())["data"]["price"], 100);
    // The total is the sum of the scripted counts, 40 + 7 = 47, and it has to agree with lastUsage
    // above.
    EXPECT_EQ(rec.events[8].data["output"]["usage_metadata"],
              (json{{"input_tokens", 40}, {"output_tokens", 7}, {"total_tokens", 47}}));

    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].threadId, "thread-1");
    EXPECT_EQ(seen[0].turnId, "turn-7");
    EXPECT_EQ(seen[0].toolCallId, "call_a");

    // The follow-up request carries the answers in the order of the calls, and the extra
    // system part of this run.
    auto reqs = server.chatRequests();
    ASSERT_EQ(reqs.size(), 2u);
    json body = reqs[1].json();
    if (anthropic) {
      // Anthropic takes the system text as an array of parts and both tool answers as blocks of
      // one message, so the answers sit in message 2, after the user and the assistant.
      EXPECT_EQ(body["system"][1]["text"], "summary part");
      json results = body["messages"][2]["content"];
      EXPECT_EQ(results[0]["tool_use_id"], "call_a");
      EXPECT_EQ(results[1]["tool_use_id"], "call_b");
    } else {
      // On the OpenAI side the system parts are joined by a blank line into message 0, and each
      // answer is a tool message of its own.
      EXPECT_EQ(body["messages"][0]["content"], "You are a copilot.\n\nsummary part");
      auto tools = toolMessages(server, 1);
      ASSERT_EQ(tools.size(), 2u);
      EXPECT_EQ(tools[0]["tool_call_id"], "call_a");
      EXPECT_EQ(json::parse(tools[0]["content"].get<std::string>())["success"], true);
      EXPECT_EQ(tools[1]["tool_call_id"], "call_b");
    }
  }
}

TEST(AgentLoop, CallsThatCannotRunAsAskedTellTheModelWhy) {
  support::FakeLlmServer server;
  // One response mixes the ways a call can go wrong with one that works: c1 breaks the schema, c2
  // is cut-off JSON, c3 names no tool, c4 throws, c5 and c6 repeat write_todos, and c8 returns an
  // error. c7 must still succeed among them.
  server.enqueue(LlmTurnScript::calls({
      {"c1", "place_order", R"({"symbol":5})", 2},
      {"c2", "place_order", R"({"symbol":"BTC/USDT",)", 1},
      {"c3", "teleport", "{}", 1},
      {"c4", "explode", "{}", 1},
      {"c5", "write_todos", R"({"todos":[]})", 1},
      {"c6", "write_todos", R"({"todos":[]})", 1},
      {"c7", "list_files", "{}", 1},
      {"c8", "refuse", "{}", 1},
  }));
  server.enqueue(LlmTurnScript::says({"sorry"}));

  int placed = 0, todos = 0;
  std::string pathSeen;
  Tool order{"place_order", "Order",
             objectSchema({{"symbol", {{"type", "string"}}}, {"side", {{"type", "string"}}}}, {"symbol", "side"}),
             [&placed](json) -> asio::awaitable<ToolResult> {
               ++placed;
               co_return toolSuccess("place_order", {});
             }};
  Tool explode{"explode", "Throws", objectSchema(json::object()), [](json) -> asio::awaitable<ToolResult> {
                 // The co_return after the throw is never reached, but it makes the lambda a
                 // coroutine, so the exception surfaces when the loop awaits the call rather than
                 // when it makes it.
                 throw std::runtime_error("boom");
                 co_return ToolResult();
               }};
  Tool writeTodos{"write_todos", "Todos", objectSchema({{"todos", {{"type", "array"}}}}),
                  [&todos](json) -> asio::awaitable<ToolResult> {
                    ++todos;
                    co_return ToolResult("ok");
                  }};
  // c7 passes no path, so the handler sees "/" only if the loop fills in the schema's default
  // before calling it.
  Tool listFiles{"list_files", "ls", objectSchema({{"path", {{"type", "string"}, {"default", "/"}}}}),
                 [&pathSeen](json args) -> asio::awaitable<ToolResult> {
                   pathSeen = args["path"];
                   co_return ToolResult("listed");
                 }};
  // The plain handler stays null and fallibleHandler takes its place, which lets the tool fail
  // through a Result instead of an exception.
  Tool refuse{"refuse", "Fails as a value", objectSchema(json::object()), nullptr};
  refuse.fallibleHandler = [](json, ToolCallContext) -> asio::awaitable<base::Result<ToolResult>> {
    co_return base::fail("MCP tool 'refuse' on server 's' returned an error: no");
  };
  Recorder rec;
  AgentDefinition definition{
      "main",
      openAiModel(server.url()),
      {"sys"},
      {toLoopTool(order), toLoopTool(explode), toLoopTool(writeTodos), toLoopTool(listFiles), toLoopTool(refuse)}};
  auto r = run(definition, {"t", "turn", nullptr, [&](const RunEvent& e) { rec.events.push_back(e); }});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(placed, 0);
  EXPECT_EQ(todos, 0);
  EXPECT_EQ(pathSeen, "/");

  auto tools = toolMessages(server, 1);
  ASSERT_EQ(tools.size(), 8u);
  const std::string parallel =
      "Error: The `write_todos` tool should never be called multiple times in parallel. Please call it only once per "
      "model invocation to update the todo list.";
  // The entries stand in the order of the calls. With c1 both faults are listed in one text, and
  // the arguments are shown as JSON; with c2 they do not parse, so they are shown as a quoted
  // string.
  const std::string expected[] = {
      "Error invoking tool 'place_order' with kwargs {\"symbol\":5} with error: side: required property is missing; "
      "symbol: expected string, got integer\n Please fix the error and try again.",
      "Error invoking tool 'place_order' with kwargs \"{\\\"symbol\\\":\\\"BTC/USDT\\\",\" with error: arguments are "
      "not valid JSON\n Please fix the error and try again.",
      "Error: teleport is not a valid tool, try one of [place_order, explode, write_todos, list_files, refuse].",
      "Error: boom\n Please fix your mistakes.",
      parallel,
      parallel,
      "listed",
      "Error: MCP tool 'refuse' on server 's' returned an error: no\n Please fix your mistakes.",
  };
  for (size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tools[i]["content"], expected[i]);
  }
  // A refused or failed call has its start and an error event, never an end.
  std::vector<std::string> toolEvents;
  for (const auto& k : rec.kinds())
    if (k.starts_with("on_tool")) toolEvents.push_back(k);
  // The calls run at the same time, so the order of their events is not fixed. Sorting compares
  // which events came and how often.
  std::sort(toolEvents.begin(), toolEvents.end());
  // teleport and the two write_todos calls do not appear here: they are answered without any tool
  // event, while the place_order calls with bad arguments do get a start and an error.
  EXPECT_EQ(toolEvents,
            (std::vector<std::string>{"on_tool_end:list_files", "on_tool_error:explode", "on_tool_error:place_order",
                                      "on_tool_error:place_order", "on_tool_error:refuse", "on_tool_start:explode",
                                      "on_tool_start:list_files", "on_tool_start:place_order",
                                      "on_tool_start:place_order", "on_tool_start:refuse"}));
}

// Arguments nested so deep that copying them would overflow the stack are refused as invalid,
// and the next request to the model still carries the call.
TEST(AgentLoop, ArgumentsNestedBeyondReasonAreRefusedAsInvalid) {
  // The brackets are balanced, so the text is well-formed JSON 200,000 arrays deep; it is the
  // depth that gets it refused, with the same words as broken JSON.
  const std::string deep = R"({"symbol":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  for (bool anthropic : {false, true}) {
    SCOPED_TRACE(anthropic ? "anthropic" : "openai");
    support::FakeLlmServer server;
    server.enqueue(LlmTurnScript::calls({{"c1", "place_order", deep, 1}}));
    server.enqueue(LlmTurnScript::says({"sorry"}));
    int placed = 0;
    Tool order{"place_order", "Order", objectSchema({{"symbol", {{"type", "string"}}}}),
               [&placed](json) -> asio::awaitable<ToolResult> {
                 ++placed;
                 co_return toolSuccess("place_order", {});
               }};
    AgentDefinition definition{"main", openAiModel(server.url(), anthropic), {"sys"}, {toLoopTool(order)}};
    auto r = run(definition, {"t", "turn", nullptr, {}});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(placed, 0);
    ASSERT_EQ(server.chatRequests().size(), 2u);
    // Searching the raw body works for both wire formats and avoids parsing a request that carries
    // the deep arguments.
    EXPECT_NE(server.chatRequests()[1].body.find("arguments are not valid JSON"), std::string::npos);
  }
}

TEST(AgentLoop, EachToolCallIdRunsOnceAndEveryAnswerPairsWithOneCall) {
  for (bool anthropic : {false, true}) {
    SCOPED_TRACE(anthropic ? "anthropic" : "openai");
    support::FakeLlmServer server;
    const std::string btc = R"({"symbol":"BTC/USDT"})", eth = R"({"symbol":"ETH/USDT"})";
    // Id and arguments together decide: the second entry equals the first in both and is dropped,
    // while the third shares only the id, so it is kept and given a new one. Three entries become
    // two calls.
    server.enqueue(LlmTurnScript::calls({{"c1", "place_order", btc, 2},
                                         {"c1", "place_order", btc, 1},     // the same call, replayed
                                         {"c1", "place_order", eth, 1}}));  // another call under its id
    server.enqueue(LlmTurnScript::says({"done"}));
    std::vector<std::string> placed;
    Tool order{"place_order", "Order", objectSchema({{"symbol", {{"type", "string"}}}}, {"symbol"}),
               [&placed](json args) -> asio::awaitable<ToolResult> {
                 placed.push_back(args["symbol"]);
                 co_return toolSuccess("place_order", {});
               }};
    AgentDefinition definition{"main", openAiModel(server.url(), anthropic), {"sys"}, {toLoopTool(order)}};
    auto r = run(definition, {"t", "turn", nullptr, {}});
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Both orders are placed concurrently, so they are sorted before comparing.
    std::sort(placed.begin(), placed.end());
    EXPECT_EQ(placed, (std::vector<std::string>{"BTC/USDT", "ETH/USDT"}));

    ASSERT_EQ(r->messages.size(), 5u);  // user, assistant with two calls, two answers, assistant
    const auto& calls = r->messages[1].toolCalls;
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].id, "c1");
    EXPECT_EQ(calls[0].arguments, btc);
    // Only the difference from "c1" is checked, not the form of the new id. What matters is that
    // the answers below pair with the ids as they stand in the assistant message.
    EXPECT_NE(calls[1].id, "c1");
    EXPECT_EQ(calls[1].arguments, eth);
    EXPECT_EQ(r->messages[2].toolCallId, calls[0].id);
    EXPECT_EQ(r->messages[3].toolCallId, calls[1].id);
  }
}

TEST(AgentLoop, AbortStopsTheRunDuringAToolAndDuringTheModelStream) {
  // During a tool that never ends by itself.
  {
    support::FakeLlmServer server;
    server.enqueue(LlmTurnScript::calls({{"c1", "wait", "{}", 1}}));
    auto signal = base::AbortSignal::make();
    Tool wait{"wait", "Waits", objectSchema(json::object()), [signal](json) -> asio::awaitable<ToolResult> {
                signal->abort();  // the user stops the reply while the tool runs
                // The sleep outlasts the 2 s deadline, so the test can pass only if the loop stops
                // waiting for the tool once the signal fires.
                co_await sleepFor(3s);
                co_return ToolResult("late");
              }};
    Recorder rec;
    AgentDefinition definition{"main", openAiModel(server.url()), {}, {toLoopTool(wait)}};
    auto start = std::chrono::steady_clock::now();
    auto r = run(definition, {"t", "turn", signal, [&](const RunEvent& e) { rec.events.push_back(e); }}, "go", 2s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), base::Errc::Cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // The last event is the start: the abandoned tool reports neither an end nor an error, and the
    // single request below shows that no result went back to the model.
    EXPECT_EQ(rec.kinds().back(), "on_tool_start:wait");
    EXPECT_EQ(server.chatRequests().size(), 1u);
  }
  // During the model's stream.
  {
    support::FakeLlmServer server;
    auto stall = LlmTurnScript::says({"thinking"});
    stall.stallAfterText = true;
    server.enqueue(stall);
    auto signal = base::AbortSignal::make();
    AgentDefinition definition{"main", openAiModel(server.url()), {}, {}};
    // The callback aborts on the first event, the chunk "thinking", while the scripted reply
    // stalls after its text. The run must then end as cancelled rather than by the model's idle
    // timeout.
    auto r = run(definition, {"t", "turn", signal, [&](const RunEvent&) { signal->abort(); }}, "go", 2s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), base::Errc::Cancelled);
    EXPECT_TRUE(server.http().wait_abandoned(1, 2s));
  }
}

TEST(AgentLoop, AModelFailureEndsTheRunWithItsText) {
  support::FakeLlmServer server;
  server.enqueue(LlmTurnScript::fails(400, "prompt is too long"));
  AgentDefinition definition{"main", openAiModel(server.url()), {}, {}};
  auto r = run(definition, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "OpenAI API error 400: prompt is too long");
}

TEST(AgentLoop, StepLimitEndsARunThatNeverStops) {
  support::FakeLlmServer server;
  // Three turns are queued for a limit of 2, so the run ends because of the limit and not for lack
  // of replies. The ids c0, c1 and c2 differ, which keeps the calls from looking like replays.
  for (int i = 0; i < 3; ++i) server.enqueue(LlmTurnScript::calls({{"c" + std::to_string(i), "noop", "{}", 1}}));
  Tool noop{"noop", "", objectSchema(json::object()),
            [](json) -> asio::awaitable<ToolResult> { co_return ToolResult("ok"); }};
  // The trailing 2 is maxSteps. The second response still asks for a tool, so the run fails
  // instead of returning what it has so far.
  AgentDefinition definition{"main", openAiModel(server.url()), {}, {toLoopTool(noop)}, 2};
  auto r = run(definition, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Recursion limit of 2 reached without hitting a stop condition.");
  EXPECT_EQ(server.chatRequests().size(), 2u);
}

TEST(PatchDanglingToolCalls, AnswersOpenCallsAndDropsStrayAnswers) {
  using llm::Message;
  // Call x has no answer, y has one, and the answer to zz belongs to no call.
  std::vector<Message> in = {
      Message::user("a"),
      Message::assistant("", {{"x", "ls", "{}"}, {"y", "grep", "{}"}}),
      Message::tool("y", "grep", "found"),
      Message::tool("zz", "ls", "stray"),
      Message::user("b"),
  };
  auto out = patchDanglingToolCalls(in);
  // One stray answer goes and one cancellation is added, so the count stays at 5. The answers also
  // follow the order of the calls: the text made for x comes before the answer of y.
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[2].role, llm::Role::Tool);
  EXPECT_EQ(out[2].toolCallId, "x");
  EXPECT_EQ(out[2].content,
            "Tool call ls with id x was cancelled - another message came in before it could be completed.");
  EXPECT_EQ(out[3].toolCallId, "y");
  EXPECT_EQ(out[3].content, "found");
  EXPECT_EQ(out[4].content, "b");
}

}  // namespace
