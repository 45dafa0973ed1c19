/*
 * Checks the context steps at their exact limits: the notice for a large result, the cutting of
 * old file arguments, the choice of the summary cut, and a whole summary run against a fake model
 * server. The first three call plain functions on hand-built data, and stored results are read
 * back from a FileMap behind a hybrid backend without a store. The last drives the coroutine, once
 * with a refused model call and once with a good one. The expected numbers follow from the
 * header's constants, so changing a constant means working them out again.
 */
#include "deep_agent/agent/context_steps.hpp"

#include <gtest/gtest.h>

#include "support/http_async.hpp"
#include "support/llm_fake_server.hpp"

namespace {

using namespace deep_agent::agent;
using deep_agent::llm::Message;
using deep_agent::llm::Role;
using deep_agent::llm::ToolCall;
using nlohmann::json;
using namespace std::chrono_literals;

// Joins n numbered rows, each padded with 'x' to exactly `width` characters, without a final line
// feed, so the length is n * width + n - 1. A width shorter than the label would cut the label.
std::string linesOf(size_t n, size_t width) {
  std::string out;
  for (size_t i = 1; i <= n; ++i) {
    std::string line = "row " + std::to_string(i) + " ";
    line.resize(width, 'x');
    out += (i > 1 ? "\n" : "") + line;
  }
  return out;
}

TEST(LargeToolResults, OverTheLimitTheModelReadsANoticeWithAPreview) {
  FileMap files;
  auto fs = createHybridBackend({&files, nullptr});
  // The limit itself still counts as small: a text must be longer than this to be moved.
  std::string exact(kLargeToolResultChars, 'a');
  EXPECT_FALSE(offloadLargeResult(*fs, {"call_1", "get_chart", "{}"}, exact))
      << "80,000 characters reach the model whole";
  EXPECT_TRUE(files.empty());

  std::string big = linesOf(81, 1000);  // 81 lines of 1000 characters and 80 line feeds: 81,080 characters
  EXPECT_FALSE(offloadLargeResult(*fs, {"call_2", "read_file", "{}"}, big)) << "file tools are never offloaded";
  auto notice = offloadLargeResult(*fs, {"call_3", "get_chart", "{}"}, big);
  ASSERT_TRUE(notice);
  EXPECT_TRUE(notice->starts_with("Tool result too large, the result of this tool call call_3 "));
  EXPECT_NE(notice->find("/large_tool_results/call_3"), std::string::npos);
  EXPECT_NE(notice->find("offset"), std::string::npos);
  // Five lines from the start and five from the end are shown, so 81 - 10 = 71 are left out and
  // the numbering resumes at 77.
  EXPECT_NE(notice->find("     5\trow 5 "), std::string::npos);
  EXPECT_EQ(notice->find("     6\trow 6 "), std::string::npos);
  EXPECT_NE(notice->find("\n... [71 lines truncated] ...\n    77\trow 77 "), std::string::npos);
  // "row 81 " takes 7 of the line's 1,000 characters, which leaves 993 of padding.
  EXPECT_TRUE(notice->ends_with(std::string("    81\trow 81 ") + std::string(1000 - 7, 'x')));
  ASSERT_TRUE(files.count("/large_tool_results/call_3"));
  EXPECT_EQ(fileText(files["/large_tool_results/call_3"]), big);

  // Each preview line is cut to 1,000 characters; an id that is not a plain name stays inside the folder.
  std::string wide = std::string(90'000, 'w');
  auto cut = offloadLargeResult(*fs, {"../../etc/x", "webfetch", "{}"}, wide);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->ends_with("     1\t" + std::string(1000, 'w')));
  // Dots and slashes of the id become underscores: "../../" gives six, and the slash after "etc"
  // one more.
  EXPECT_TRUE(files.count("/large_tool_results/______etc_x"));
}

TEST(ArgumentCutting, OnlyLongFileArgumentsOlderThanTheLastTwentyMessages) {
  std::string longText(2'500, 'z');
  json writeArgs = {{"file_path", "/a.md"}, {"content", longText}};
  json otherArgs = {{"text", longText}};
  std::vector<Message> messages;
  messages.push_back(
      Message::assistant("", {{"w1", "write_file", writeArgs.dump()}, {"o1", "webfetch", otherArgs.dump()}}));
  messages.push_back(Message::assistant(
      "", {{"e1", "edit_file", json{{"file_path", "/a.md"}, {"old_string", "x"}, {"new_string", longText}}.dump()}}));
  // 2 + 19 + 1 = 22 messages in all, so just indexes 0 and 1 fall outside the last 20.
  for (int i = 0; i < 19; ++i) messages.push_back(Message::user("m"));
  messages.push_back(Message::assistant("", {{"w2", "write_file", writeArgs.dump()}}));  // among the last 20

  // The two are the content of w1 and the new_string of e1; the path and the one-letter old_string
  // are too short to cut.
  EXPECT_EQ(truncateOldFileArguments(messages), 2u);
  json w1 = json::parse(messages[0].toolCalls[0].arguments);
  EXPECT_EQ(w1["content"], std::string(20, 'z') + "...(argument truncated)");
  EXPECT_EQ(w1["file_path"], "/a.md");
  EXPECT_EQ(messages[0].toolCalls[1].arguments, otherArgs.dump()) << "other tools keep their arguments";
  EXPECT_EQ(json::parse(messages[1].toolCalls[0].arguments)["new_string"],
            std::string(20, 'z') + "...(argument truncated)");
  EXPECT_EQ(messages.back().toolCalls[0].arguments, writeArgs.dump());
  // A cut value is 20 + 23 = 43 characters long, far below the 2,000 of a long argument, so
  // repeating the step does not cut it again.
  EXPECT_EQ(truncateOldFileArguments(messages), 0u) << "a second pass finds nothing more";

  // Writing these back out would overflow the stack: they stay as the model wrote them.
  std::string deep =
      R"({"content":")" + longText + R"(","x":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  std::vector<Message> old = {Message::assistant("", {{"w3", "write_file", deep}})};
  // With 20 messages after it the call is old enough, and its content long enough, to be cut; the
  // deep nesting alone keeps it whole.
  for (int i = 0; i < 20; ++i) old.push_back(Message::user("m"));
  EXPECT_EQ(truncateOldFileArguments(old), 0u);
  EXPECT_EQ(old[0].toolCalls[0].arguments, deep);
}

TEST(ContextSummarization, CutsAtTheModelsLimitOrTheFallbackNeverInsideAToolExchange) {
  // Alternates user and assistant messages of 400 characters, which count as 400 / 4 = 100 tokens
  // each.
  auto msgs = [](size_t n) {
    std::vector<Message> out;
    for (size_t i = 0; i < n; ++i)
      out.push_back(i % 2 ? Message::assistant(std::string(400, 'a')) : Message::user(std::string(400, 'u')));
    return out;
  };
  SummarizationLimits known{10'000, 64'000};
  EXPECT_FALSE(summarizationCut(msgs(40), 8'499, known)) << "below 85 % of the model's input";
  auto cut = summarizationCut(msgs(40), 8'500, known);
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, 30u) << "the newest messages within 10 % (1,000 tokens, 100 each) stay";

  SummarizationLimits unknown{std::nullopt, 64'000};
  EXPECT_FALSE(summarizationCut(msgs(40), 54'399, unknown));
  // 54,400 is 85 % of the fallback of 64,000, and 40 - 6 = 34.
  EXPECT_EQ(summarizationCut(msgs(40), 54'400, unknown), 34u) << "unknown size: the last 6 stay";

  // A kept part never begins with tool answers: their call stays with them.
  std::vector<Message> withTools = msgs(10);
  withTools.push_back(Message::assistant("", {{"c1", "get_ticker", "{}"}, {"c2", "get_ticker", "{}"}}));
  withTools.push_back(Message::tool("c1", "get_ticker", "1"));
  withTools.push_back(Message::tool("c2", "get_ticker", "2"));
  for (int i = 0; i < 3; ++i) withTools.push_back(Message::user("q"));
  // 16 messages less the last 6 gives index 10, the assistant message that makes both calls, so
  // the kept part holds the calls and both answers.
  EXPECT_EQ(summarizationCut(withTools, 60'000, unknown), 10u);
}

TEST(ContextSummarization, FoldsTheOlderPartIntoASummaryMessageAndKeepsItInAFile) {
  support::FakeLlmServer server;
  deep_agent::llm::ChatModelOptions o;
  o.provider = "openai";
  o.model = "gpt-4o";
  o.apiKey = "k";
  o.baseUrl = server.url();
  o.headTimeout = 2s;
  o.idleTimeout = 2s;
  auto model = deep_agent::llm::makeOpenAiModel(o);

  std::vector<Message> messages;
  for (int i = 0; i < 12; ++i)
    messages.push_back(i % 2 ? Message::assistant("answer " + std::to_string(i) + std::string(8000, '.'))
                             : Message::user("question " + std::to_string(i)));
  SummarizeInput in;
  in.model = model;
  in.threadId = "thread-9";
  in.limits = {std::nullopt, 10'000};  // 8,500 tokens start a summary; the answers hold 12,000
  in.system = {"sys"};

  // Works on copies of `in` and of the messages, so both runs start from the same input and the
  // originals can be compared afterwards. The factory's backend points into the caller's map,
  // which must outlive the run.
  auto run = [&](std::vector<Message> ms, FileMap& files) {
    auto task = summarizeIfNeeded(
        in, std::move(ms),
        [&files] {
          return createHybridBackend({&files, nullptr});
        },
        nullptr);
    return support::run_for(std::move(task), 5s).value().value();
  };

  // A failed summary call changes nothing.
  server.enqueue(support::LlmTurnScript::fails(400, "bad request"));
  FileMap files;
  EXPECT_EQ(run(messages, files).size(), 12u);
  // Exactly one request: the refused call was not repeated.
  EXPECT_EQ(server.chatRequests().size(), 1u);
  EXPECT_TRUE(files.empty());

  server.enqueue(support::LlmTurnScript::says({"User asked 6 questions."}));
  auto out = run(messages, files);
  // One summary message and the 6 newest, because without a known model size a fixed count is
  // kept.
  ASSERT_EQ(out.size(), 7u);
  std::string path = conversationHistoryPath("thread-9");
  EXPECT_TRUE(path.starts_with("/conversation_history/session_"));
  EXPECT_EQ(path.size(), std::string("/conversation_history/session_").size() + 8 + 3);
  EXPECT_EQ(out[0].role, Role::User);
  EXPECT_TRUE(out[0].content.starts_with("You are in the middle of a conversation that has been summarized."));
  EXPECT_NE(out[0].content.find(path), std::string::npos);
  EXPECT_NE(out[0].content.find("User asked 6 questions."), std::string::npos);
  EXPECT_EQ(out[1].content, messages[6].content);
  ASSERT_TRUE(files.count(path));
  std::string history = fileText(files[path]);
  EXPECT_TRUE(history.starts_with("## Summarized at 20"));
  EXPECT_NE(history.find("question 0"), std::string::npos);
  // Message 6 is the first one kept, so it must not be in the file as well.
  EXPECT_EQ(history.find("question 6"), std::string::npos);
  json sent = server.chatRequests().back().json();
  // The folded messages reach the model as labelled text inside the request's second message.
  EXPECT_NE(sent["messages"][1]["content"].get<std::string>().find("User: question 0"), std::string::npos);
}

}  // namespace
