/*
 * Checks the path of a chat turn at two levels. The lower tests call the text helpers directly, or
 * feed hand-made run events to a TurnEventMapper whose sink records the serialized stream events,
 * so they need no model and no event loop. The upper tests run runChatTurn on a real agent graph
 * whose providers talk to a local fake server, then compare the events sent with the request
 * bodies the server received. There the scripted replies must be queued before the turn starts,
 * one for each model request the turn will make.
 */
#include "deep_agent/service/turn_runner.hpp"

#include <gtest/gtest.h>

#include "base/utf8.hpp"

#include "deep_agent/service/session_title.hpp"
#include "support/http_async.hpp"
#include "support/llm_fake_server.hpp"

namespace deep_agent {
namespace {

using nlohmann::json;

// Keeps events as serialized text, so comparisons cover the order of the keys as well as their
// values. The sink holds a pointer to this object: a Recorder has to be declared before the mapper
// that uses it and must not be moved afterwards.
struct Recorder {
  std::vector<std::string> lines;
  OnStreamEvent sink() {
    return [this](StreamEventJson e) { lines.push_back(e.dump()); };
  }
};

// Argument order follows RunEvent's fields, as the aggregate is filled by position. Metadata
// defaults to an empty object rather than null.
agent::RunEvent ev(std::string kind, std::string runId, std::string name, json data, json metadata = json::object()) {
  return agent::RunEvent{std::move(kind), std::move(runId), std::move(name), std::move(data), std::move(metadata)};
}
// The text sits under chunk.content, where the mapper looks for streamed text. The run id is the
// same for each chunk, so consecutive calls look like one model response.
agent::RunEvent chunk(std::string text) {
  return ev("on_chat_model_stream", "m1", "model", {{"chunk", {{"content", text}}}});
}

// Pairs of near misses fix the limits of the rules: "Done.## Next" is split but "issue#12 open" is
// not, and "items: - one" is split but "well-known" is not. A break is inserted without removing
// the blank before it, hence "items: \n- one". An unfinished escape such as ESC "[12" loses just
// the ESC byte, so readable text after it is not swallowed.
TEST(SanitizeToolText, CleansAsTheTranscriptNeeds) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"crlf runs shrink to one blank line", "alpha\r\n\r\n\r\n\r\nbeta", "alpha\n\nbeta"},
      {"lone carriage return is a line feed", "a\rb", "a\nb"},
      {"colour escapes go", "\x1b[1;31mred\x1b[0m text", "red text"},
      {"escape without final byte loses only the control characters", "a\x1b[12", "a[12"},
      {"control characters go, tab stays", std::string("a\x01\x07\tb\x7f", 6), "a\tb"},
      {"leading heading stays whole", "## Title\nbody", "## Title\nbody"},
      {"heading glued to a sentence moves down", "Done.## Next", "Done.\n## Next"},
      {"seven hashes are no heading", "x####### y", "x####### y"},
      {"hash inside a word stays", "issue#12 open", "issue#12 open"},
      {"dash item after text moves down", "items: - one", "items: \n- one"},
      {"dash without blank stays", "well-known", "well-known"},
      {"closing stars of bold stay together", "**BTC/USDT** today", "**BTC/USDT** today"},
      {"a rule of dashes stays whole", "total --- end", "total --- end"},
      {"star item after text moves down", "notes: * one", "notes: \n* one"},
      {"ends are trimmed, also unicode spaces", "\u00a0  hi \n\n", "hi"},
      {"four line feeds become two", "a\n\n\n\nb", "a\n\nb"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    // Names the table row in a failure message, since the rows share a single EXPECT line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitizeToolText(c.in), c.out);
  }
}

// The whitespace after the marker is what decides: "1. first" matches while "1." and "3.14 pi" do
// not. A no-break space counts as whitespace too, and seven hashes are one too many for a heading.
TEST(BlockMarker, MatchesOnlyAtTheStart) {
  struct Case {
    const char* text;
    bool marker;
  } cases[] = {
      {"## Steps", true},    {"# a", true},      {"###### six", true},  {"####### seven", false},
      {"#tag", false},       {"- item", true},   {"* item", true},      {"+ item", true},
      {"-5 degrees", false}, {"1. first", true}, {"12. twelfth", true}, {"3.14 pi", false},
      {"1.", false},         {"x ## y", false},  {"", false},           {"-\u00a0nbsp", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(startsWithBlockMarker(c.text), c.marker);
  }
}

// Six chunks give eight events, because an inserted line break travels as a token of its own and
// the model's pieces stay unchanged. "## Steps" follows ":" and gets a break; "- no break" follows
// a blank and gets none; "2. numbered" follows the "k" of "blank" and gets one; "3.5" is no
// marker. The reply text must equal the tokens joined, breaks included.
TEST(TurnEventMapper, InsertsLineBreakBeforeBlockMarkerAfterText) {
  Recorder r;
  TurnEventMapper m(r.sink(), Logger());
  m.onRunEvent(chunk("Here is the plan:"));
  m.onRunEvent(chunk("## Steps"));
  m.onRunEvent(chunk(" and "));
  m.onRunEvent(chunk("- no break after a blank"));
  m.onRunEvent(chunk("2. numbered"));
  m.onRunEvent(chunk("3.5 is a number"));
  std::vector<std::string> want = {
      R"({"type":"token","content":"Here is the plan:"})",
      R"({"type":"token","content":"\n"})",
      R"({"type":"token","content":"## Steps"})",
      R"({"type":"token","content":" and "})",
      R"({"type":"token","content":"- no break after a blank"})",
      R"({"type":"token","content":"\n"})",
      R"({"type":"token","content":"2. numbered"})",
      R"({"type":"token","content":"3.5 is a number"})",
  };
  EXPECT_EQ(r.lines, want);
  EXPECT_EQ(m.finalResponse(), "Here is the plan:\n## Steps and - no break after a blank\n2. numbered3.5 is a number");
}

// A provider may cut a reply anywhere, so where the cut falls must not change the text unless a
// real block starts there.
TEST(TurnEventMapper, MarkerThatContinuesTheTextsLastRunGetsNoBreak) {
  // Replies as the model writes them; a break may only ever come before a real block.
  struct Case {
    // In the first four rows shown equals reply, so their cut merely marks the risky place. In the
    // last three it is the one split that earns a break: "Here is the plan:" is 17 characters
    // long, so cut 17 leaves "## Steps" as the second piece, while cut 18 leaves "# Steps" after a
    // "#", which continues that run.
    const char* reply;
    const char* shown;  // when split before `cut`
    size_t cut;
  } cases[] = {
      {"**BTC/USDT** today:", "**BTC/USDT** today:", 11},
      {"In 2024. Then", "In 2024. Then", 6},
      {"x ## y", "x ## y", 3},
      {"a -- b", "a -- b", 3},
      {"Here is the plan:## Steps", "Here is the plan:\n## Steps", 17},
      {"Options:- one", "Options:\n- one", 8},
      {"**Plan**1. Buy", "**Plan**\n1. Buy", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    std::string reply = c.reply;
    // Tries each split that leaves both pieces non-empty, not just the risky one, so a break added
    // at some harmless position fails too.
    for (size_t cut = 1; cut < reply.size(); ++cut) {
      Recorder r;
      TurnEventMapper m(r.sink(), Logger());
      m.onRunEvent(chunk(reply.substr(0, cut)));
      m.onRunEvent(chunk(reply.substr(cut)));
      SCOPED_TRACE(cut);
      EXPECT_EQ(m.finalResponse(), cut == c.cut ? std::string(c.shown) : reply);
    }
  }
  // Joining the parts of a list follows the same rule as streaming: the second star closes the
  // bold span, so neither a line break nor a blank may come between the parts.
  EXPECT_EQ(extractTextContent(
                json::array({{{"type", "text"}, {"text", "**BTC/USDT*"}}, {{"type", "text"}, {"text", "* today"}}})),
            "**BTC/USDT** today");
}

// The four lines are token, tool_start, tool_end, token. "subagent talk" arrives while c1 is open
// and appears neither on the stream nor in the final reply. Both the input object and the compact
// JSON text in the result are written out with an indent of two.
TEST(TurnEventMapper, ToolRunsPairAndHideTextInsideThem) {
  Recorder r;
  TurnEventMapper m(r.sink(), Logger());
  m.onRunEvent(chunk("Checking."));
  m.onRunEvent(
      ev("on_tool_start", "c1", "task", {{"input", {{"description", "look"}, {"subagent_type", "research"}}}}));
  m.onRunEvent(chunk("subagent talk"));
  m.onRunEvent(
      ev("on_tool_end", "c1", "task",
         {{"output", {{"type", "tool"}, {"name", "task"}, {"tool_call_id", "c1"}, {"content", R"({"ok":true})"}}}}));
  m.onRunEvent(chunk(" Done"));
  ASSERT_EQ(r.lines.size(), 4u);
  EXPECT_EQ(
      r.lines[1],
      R"({"type":"tool_start","toolName":"task","toolCallId":"c1","args":"{\n  \"description\": \"look\",\n  \"subagent_type\": \"research\"\n}"})");
  EXPECT_EQ(r.lines[2], R"({"type":"tool_end","toolName":"task","toolCallId":"c1","result":"{\n  \"ok\": true\n}"})");
  EXPECT_EQ(m.finalResponse(), "Checking. Done");
}

// A start with an empty name cannot be shown yet, so nothing is sent until the end event supplies
// "get_price" from its output. Then the held start goes out first, keeping the start before end
// order the front end pairs on. Its input is JSON text, which is parsed and indented like an
// object.
TEST(TurnEventMapper, NamelessStartIsHeldUntilItsEnd) {
  Recorder r;
  TurnEventMapper m(r.sink(), Logger());
  m.onRunEvent(ev("on_tool_start", "c9", "", {{"input", "{\"a\":1}"}}));
  EXPECT_TRUE(r.lines.empty());
  m.onRunEvent(ev("on_tool_end", "c9", "", {{"output", {{"name", "get_price"}, {"content", "42 USD"}}}}));
  std::vector<std::string> want = {
      R"({"type":"tool_start","toolName":"get_price","toolCallId":"c9","args":"{\n  \"a\": 1\n}"})",
      R"({"type":"tool_end","toolName":"get_price","toolCallId":"c9","result":"42 USD"})",
  };
  EXPECT_EQ(r.lines, want);
}

// Without a run id no later end could be matched to this start. Holding it, or counting it as
// open, would hide the rest of the reply, so it is sent at once as "unknown" and the text after it
// still shows. Input that is not JSON is passed on as it is.
TEST(TurnEventMapper, StartWithoutRunIdIsSentAtOnceAndHoldsNoText) {
  Recorder r;
  TurnEventMapper m(r.sink(), Logger());
  m.onRunEvent(ev("on_tool_start", "", "", {{"input", "raw text"}}));
  m.onRunEvent(chunk("still shown"));
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[0], R"({"type":"tool_start","toolName":"unknown","toolCallId":"","args":"raw text"})");
  EXPECT_EQ(m.finalResponse(), "still shown");
}

// The error sends no event of its own, so the two lines are the start and the later token. It must
// still close c2: a run left open would drop the text that follows.
TEST(TurnEventMapper, FailedToolClosesItsRunWithoutEnd) {
  Recorder r;
  TurnEventMapper m(r.sink(), Logger());
  m.onRunEvent(ev("on_tool_start", "c2", "get_total_value", {{"input", json::object()}}));
  m.onRunEvent(ev("on_tool_error", "c2", "get_total_value", {{"error", "boom"}}));
  m.onRunEvent(chunk("After the failure"));
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[0], R"({"type":"tool_start","toolName":"get_total_value","toolCallId":"c2","args":"{}"})");
  EXPECT_EQ(m.finalResponse(), "After the failure");
}

// Usage is replaced, not summed: 12 and 5 from the second response win over 100 and 1, and the
// missing total is worked out as 12 + 5 = 17. The third response has an empty usage object, which
// must not wipe out the earlier counts. With no text and no usage, done carries the fallback reply
// and leaves tokenUsage out.
TEST(TurnEventMapper, DoneCarriesTheLastUsageOrNone) {
  {
    Recorder r;
    TurnEventMapper m(r.sink(), Logger());
    EXPECT_EQ(m.doneEvent().dump(), R"({"type":"done","finalResponse":"No response from agent"})");
  }
  Recorder r;
  TurnEventMapper m(r.sink(), Logger());
  m.onRunEvent(ev("on_chat_model_end", "m1", "x",
                  {{"output", {{"usage_metadata", {{"input_tokens", 100}, {"output_tokens", 1}}}}}}));
  m.onRunEvent(ev("on_chat_model_end", "m2", "x",
                  {{"output", {{"usage_metadata", {{"input_tokens", 12}, {"output_tokens", 5}}}}}}));
  m.onRunEvent(ev("on_chat_model_end", "m3", "x", {{"output", {{"usage_metadata", json::object()}}}}));
  m.onRunEvent(chunk("ok"));
  EXPECT_EQ(
      m.doneEvent().dump(),
      R"({"type":"done","finalResponse":"ok","tokenUsage":{"inputTokens":12,"outputTokens":5,"totalTokens":17}})");
}

// A reported total is kept even when it differs from the sum: 3 and 4 with a total of 9 stay 9. A
// total is computed just when both counts are known, so the row with the unreadable "x" has none.
// The first name found decides: "x" under prompt_tokens makes the input count absent even though
// input_tokens holds 5.
TEST(TokenUsage, ReadsEveryPlaceAndSpelling) {
  struct Case {
    const char* name;
    json data;
    std::optional<int64_t> in, out, total;
  } cases[] = {
      {"openai names in output.usage",
       {{"output", {{"usage", {{"prompt_tokens", 3}, {"completion_tokens", 4}, {"total_tokens", 9}}}}}},
       3,
       4,
       9},
      {"prompt tokens as text",
       {{"output", {{"usage", {{"prompt_tokens", "30"}, {"completion_tokens", 2}}}}}},
       30,
       2,
       32},
      {"empty text is zero", {{"output", {{"usage", {{"input_tokens", ""}, {"output_tokens", 2}}}}}}, 0, 2, 2},
      {"bad text is absent, later name not tried",
       {{"output", {{"usage", {{"prompt_tokens", "x"}, {"input_tokens", 5}, {"output_tokens", 2}}}}}},
       std::nullopt,
       2,
       std::nullopt},
      {"only total", {{"output", {{"usage_metadata", {{"totalTokens", 8}}}}}}, std::nullopt, std::nullopt, 8},
      {"chunk response metadata first",
       {{"chunk", {{"response_metadata", {{"token_usage", {{"inputTokens", 1}, {"outputTokens", 1}}}}}}}},
       1,
       1,
       2},
      {"llm_output",
       {{"output", {{"llm_output", {{"token_usage", {{"prompt_tokens", 2}, {"completion_tokens", 2}}}}}}}},
       2,
       2,
       4},
      {"first generation's message",
       json::parse(
           R"({"output":{"generations":[[{"message":{"usage_metadata":{"input_tokens":7,"output_tokens":1}}}]]}})"),
       7, 1, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = extractTokenUsage(ev("on_chat_model_end", "m", "x", c.data));
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->inputTokens, c.in);
    EXPECT_EQ(u->outputTokens, c.out);
    EXPECT_EQ(u->totalTokens, c.total);
  }
  // An object with no known count name gives no usage at all, rather than a usage with three
  // absent counts.
  EXPECT_FALSE(extractTokenUsage(ev("on_chat_model_end", "m", "x", {{"output", {{"usage", {{"other", 1}}}}}})));
}

// The result is looked for in content, then in kwargs.content when content is blank, and failing
// both the whole object is written out. An output that is itself JSON text is parsed first, so
// {"content":"inner"} gives "inner". The key "y" stands before "x" because nlohmann::json sorts
// object keys by default: passing the text through it would swap them.
TEST(ToolResult, ExtractsAndCleans) {
  // Writing this back out as JSON would overflow the stack.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  struct Case {
    const char* name;
    json output;
    std::string result;
  } cases[] = {
      {"tool message with compact JSON, keys in their order",
       {{"type", "tool"}, {"content", R"({"success":true,"data":{"y":1,"x":2}})"}},
       "{\n  \"success\": true,\n  \"data\": {\n    \"y\": 1,\n    \"x\": 2\n  }\n}"},
      {"plain text content", {{"content", "line1\r\nline2"}}, "line1\nline2"},
      {"kwargs content when content is blank",
       {{"content", "  "}, {"kwargs", {{"content", "from kwargs"}}}},
       "from kwargs"},
      {"JSON text of an object", R"({"content":"inner"})", "inner"},
      {"text that is not JSON", "just words", "just words"},
      {"absent", json(), ""},
      {"object without content", {{"a", 1}}, "{\n  \"a\": 1\n}"},
      {"content nested beyond reason stays text", {{"content", deep}}, deep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extractToolResult(c.output), c.result);
  }
}

// A blank is added between "word" and "next", and a line break before "## A". The part without a
// type is skipped while the one of type "t" counts as text; "a " already ends in a blank, so the
// join adds none. Content that is neither text nor a list gives an empty string.
TEST(TextContent, JoinsPartsAtTheirBoundaries) {
  EXPECT_EQ(extractTextContent("as is"), "as is");
  EXPECT_EQ(
      extractTextContent(json::array({{{"type", "text"}, {"text", "word"}}, {{"type", "text"}, {"text", "next"}}})),
      "word next");
  EXPECT_EQ(
      extractTextContent(json::array({{{"type", "text"}, {"text", "Plan:"}}, {{"type", "text"}, {"text", "## A"}}})),
      "Plan:\n## A");
  EXPECT_EQ(extractTextContent(json::array(
                {{{"type", "text"}, {"text", "a "}}, {{"text", "no type"}}, {{"type", "t"}, {"text", "b"}}})),
            "a b");
  EXPECT_EQ(extractTextContent(json(5)), "");
}

// A whole turn on the agent graph, its model talking to the fake provider. Given tools are the
// main agent's own (as MCP tools are), so the model can call them directly.
struct ProviderTurn {
  // Declared before providers, so it is destroyed after them and the server outlives the clients
  // that hold its address.
  support::FakeLlmServer llm;
  std::vector<std::string> events;
  // createDeepAgentGraph takes the providers by reference, so they are kept in the fixture rather
  // than as a local of graph(), and stay alive while run() uses the graph.
  std::unique_ptr<llm::LlmProviders> providers;

  GraphPtr graph(const std::string& provider, std::vector<Tool> tools = {}) {
    // Both base URLs point at the fake server, so either provider's requests end up there, and the
    // keys just need to be present.
    std::map<std::string, std::string> env = {{"ANTHROPIC_API_KEY", "k"},
                                              {"OPENAI_API_KEY", "k"},
                                              {"TAVIK_ANTHROPIC_BASE_URL", llm.url()},
                                              {"TAVIK_OPENAI_BASE_URL", llm.url()}};
    llm::LlmProviders::Options o;
    // The map is captured by value because the lookup is stored in the options and may be called
    // after this function has returned. A variable not listed reads as unset, so the real
    // environment has no influence on the test.
    o.env = [env](const std::string& n) -> std::optional<std::string> {
      auto it = env.find(n);
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    providers = std::make_unique<llm::LlmProviders>(o);
    McpLoadResult mcp;
    mcp.tools = std::move(tools);
    std::string model = provider == "anthropic" ? "claude-sonnet-4-20250514" : "gpt-4o";
    auto g = agent::createDeepAgentGraph({}, nullptr, nullptr, std::move(mcp),
                                         {provider, model, 2048, std::nullopt, std::nullopt}, *providers);
    EXPECT_TRUE(g.ok());
    return std::make_shared<agent::GraphResult>(std::move(g).value());
  }

  bool run(GraphPtr graph, std::string message, json history) {
    // The callback appends to this fixture's events, so the fixture has to outlive the turn;
    // run_for is waited on here before returning.
    TurnInput in{std::move(message), std::move(history), [this](StreamEventJson e) { events.push_back(e.dump()); }, {}};
    in.options.threadId = "t1";
    // The default TokenOpts has no summary model, so no summarising request can use up a scripted
    // reply.
    auto st = support::run_for(runChatTurn(std::move(graph), TokenOpts{}, std::move(in)));
    // An outcome without a status counts as a failed turn, just like a status that holds an error.
    return st && st->ok();
  }
};

json entry(const char* role, const char* content) { return {{"role", role}, {"content", content}, {"timestamp", 1}}; }

// The message is added only when the history does not already end with it. The second row guards
// against removing repeats by text alone: the earlier "again?" is a turn of its own and must stay,
// so two copies are expected and not one or three.
TEST(ChatTurn, TheNewMessageReachesTheModelOnce) {
  struct Case {
    const char* name;
    json history;
    std::vector<std::string> userTexts;  // every user text of the request, in order
  } cases[] = {
      {"front end: the history ends with the message",
       json::array({entry("user", "first"), entry("assistant", "answer"), entry("user", "again?")}),
       {"first", "again?"}},
      {"the same words asked twice stay twice",
       json::array({entry("user", "again?"), entry("assistant", "yes"), entry("user", "again?")}),
       {"again?", "again?"}},
      {"a client that sends only the earlier turns",
       json::array({entry("user", "first"), entry("assistant", "answer")}),
       {"first", "again?"}},
  };
  for (const char* provider : {"anthropic", "openai"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(provider) + ": " + c.name);
      ProviderTurn t;
      t.llm.enqueue(support::LlmTurnScript::says({"ok"}));
      ASSERT_TRUE(t.run(t.graph(provider), "again?", c.history));
      std::vector<std::string> texts;
      json body = t.llm.chatRequests().at(0).json();
      for (const auto& m : body["messages"]) {
        if (m["role"] != "user") continue;
        // User content may be a plain string or a list of parts, depending on the provider's
        // format, so both are flattened into one list of texts. A part without text adds an empty
        // string, which would show up as a mismatch.
        if (m["content"].is_string())
          texts.push_back(m["content"]);
        else
          for (const auto& part : m["content"]) texts.push_back(part.value("text", ""));
      }
      EXPECT_EQ(texts, c.userTexts);
    }
  }
}

// The second piece, "* today:", looks like a list item when seen alone. Three tokens and done make
// four events; a break inserted before that piece would make five and split the bold span in the
// final reply.
TEST(ChatTurn, BoldSplitBetweenItsClosingStarsReachesTheStreamWhole) {
  ProviderTurn t;
  t.llm.enqueue(support::LlmTurnScript::says({"**BTC/USDT*", "* today:", " up 2%"}));
  ASSERT_TRUE(t.run(t.graph("anthropic"), "how is BTC?", json::array()));
  ASSERT_EQ(t.events.size(), 4u);
  EXPECT_EQ(t.events[1], R"({"type":"token","content":"* today:"})");
  EXPECT_EQ(json::parse(t.events[3])["finalResponse"], "**BTC/USDT** today: up 2%");
}

// The only assistant entry is blank, so no assistant message may reach the provider at all. The
// last entry equals the new message, and the checks cover both string content and lists of parts.
TEST(ChatTurn, BlankHistoryEntriesAreLeftOut) {
  json history =
      json::array({entry("user", "price?"), entry("assistant", " \n "), entry("user", "\t"), entry("user", "hello")});
  for (const char* provider : {"anthropic", "openai"}) {
    SCOPED_TRACE(provider);
    ProviderTurn t;
    t.llm.enqueue(support::LlmTurnScript::says({"ok"}));
    ASSERT_TRUE(t.run(t.graph(provider), "hello", history));
    json messages = t.llm.chatRequests().at(0).json()["messages"];
    for (const auto& m : messages) {
      EXPECT_NE(m["role"], "assistant") << messages.dump();
      if (m["content"].is_string())
        EXPECT_NE(base::utf8::trim(m["content"].get<std::string>()), "") << messages.dump();
      else
        for (const auto& part : m["content"])
          EXPECT_NE(base::utf8::trim(part.value("text", "")), "") << messages.dump();
    }
  }
}

// What the tool builds, the model and the transcript read: the envelope's keys in the order
// written, at every depth.
TEST(ChatTurn, ToolEnvelopeKeepsTheKeyOrderTheToolBuilt) {
  Tool quote;
  quote.name = "get_quote";
  quote.description = "Quote of a symbol";
  // An object schema with no properties fits the scripted call, whose arguments are "{}".
  quote.parameters = {{"type", "object"}, {"properties", json::object()}};
  quote.handler = [](json) -> boost::asio::awaitable<ToolResult> {
    // Neither symbol, price, book nor bid, ask is in alphabetical order, so a step that sorts keys
    // on the way would be caught at both depths.
    co_return toolSuccess(
        "get_quote", {{"symbol", "BTC/USDT"}, {"price", "64000.5"}, {"book", {{"bid", "64000"}, {"ask", "64001"}}}});
  };
  const std::string compact =
      R"({"success":true,"tool":"get_quote","data":{"symbol":"BTC/USDT","price":"64000.5","book":{"bid":"64000","ask":"64001"}}})";
  for (const char* provider : {"anthropic", "openai"}) {
    SCOPED_TRACE(provider);
    ProviderTurn t;
    // Two replies are queued because the turn makes two model requests: the first asks for the
    // tool, the second answers once the tool result is in the conversation.
    t.llm.enqueue(support::LlmTurnScript::calls({{"call_1", "get_quote", "{}"}}));
    t.llm.enqueue(support::LlmTurnScript::says({"Quoted."}));
    ASSERT_TRUE(t.run(t.graph(provider, {quote}), "quote BTC", json::array()));
    // The events are tool_start, tool_end, one token and done, so index 1 holds the tool's result.
    ASSERT_EQ(t.events.size(), 4u);
    EXPECT_EQ(json::parse(t.events[1])["result"],
              "{\n  \"success\": true,\n  \"tool\": \"get_quote\",\n  \"data\": {\n    \"symbol\": \"BTC/USDT\",\n"
              "    \"price\": \"64000.5\",\n    \"book\": {\n      \"bid\": \"64000\",\n      \"ask\": \"64001\"\n    "
              "}\n  }\n}");
    auto requests = t.llm.chatRequests();
    ASSERT_EQ(requests.size(), 2u);
    json messages = requests[1].json()["messages"];
    // The last message of the second request carries the tool result: a content block inside a
    // list for anthropic, a plain string for openai. The model gets the compact text, while the
    // transcript event above holds the indented form of the same envelope.
    std::string sent = provider == std::string("anthropic")
                           ? messages.back()["content"][0]["content"].get<std::string>()
                           : messages.back()["content"].get<std::string>();
    EXPECT_EQ(sent, compact);
  }
}

// The prompt's byte length is pinned, so an edit that changes it needs this number changed too.
// Both cuts fit a limit of 60: the long title is cut after 59 letters and a blank, and the blank
// is dropped. "Short title " keeps its blank, so a title within the limit is not trimmed.
TEST(SessionTitle, PromptAndLengthLimit) {
  EXPECT_EQ(std::string(TITLE_PROMPT).size(), 203u);
  std::string longTitle = std::string(59, 'a') + " " + std::string(15, 'b');  // 75 characters
  EXPECT_EQ(sanitizeTitle(longTitle), std::string(59, 'a'));
  EXPECT_EQ(sanitizeTitle("Short title "), "Short title ");
  // Characters beyond the BMP count twice and are never cut in half.
  std::string emoji;
  // 31 emoji count as 62, over the limit; 30 of them count as 60 and remain, at four UTF-8 bytes
  // each, which gives 120 bytes.
  for (int i = 0; i < 31; ++i) emoji += "\xF0\x9F\x98\x80";
  auto cut = sanitizeTitle(emoji);
  EXPECT_EQ(cut.size(), 30u * 4);
}

}  // namespace
}  // namespace deep_agent
