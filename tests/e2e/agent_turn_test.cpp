// Chat turns through the real core over TCP, with the real LLM clients talking to the fake
// provider: the exact stream lines, tool events, cancellation, provider errors and titles.

#include <gtest/gtest.h>

#include "e2e/agent_core_process.hpp"
#include "support/llm_fake_server.hpp"

namespace agent_e2e {
namespace {

using nlohmann::json;
constexpr const char* kKey = "sk-ant-e2e-secret-4711";

std::string streamLine(const std::string& event) {
  return R"({"jsonrpc":"2.0","id":1,"result":{"stream":true,"event":)" + event + "}}";
}
const std::string kClosing = R"({"jsonrpc":"2.0","id":1,"result":{"stream":false,"done":true}})";

class AgentTurn : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = std::make_unique<CoreProcess>(llm_.url(), std::map<std::string, std::string>{{"ANTHROPIC_API_KEY", kKey}});
    core_->seedSession("t1");
    ASSERT_TRUE(core_->start()) << core_->logs();
  }
  void TearDown() override {
    core_->stop();
    EXPECT_EQ(core_->logs().find(kKey), std::string::npos) << "the key reached the core's output or log";
  }

  support::FakeLlmServer llm_;
  std::unique_ptr<CoreProcess> core_;
};

TEST_F(AgentTurn, StreamsTokensThenDoneWithBlockMarkerBreakAndUsage) {
  llm_.enqueue(support::LlmTurnScript::says({"Here is the plan:", "## Steps", "\n1. Buy"}));
  auto client = core_->connect();
  ASSERT_TRUE(client.send(chatRequest("Plan a trade", "t1")));
  auto lines = readTurn(client);
  std::vector<std::string> want = {
      streamLine(R"({"type":"token","content":"Here is the plan:"})"),
      streamLine(R"({"type":"token","content":"\n"})"),
      streamLine(R"({"type":"token","content":"## Steps"})"),
      streamLine(R"({"type":"token","content":"\n1. Buy"})"),
      streamLine(
          R"({"type":"done","finalResponse":"Here is the plan:\n## Steps\n1. Buy","tokenUsage":{"inputTokens":12,"outputTokens":5,"totalTokens":17}})"),
      kClosing,
  };
  EXPECT_EQ(lines, want);

  auto requests = llm_.chatRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/messages");
  EXPECT_EQ(requests[0].header("x-api-key").value_or(""), kKey);
  json body = requests[0].json();
  ASSERT_TRUE(body.is_object());
  EXPECT_EQ(body.value("model", ""), "claude-sonnet-4-20250514");
  ASSERT_FALSE(body["messages"].empty());
  EXPECT_EQ(body["messages"].back().dump().find("Plan a trade") != std::string::npos, true);
  EXPECT_EQ(body.dump().find(kKey), std::string::npos) << "the key reached the LLM's input";

  // The turn was counted: the session's turn count grew.
  auto sessions = core_->call("agent.listSessions", json::object());
  ASSERT_TRUE(sessions);
  EXPECT_NE(sessions->dump().find(R"("message_count":2)"), std::string::npos) << sessions->dump();
}

// The front end's history already ends with the new message; another client's may not. Either
// way the model reads the earlier turns, then the new message once.
TEST_F(AgentTurn, HistoryReachesTheModelBeforeTheNewMessageSentOnce) {
  json earlier = json::array({{{"role", "user"}, {"content", "first question"}, {"timestamp", 1}},
                              {{"role", "assistant"}, {"content", "first answer"}, {"timestamp", 2}},
                              {{"role", "tool"}, {"content", "tool noise"}, {"timestamp", 3}}});
  json frontEnd = earlier;
  frontEnd.push_back({{"role", "user"}, {"content", "second question"}, {"timestamp", 4}});
  for (const json& history : {earlier, frontEnd}) {
    SCOPED_TRACE(history.dump());
    llm_.enqueue(support::LlmTurnScript::says({"ok"}));
    auto client = core_->connect();
    ASSERT_TRUE(client.send(chatRequest("second question", "t1", 1, history)));
    auto lines = readTurn(client);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), kClosing);
    json messages = llm_.chatRequests().back().json()["messages"];
    ASSERT_EQ(messages.size(), 3u) << messages.dump();
    EXPECT_EQ(messages[0]["role"], "user");
    EXPECT_NE(messages[0].dump().find("first question"), std::string::npos);
    EXPECT_EQ(messages[1]["role"], "assistant");
    ASSERT_EQ(messages[2]["content"].size(), 1u) << messages.dump();
    EXPECT_EQ(messages[2]["content"][0]["text"], "second question");
  }
}

// The main agent hands the work to the trading subagent; the subagent's tool runs inside the
// task, its own words stay out of the reply, and the main agent's answer streams after the task.
TEST_F(AgentTurn, TradingTaskStreamsTheSubagentsToolInsideTheTaskThenTheReply) {
  llm_.enqueue(support::LlmTurnScript::calls(
      {{"toolu_task", "task", R"({"description":"List my open orders","subagent_type":"trading"})", 2}}));
  auto sub = support::LlmTurnScript::calls({{"toolu_1", "list_open_orders", "{}"}});
  sub.text = {"Checking."};
  llm_.enqueue(sub);
  llm_.enqueue(support::LlmTurnScript::says({"No open orders could be read."}));
  llm_.enqueue(support::LlmTurnScript::says({"Value unknown."}));
  auto client = core_->connect();
  ASSERT_TRUE(client.send(chatRequest("Show my open orders", "t1")));
  auto lines = readTurn(client);
  std::vector<std::string> want = {
      streamLine(
          R"({"type":"tool_start","toolName":"task","toolCallId":"toolu_task","args":"{\n  \"description\": \"List my open orders\",\n  \"subagent_type\": \"trading\"\n}"})"),
      streamLine(R"({"type":"tool_start","toolName":"list_open_orders","toolCallId":"toolu_1","args":"{}"})"),
      streamLine(
          R"({"type":"tool_end","toolName":"list_open_orders","toolCallId":"toolu_1","result":"{\n  \"success\": false,\n  \"tool\": \"list_open_orders\",\n  \"error\": \"Not connected\"\n}"})"),
      streamLine(
          R"({"type":"tool_end","toolName":"task","toolCallId":"toolu_task","result":"No open orders could be read."})"),
      streamLine(R"({"type":"token","content":"Value unknown."})"),
      streamLine(
          R"({"type":"done","finalResponse":"Value unknown.","tokenUsage":{"inputTokens":12,"outputTokens":5,"totalTokens":17}})"),
      kClosing,
  };
  EXPECT_EQ(lines, want);

  auto requests = llm_.chatRequests();
  ASSERT_EQ(requests.size(), 4u);
  json sub0 = requests[1].json();
  EXPECT_TRUE(sub0["system"][0]["text"].get<std::string>().starts_with("You are TAVIK Trading Agent"));
  ASSERT_EQ(sub0["messages"].size(), 1u);
  EXPECT_NE(requests[2].body.find("Not connected"), std::string::npos);
  EXPECT_NE(requests[3].body.find("No open orders could be read."), std::string::npos);
  // The main agent reaches the tool sets only through its subagents.
  json main = requests[0].json();
  std::vector<std::string> tools;
  for (const auto& t : main["tools"]) tools.push_back(t["name"]);
  EXPECT_EQ(tools, (std::vector<std::string>{"write_todos", "ls", "read_file", "write_file", "edit_file", "glob",
                                             "grep", "task"}));
  EXPECT_TRUE(main["system"][0]["text"].get<std::string>().starts_with("You are TAVIK, a professional AI crypto"));

  auto status = core_->call("agent.status", json::array());
  ASSERT_TRUE(status);
  EXPECT_GT((*status)["result"]["tools_count"].get<int>(), 40) << status->dump();
}

// Agent files and to-dos of a thread live in its checkpoints in sessions.db and come back after
// the core restarts; the conversation the model sees is the turn's own.
TEST_F(AgentTurn, AgentFilesSurviveARestartOfTheCore) {
  llm_.enqueue(support::LlmTurnScript::calls({
      {"toolu_w", "write_file", R"({"file_path":"/plan.md","content":"Buy SOL under 150"})", 1},
      {"toolu_t", "write_todos", R"({"todos":[{"content":"Watch SOL","status":"pending"}]})", 1},
  }));
  llm_.enqueue(support::LlmTurnScript::says({"Saved your plan."}));
  {
    auto client = core_->connect();
    ASSERT_TRUE(client.send(chatRequest("Remember: buy SOL under 150", "t1")));
    ASSERT_EQ(readTurn(client).back(), kClosing);
  }
  core_->stop();
  ASSERT_TRUE(core_->start()) << core_->logs();

  llm_.enqueue(support::LlmTurnScript::calls({{"toolu_r", "read_file", R"({"file_path":"/plan.md"})", 1}}));
  llm_.enqueue(support::LlmTurnScript::says({"Your plan: buy SOL under 150."}));
  auto client = core_->connect();
  ASSERT_TRUE(client.send(chatRequest("What was my plan?", "t1")));
  ASSERT_EQ(readTurn(client).back(), kClosing);
  auto requests = llm_.chatRequests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[2].json()["messages"].size(), 1u) << "the stored conversation is not sent again";
  EXPECT_NE(requests[3].body.find("     1\\tBuy SOL under 150"), std::string::npos) << requests[3].body;
}

TEST_F(AgentTurn, ClosingTheConnectionCancelsTheProviderStream) {
  auto stall = support::LlmTurnScript::says({"Thinking"});
  stall.stallAfterText = true;
  llm_.enqueue(stall);
  llm_.enqueue(support::LlmTurnScript::says({"next turn"}));
  {
    auto client = core_->connect();
    ASSERT_TRUE(client.send(chatRequest("Stall please", "t1")));
    auto first = client.readLine();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, streamLine(R"({"type":"token","content":"Thinking"})"));
    client.close();
  }
  EXPECT_TRUE(llm_.http().wait_abandoned(1, std::chrono::seconds(5))) << "the core kept reading the provider";

  // The thread is free again: the next turn runs at once.
  auto client = core_->connect();
  ASSERT_TRUE(client.send(chatRequest("Again", "t1")));
  auto lines = readTurn(client);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), kClosing);
}

TEST_F(AgentTurn, ProviderErrorsReachTheFrontEndAsTheErrorLine) {
  llm_.enqueue(support::LlmTurnScript::fails(400, "model: claude-nope is not a model"));
  auto inStream = support::LlmTurnScript::says({"partial "});
  inStream.streamError = true;
  inStream.errorMessage = "Overloaded right now";
  llm_.enqueue(inStream);

  for (const char* expected : {"claude-nope is not a model", "Overloaded right now"}) {
    SCOPED_TRACE(expected);
    auto client = core_->connect();
    ASSERT_TRUE(client.send(chatRequest("Hi", "t1")));
    auto lines = readTurn(client);
    ASSERT_FALSE(lines.empty());
    json last = json::parse(lines.back(), nullptr, false);
    ASSERT_TRUE(last.contains("error")) << lines.back();
    EXPECT_EQ(last["error"]["code"], -32000);
    EXPECT_NE(last["error"]["message"].get<std::string>().find(expected), std::string::npos) << lines.back();
    for (const auto& l : lines) EXPECT_EQ(l.find("\"done\""), std::string::npos) << "a failed turn sent done";
  }
}

TEST_F(AgentTurn, FirstTurnOfASessionRenamesItAndTellsTheStream) {
  // Title and reply are scripted alike, so whichever model call comes first gets the same answer.
  llm_.enqueue(support::LlmTurnScript::says({"Portfolio check"}));
  llm_.enqueue(support::LlmTurnScript::says({"Portfolio check"}));
  auto client = core_->connect();
  ASSERT_TRUE(client.send(chatRequest("How is my portfolio?", "fresh-thread")));
  auto lines = readTurn(client);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), kClosing);

  std::string sessions;
  for (int i = 0; i < 100; ++i) {
    auto reply = core_->call("agent.listSessions", json::object());
    sessions = reply ? reply->dump() : "";
    if (sessions.find(R"("name":"Portfolio check")") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(sessions.find(R"("name":"Portfolio check")"), std::string::npos) << sessions;
  auto requests = llm_.chatRequests();
  ASSERT_EQ(requests.size(), 2u);
  size_t titleRequests = 0;
  for (const auto& r : requests)
    titleRequests += r.body.find("User message: How is my portfolio?") != std::string::npos;
  EXPECT_EQ(titleRequests, 1u);
}

TEST_F(AgentTurn, ProviderErrorEchoingTheKeyDoesNotPassItOn) {
  llm_.enqueue(support::LlmTurnScript::fails(401, std::string("invalid x-api-key ") + kKey));
  auto client = core_->connect();
  ASSERT_TRUE(client.send(chatRequest("Hi", "t1")));
  auto lines = readTurn(client);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"error\""), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find(kKey), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace agent_e2e
