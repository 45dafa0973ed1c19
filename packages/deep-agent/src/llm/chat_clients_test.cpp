/*
 * Drives the Anthropic and OpenAI chat clients over HTTP against a fake server and checks both
 * what the caller receives and what the server was sent. A test queues scripted turns first,
 * builds a client with makeModel() or from explicit options, and usually runs one call through
 * runStream(), which collects the streamed pieces beside the final result. Behaviour shared by the
 * providers is checked in a loop over kWires. The last tests queue raw HTTP replies instead, for
 * streams that are malformed or never end.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "deep_agent/llm/chat_model.hpp"
#include "support/http_async.hpp"
#include "support/llm_fake_server.hpp"

namespace {

using namespace deep_agent::llm;
using namespace std::chrono_literals;
using nlohmann::json;
using support::LlmToolCallScript;
using support::LlmTurnScript;
using support::LlmWire;

// Distinctive enough to search for in error reports, where no part of it may show up.
constexpr const char* kKey = "sk-test-SECRET-0123";

// One provider as the tests see it: a label for traces, the protocol that selects the client, the
// provider option and the request path the server should record.
struct Wire {
  const char* name;
  LlmWire wire;
  const char* provider;
  const char* path;
};
// Some tests pick entries by index (0 Anthropic, 1 OpenAI, 2 OpenRouter), so the order matters.
const Wire kWires[] = {
    {"anthropic", LlmWire::Anthropic, "anthropic", "/v1/messages"},
    {"openai", LlmWire::OpenAi, "openai", "/v1/chat/completions"},
    {"openrouter", LlmWire::OpenRouter, "openrouter", "/api/v1/chat/completions"},
};

// Sets both sampling values, so a request lacking one shows that the client dropped it. The
// default model name does not start with "claude-", which keeps the Anthropic rule against sending
// both out of the way.
ChatModelPtr makeModel(const Wire& w, const std::string& url, std::string model = "test-model") {
  ChatModelOptions o;
  o.provider = w.provider;
  o.model = std::move(model);
  o.maxTokens = 777;
  o.temperature = 0.3;
  o.topP = 0.9;
  o.apiKey = kKey;
  o.baseUrl = url;
  // Both time-outs stay below the 5 seconds runStream() allows, so a silent server shows up as the
  // client's own error.
  o.idleTimeout = 2s;
  o.headTimeout = 2s;
  o.retryBaseDelay = 5ms;
  // OpenRouter goes through the OpenAI client; the provider option and base URL tell the two
  // apart.
  return w.wire == LlmWire::Anthropic ? makeAnthropicModel(o) : makeOpenAiModel(o);
}

ChatRequest sampleRequest() {
  ChatRequest r;
  // The second part brings its own blank line. Anthropic receives the parts as separate text
  // blocks, the OpenAI shape as one joined string.
  r.system = {"You are a copilot.", "\n\n## Tools"};
  r.messages = {Message::user("price of BTC?")};
  r.tools = {
      {"get_price", "Price of a symbol", {{"type", "object"}, {"properties", {{"symbol", {{"type", "string"}}}}}}}};
  return r;
}

struct Streamed {
  // Starts as a failure, so a call that never completes cannot pass for an empty reply.
  base::Result<ChatResult> result = base::fail("not run");
  std::vector<std::string> pieces;
};

Streamed runStream(ChatModelPtr model, ChatRequest req, base::AbortSignalPtr signal = nullptr) {
  Streamed out;
  // The lambda takes its values as parameters, which live in the coroutine frame; the model in
  // particular has to stay alive while its stream() is suspended.
  auto task = [](ChatModelPtr m, ChatRequest r, base::AbortSignalPtr s, Streamed* o) -> boost::asio::awaitable<int> {
    o->result = co_await m->stream(
        std::move(r), [o](const std::string& t) { o->pieces.push_back(t); }, s);
    co_return 0;
  };
  support::run_for(task(std::move(model), std::move(req), std::move(signal), &out), 5s);
  return out;
}

TEST(ChatClients, StreamTextWithUsageAndSendTheProviderRequest) {
  for (const auto& w : kWires) {
    SCOPED_TRACE(w.name);
    support::FakeLlmServer server;
    server.enqueue(LlmTurnScript::says({"Here is the plan:", "## Steps"}));
    auto s = runStream(makeModel(w, server.url()), sampleRequest());
    ASSERT_TRUE(s.result.ok()) << s.result.error().message();
    // Pieces must arrive one by one and in order; the result's text is their concatenation.
    EXPECT_EQ(s.pieces, (std::vector<std::string>{"Here is the plan:", "## Steps"}));
    EXPECT_EQ(s.result->text, "Here is the plan:## Steps");
    EXPECT_TRUE(s.result->toolCalls.empty());
    EXPECT_EQ(s.result->usage.inputTokens, 12);
    EXPECT_EQ(s.result->usage.outputTokens, 5);
    // The sum of 12 prompt and 5 reply tokens; the Anthropic client adds it up itself, and only
    // when it has both counts.
    EXPECT_EQ(s.result->usage.totalTokens, 17);

    auto reqs = server.chatRequests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    EXPECT_EQ(r.path, w.path);
    json b = r.json();
    ASSERT_TRUE(b.is_object());
    EXPECT_EQ(b["model"], "test-model");
    EXPECT_EQ(b["stream"], true);
    EXPECT_EQ(b["temperature"], 0.3);
    EXPECT_EQ(b["top_p"], 0.9);
    EXPECT_EQ(b["max_tokens"], 777);
    if (w.wire == LlmWire::Anthropic) {
      EXPECT_EQ(r.header("x-api-key"), kKey);
      EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
      // Each API has its own header for the key, and the other one's must be absent.
      EXPECT_FALSE(r.header("authorization"));
      EXPECT_EQ(b["system"][0]["text"], "You are a copilot.");
      // The cache marker belongs on the last system part, here index 1.
      EXPECT_EQ(b["system"][1]["cache_control"]["type"], "ephemeral");
      EXPECT_EQ(b["messages"][0]["role"], "user");
      EXPECT_EQ(b["messages"][0]["content"][0]["text"], "price of BTC?");
      EXPECT_EQ(b["tools"][0]["name"], "get_price");
      EXPECT_EQ(b["tools"][0]["input_schema"]["type"], "object");
    } else {
      EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + kKey);
      EXPECT_FALSE(r.header("x-api-key"));
      EXPECT_EQ(b["messages"][0], (json{{"role", "system"}, {"content", "You are a copilot.\n\n## Tools"}}));
      EXPECT_EQ(b["messages"][1], (json{{"role", "user"}, {"content", "price of BTC?"}}));
      EXPECT_EQ(b["tools"][0]["type"], "function");
      EXPECT_EQ(b["tools"][0]["function"]["name"], "get_price");
      // Without this option the OpenAI API leaves token usage out of a streamed reply, and the
      // usage checks above would have nothing to read.
      EXPECT_EQ(b["stream_options"]["include_usage"], true);
    }
  }
}

TEST(ChatClients, AssembleToolCallsFromFragments) {
  for (const auto& w : kWires) {
    SCOPED_TRACE(w.name);
    support::FakeLlmServer server;
    auto turn = LlmTurnScript::calls(
        {{"call_1", "get_price", R"({"symbol":"BTC/USDT","venue":"spot"})", 5}, {"call_2", "get_balance", "{}", 1}});
    // Text and tool calls in one turn: the text must still come through beside both calls.
    turn.text = {"Checking."};
    server.enqueue(turn);
    auto s = runStream(makeModel(w, server.url()), sampleRequest());
    ASSERT_TRUE(s.result.ok()) << s.result.error().message();
    EXPECT_EQ(s.result->text, "Checking.");
    ASSERT_EQ(s.result->toolCalls.size(), 2u);
    EXPECT_EQ(s.result->toolCalls[0].id, "call_1");
    EXPECT_EQ(s.result->toolCalls[0].name, "get_price");
    // Compared as parsed JSON, so spacing and key order in the assembled text do not matter.
    EXPECT_EQ(json::parse(s.result->toolCalls[0].arguments), (json{{"symbol", "BTC/USDT"}, {"venue", "spot"}}));
    EXPECT_EQ(s.result->toolCalls[1].name, "get_balance");
    // A call without arguments must still give a valid object; the Anthropic client fills in "{}"
    // when no input arrived.
    EXPECT_EQ(json::parse(s.result->toolCalls[1].arguments), json::object());
    // The stop reason is passed on in the provider's own words, so callers see different values
    // for the same event.
    EXPECT_EQ(s.result->stopReason, w.wire == LlmWire::Anthropic ? "tool_use" : "tool_calls");
  }
}

TEST(ChatClients, SendToolCallsAndResultsBackInTheProviderShape) {
  ChatRequest req = sampleRequest();
  // An assistant turn with no text, only two calls, followed by one result for each.
  req.messages.push_back(
      Message::assistant("", {{"c1", "get_price", R"({"symbol":"BTC"})"}, {"c2", "get_price", "{}"}}));
  req.messages.push_back(Message::tool("c1", "get_price", "100"));
  req.messages.push_back(Message::tool("c2", "get_price", "200"));
  for (const auto& w : kWires) {
    SCOPED_TRACE(w.name);
    support::FakeLlmServer server;
    server.enqueue(LlmTurnScript::says({"ok"}));
    ASSERT_TRUE(runStream(makeModel(w, server.url()), req).result.ok());
    json m = server.chatRequests().at(0).json()["messages"];
    if (w.wire == LlmWire::Anthropic) {
      // Roles alternate: both results travel in one user turn.
      ASSERT_EQ(m.size(), 3u);
      EXPECT_EQ(m[1]["role"], "assistant");
      // Anthropic takes the input as an object, so the stored argument text is parsed; the OpenAI
      // shape below keeps it as a string.
      EXPECT_EQ(m[1]["content"][0],
                (json{{"type", "tool_use"}, {"id", "c1"}, {"name", "get_price"}, {"input", {{"symbol", "BTC"}}}}));
      EXPECT_EQ(m[2]["role"], "user");
      ASSERT_EQ(m[2]["content"].size(), 2u);
      EXPECT_EQ(m[2]["content"][0]["type"], "tool_result");
      EXPECT_EQ(m[2]["content"][0]["tool_use_id"], "c1");
      EXPECT_EQ(m[2]["content"][1]["content"], "200");
    } else {
      // One system, one user and one assistant message plus two separate tool messages; results
      // are not merged in this shape.
      ASSERT_EQ(m.size(), 5u);
      // Empty text beside tool calls is sent as null, not as an empty string.
      EXPECT_TRUE(m[2]["content"].is_null());
      EXPECT_EQ(m[2]["tool_calls"][0]["function"]["arguments"], R"({"symbol":"BTC"})");
      EXPECT_EQ(m[3], (json{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "100"}}));
    }
  }
}

TEST(ChatClients, FailuresCarryTheProviderMessageButNeverTheKey) {
  struct Case {
    const char* name;
    LlmTurnScript turn;
    base::Errc code;
    const char* text;
    std::vector<std::string> pieces;
  };
  // The server's message echoes the key, which must reach the caller as ***.
  auto httpError = LlmTurnScript::fails(401, std::string("invalid x-api-key ") + kKey);
  auto streamError = LlmTurnScript::says({"partial"});
  streamError.streamError = true;
  streamError.errorMessage = "Provider disconnected";
  auto cut = LlmTurnScript::says({"partial"});
  // Here the connection breaks off inside an event, while the next script stops between events
  // without the end mark. Both must count as an incomplete reply.
  cut.cutAfterText = true;
  auto unfinished = LlmTurnScript::says({"partial"});
  unfinished.endAfterText = true;
  // A body that is not the provider's JSON is quoted cut short; a key across the cut must not
  // leave its first part behind.
  auto rawEcho = LlmTurnScript::fails(403, "");
  // 280 dots and " key " put the 19-character key at offsets 285 to 303. Shortening the text first
  // could leave a piece of the key that a search for the whole key no longer finds.
  rawEcho.errorBody = std::string(280, '.') + " key " + kKey + " refused";
  // The last field lists the pieces shown before the failure: they stay delivered although the
  // call as a whole fails. The in-stream error is of the retryable kind, yet it is not retried
  // once "partial" is out.
  const std::vector<Case> cases = {
      {"http error", httpError, base::Errc::Other, "API error 401: invalid x-api-key ***", {}},
      {"long plain body", rawEcho, base::Errc::Other, "API error 403: ....", {}},
      {"in-stream error", streamError, base::Errc::Unavailable, "Provider disconnected", {"partial"}},
      {"cut mid-event", cut, base::Errc::ConnectionClosed, "complete", {"partial"}},
      {"no end mark", unfinished, base::Errc::ConnectionClosed, "ended before", {"partial"}},
  };
  for (const auto& w : kWires) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(w.name) + " " + c.name);
      support::FakeLlmServer server;
      server.enqueue(c.turn);
      auto s = runStream(makeModel(w, server.url()), sampleRequest());
      ASSERT_FALSE(s.result.ok());
      EXPECT_EQ(s.result.error().code(), c.code);
      EXPECT_NE(s.result.error().message().find(c.text), std::string::npos) << s.result.error().message();
      // Looks for the first eight characters, "sk-test-", so a truncated key fails the check as
      // well as a whole one.
      EXPECT_EQ(s.result.error().report().find(std::string(kKey).substr(0, 8)), std::string::npos)
          << s.result.error().report();
      EXPECT_EQ(s.pieces, c.pieces);
    }
  }
}

TEST(ChatClients, RetryARateLimitBeforeTheStreamStarts) {
  for (const auto& w : kWires) {
    SCOPED_TRACE(w.name);
    support::FakeLlmServer server;
    auto limited = LlmTurnScript::fails(429, "slow down");
    // Asks for a retry without any wait.
    limited.headers = {{"Retry-After", "0"}};
    server.enqueue(limited);
    server.enqueue(LlmTurnScript::says({"hi"}));
    auto s = runStream(makeModel(w, server.url()), sampleRequest());
    ASSERT_TRUE(s.result.ok()) << s.result.error().message();
    EXPECT_EQ(s.result->text, "hi");
    EXPECT_EQ(server.chatRequests().size(), 2u);

    // Once the retries are spent the last refusal is the error.
    for (int i = 0; i < 3; ++i) server.enqueue(limited);
    auto spent = runStream(makeModel(w, server.url()), sampleRequest());
    ASSERT_FALSE(spent.result.ok());
    EXPECT_EQ(spent.result.error().code(), base::Errc::Unavailable);
    EXPECT_EQ(server.chatRequests().size(), 5u);
  }
}

TEST(ChatClients, RetryAnInStreamOverloadOnlyWhileNothingWasShown) {
  for (const auto& w : kWires) {
    SCOPED_TRACE(w.name);
    support::FakeLlmServer server;
    // No text comes before the error, so nothing has been shown and a second try cannot repeat
    // output to the user.
    auto early = LlmTurnScript::says({});
    early.streamError = true;
    server.enqueue(early);
    server.enqueue(LlmTurnScript::says({"recovered"}));
    auto s = runStream(makeModel(w, server.url()), sampleRequest());
    ASSERT_TRUE(s.result.ok()) << s.result.error().message();
    // The caller sees only the second try; the failed one leaves no trace in the pieces.
    EXPECT_EQ(s.pieces, std::vector<std::string>{"recovered"});
    EXPECT_EQ(server.chatRequests().size(), 2u);
  }
}

TEST(FakeLlmServer, RoutedRequestsLeaveTheQueueAlone) {
  support::FakeLlmServer server;
  server.setRouter([](const json& body) -> std::optional<LlmTurnScript> {
    // Matches anywhere in the request body; returning no script sends the request on to the queue.
    if (body.dump().find("Write a title") != std::string::npos) return LlmTurnScript::says({"BTC price"});
    return std::nullopt;
  });
  // Only one reply is queued and the title request runs first. Had it taken that reply, the chat
  // call would get the wrong answer.
  server.enqueue(LlmTurnScript::says({"the chat reply"}));
  ChatRequest title;
  title.messages = {Message::user("Write a title for: price of BTC?")};
  auto t = runStream(makeModel(kWires[0], server.url()), title);
  auto c = runStream(makeModel(kWires[0], server.url()), sampleRequest());
  ASSERT_TRUE(t.result.ok() && c.result.ok());
  EXPECT_EQ(t.result->text, "BTC price");
  EXPECT_EQ(c.result->text, "the chat reply");
}

TEST(ChatClients, AbortMidStreamClosesTheConnection) {
  for (const auto& w : kWires) {
    SCOPED_TRACE(w.name);
    support::FakeLlmServer server;
    auto stall = LlmTurnScript::says({"first"});
    // The server goes quiet after "first", so only the abort or a time-out can end the call.
    stall.stallAfterText = true;
    server.enqueue(stall);
    auto signal = base::AbortSignal::make();
    // Uses its own loop because the text callback has to fire the signal, while the one in
    // runStream() only records pieces.
    boost::asio::io_context io;
    std::optional<base::Result<ChatResult>> out;
    auto model = makeModel(w, server.url());
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          // The first text piece fires the abort, as a closed front-end connection would.
          out.emplace(co_await model->stream(
              sampleRequest(), [&](const std::string&) { signal->abort(); }, signal));
        },
        boost::asio::detached);
    // Longer than the client's 2-second idle limit, so an ignored abort would surface as a
    // time-out and fail the code check below.
    io.run_for(3s);
    ASSERT_TRUE(out);
    ASSERT_FALSE(out->ok());
    EXPECT_EQ(out->error().code(), base::Errc::Cancelled);
    // Returning an error is not enough: the server must also see the client drop its connection.
    EXPECT_TRUE(server.http().wait_abandoned(1, 2s));
  }
}

// For a reasoning model on the OpenAI wire the limit moves to max_completion_tokens and both
// sampling values are dropped. The wire decides as well as the name: "o3-mini" is treated this
// way, "openai/o3-mini" through the router is not.
TEST(ChatClients, ReasoningModelsTakeMaxCompletionTokensAndNoSampling) {
  struct Case {
    const Wire& wire;
    const char* model;
    bool reasoning;
  };
  // The router takes max_tokens for every model and drops what a model does not support.
  const Case cases[] = {{kWires[1], "o3-mini", true},       {kWires[1], "o1", true},
                        {kWires[1], "gpt-5", true},         {kWires[1], "gpt-5-mini-2025-08-07", true},
                        {kWires[1], "gpt-5.1", true},       {kWires[1], "gpt-4o", false},
                        {kWires[1], "gpt-4.1-mini", false}, {kWires[2], "openai/o3-mini", false},
                        {kWires[2], "openai/gpt-5", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    support::FakeLlmServer server;
    server.enqueue(LlmTurnScript::says({"x"}));
    ASSERT_TRUE(runStream(makeModel(c.wire, server.url(), c.model), sampleRequest()).result.ok());
    json b = server.chatRequests().at(0).json();
    // Exactly one of the two limit names may be present, so these two checks always expect
    // opposite answers.
    EXPECT_EQ(b.contains("max_completion_tokens"), c.reasoning);
    EXPECT_EQ(b.contains("max_tokens"), !c.reasoning);
    EXPECT_EQ(b.contains("temperature"), !c.reasoning);
    EXPECT_EQ(b.contains("top_p"), !c.reasoning);
  }
}

// The id is split at its dashes. "claude-opus-4-1-20250805" gives major 4 and minor 1, so top_p is
// dropped. In "claude-sonnet-4-20250514" the third part is too long for a minor version, which
// leaves 4.0 and keeps both settings. "claude-3-5-sonnet-20241022" has a number where the family
// should be and keeps both too; "claude-opus-5" is refused on its major version alone.
TEST(ChatClients, NewerClaudeModelsGetTemperatureWithoutTopP) {
  struct Case {
    const char* model;
    // An empty value means the setting is not configured; the rule applies only when both are.
    std::optional<double> temperature, topP;
    bool wantTemperature, wantTopP;
  } cases[] = {
      {"claude-sonnet-4-20250514", 0.3, 0.9, true, true},
      {"claude-opus-4-20250514", 0.3, 0.9, true, true},
      {"claude-3-5-sonnet-20241022", 0.3, 0.9, true, true},
      {"claude-opus-4-1-20250805", 0.3, 0.9, true, false},
      {"claude-opus-4-1", 0.3, 0.9, true, false},
      {"claude-opus-4-5", 0.3, 0.9, true, false},
      {"claude-sonnet-4-5-20250929", 0.3, 0.9, true, false},
      {"claude-haiku-4-5", 0.3, 0.9, true, false},
      {"claude-opus-5", 0.3, 0.9, true, false},
      {"claude-sonnet-4-5", std::nullopt, 0.9, false, true},  // one setting alone is taken
      {"claude-sonnet-4-5", 0.3, std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    support::FakeLlmServer server;
    server.enqueue(LlmTurnScript::says({"x"}));
    // Built by hand because makeModel() always sets both sampling values.
    ChatModelOptions o;
    o.provider = "anthropic";
    o.model = c.model;
    o.temperature = c.temperature;
    o.topP = c.topP;
    o.apiKey = kKey;
    o.baseUrl = server.url();
    ASSERT_TRUE(runStream(makeAnthropicModel(o), sampleRequest()).result.ok());
    json b = server.chatRequests().at(0).json();
    EXPECT_EQ(b.contains("temperature"), c.wantTemperature);
    EXPECT_EQ(b.contains("top_p"), c.wantTopP);
  }
}

TEST(ChatClients, SystemPartsBecomeParagraphsOfOneSystemText) {
  ChatRequest req = sampleRequest();
  // Covers the ways parts can meet: one that begins with its own blank line, an empty one, and one
  // that needs a separator. The joined text has exactly one blank line at each joint, and the
  // empty part adds none.
  req.system = {"You are a copilot. You have standard tools.", "\n\n## `write_todos`\nPlan.", "",
                "[Conversation summary so far]\nBought BTC."};
  // Only the OpenAI shape joins the parts; the Anthropic client sends each non-empty part as its
  // own block.
  for (const auto& w : {kWires[1], kWires[2]}) {
    SCOPED_TRACE(w.name);
    support::FakeLlmServer server;
    server.enqueue(LlmTurnScript::says({"x"}));
    ASSERT_TRUE(runStream(makeModel(w, server.url()), req).result.ok());
    EXPECT_EQ(server.chatRequests().at(0).json()["messages"][0]["content"],
              "You are a copilot. You have standard tools.\n\n## `write_todos`\nPlan.\n\n"
              "[Conversation summary so far]\nBought BTC.");
  }
}

TEST(ChatClients, AnthropicGetsNoBlankTextBlocks) {
  ChatRequest req = sampleRequest();
  // The blank text is dropped but the call stays, so this turn survives with one block.
  req.messages.push_back(Message::assistant(" \n", {{"c1", "get_price", "{}"}}));
  req.messages.push_back(Message::tool("c1", "get_price", "100"));
  // Nothing is left of this message, so it disappears. The tool result before it and the user text
  // after it then become neighbours and share one turn.
  req.messages.push_back(Message::assistant("\t"));
  // An ideographic space: blank as Unicode sees it, though not to a trim that knows only ASCII.
  req.messages.push_back(Message::user("\u3000"));
  req.messages.push_back(Message::user("and ETH?"));
  support::FakeLlmServer server;
  server.enqueue(LlmTurnScript::says({"x"}));
  ASSERT_TRUE(runStream(makeModel(kWires[0], server.url()), req).result.ok());
  json m = server.chatRequests().at(0).json()["messages"];
  // Six messages shrink to three turns: the question, the tool call, and the result together with
  // the last user text.
  ASSERT_EQ(m.size(), 3u) << m.dump();
  EXPECT_EQ(m[1]["content"].size(), 1u) << "only the tool call is left of the blank reply";
  EXPECT_EQ(m[1]["content"][0]["type"], "tool_use");
  ASSERT_EQ(m[2]["content"].size(), 2u) << m[2].dump();
  EXPECT_EQ(m[2]["content"][0]["type"], "tool_result");
  EXPECT_EQ(m[2]["content"][1]["text"], "and ETH?");
}

// Leaves the sampling values, time-outs and size limits at their defaults, so each test sets just
// the one it is about.
ChatModelOptions openAiOptions(const std::string& url) {
  ChatModelOptions o;
  o.provider = "openai";
  o.model = "gpt-4o";
  o.apiKey = kKey;
  o.baseUrl = url;
  return o;
}

TEST(ChatClients, AStalledProviderTimesOut) {
  support::FakeLlmServer server;
  auto stall = LlmTurnScript::says({"first"});
  stall.stallAfterText = true;
  server.enqueue(stall);
  ChatModelOptions o = openAiOptions(server.url());
  // Far below the 5 seconds runStream() allows, so the client's own limit is what ends the call.
  o.idleTimeout = 200ms;
  auto s = runStream(makeOpenAiModel(o), sampleRequest());
  ASSERT_FALSE(s.result.ok());
  EXPECT_EQ(s.result.error().code(), base::Errc::TimedOut);
  // Text that arrived before the stall stays delivered, and appears once because the call is not
  // repeated.
  EXPECT_EQ(s.pieces, std::vector<std::string>{"first"});
}

}  // namespace

namespace {

// A 200 stream whose events carry fields of the wrong type must end the call with an error,
// not an exception out of the stream (which would take down the turn's task) nor a reply.
TEST(ChatClients, MalformedStreamEventsFailTheCall) {
  struct Case {
    std::string name;
    size_t wire;  // index into kWires
    // The payload of each server-sent event, in order, without the "data: " prefix.
    std::vector<std::string> events;
  };
  // A valid opening, so the event after it is what the call fails on.
  const std::string start = R"({"type":"message_start","message":{"usage":{"input_tokens":3}}})";
  // Closes most Anthropic cases properly. A client that skipped the bad event would then reach a
  // normal end and return a reply, which the test would catch.
  const std::string stop = R"({"type":"message_stop"})";
  // Nested far enough that copying or writing the value would overflow the stack.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // Most Anthropic cases put a wrong type where json::value() expects another, such as the text
  // "0" for an integer index; it throws, and the client turns that into an error. The unclosed
  // tool call has no wrong type at all: it is found only after the stream, as a tool block still
  // waiting for its stop event.
  const Case cases[] = {
      {"index as text",
       0,
       {start, R"({"type":"content_block_start","index":"0","content_block":{"type":"text"}})", stop}},
      {"content block not an object",
       0,
       {start, R"({"type":"content_block_start","index":0,"content_block":"text"})", stop}},
      {"delta text null",
       0,
       {start, R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":null}})", stop}},
      {"type a number", 0, {start, R"({"type":7})", stop}},
      {"error message a number", 0, {start, R"({"type":"error","error":{"type":"api_error","message":5}})"}},
      {"openai event not an object", 1, {R"([1,2])", "[DONE]"}},
      {"tool call block never closed",
       0,
       {start, R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t1","name":"x"}})",
        R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})", stop}},
      {"tool input nested beyond reason",
       0,
       {start,
        R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","input":{"a":)" + deep + "}}}",
        stop}},
      {"openai delta nested beyond reason", 1, {R"({"choices":[{"delta":{"content":)" + deep + "}}]}", "[DONE]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::FakeLlmServer server;
    support::HttpReply reply;
    reply.headers = {{"content-type", "text/event-stream"}};
    // Sends no "event:" line, so the kind of event has to come from the JSON itself.
    for (const auto& e : c.events) reply.parts.push_back({"data: " + e + "\n\n"});
    server.http().enqueue(reply);
    auto s = runStream(makeModel(kWires[c.wire], server.url()), sampleRequest());
    ASSERT_FALSE(s.result.ok());
    // The error must name the provider's API, whichever check caught the event.
    EXPECT_NE(s.result.error().message().find(kWires[c.wire].wire == LlmWire::Anthropic ? "Anthropic" : "OpenAI"),
              std::string::npos)
        << s.result.error().message();
  }
}

}  // namespace

namespace {

// A stream whose line never ends keeps bytes coming, so no idle time-out fires: the call ends
// at the event size limit instead of holding ever more of it.
TEST(ChatClients, AnEventBeyondTheSizeLimitFailsTheCall) {
  support::FakeLlmServer server;
  support::HttpReply reply;
  reply.headers = {{"content-type", "text/event-stream"}};
  reply.framing = support::HttpReply::Framing::Chunked;
  // Opens a data line that no later part ends, so the client never has a complete event to handle.
  reply.parts.push_back({"data: "});
  // 16 parts of 16384 bytes make 262144, four times the limit set below, so the limit is passed
  // well before the parts run out.
  for (int i = 0; i < 16; ++i) reply.parts.push_back({std::string(16384, 'a')});
  // Keeps the connection open after the last part, so the end of the stream cannot be what stops
  // the call.
  reply.hang = true;
  server.http().enqueue(reply);
  ChatModelOptions o = openAiOptions(server.url());
  o.idleTimeout = 2s;
  o.maxEventBytes = 64 * 1024;
  auto s = runStream(makeOpenAiModel(o), sampleRequest());
  ASSERT_FALSE(s.result.ok());
  // Tells the size limit apart from the idle time-out, which would give TimedOut.
  EXPECT_EQ(s.result.error().code(), base::Errc::InvalidInput);
  // The limit appears in bytes: 64 * 1024 is 65536.
  EXPECT_EQ(s.result.error().message(), "OpenAI stream sent an event larger than 65536 bytes");
}

}  // namespace
