/*
 * Checks the token estimate, trimming, prompt texts and settings directly, then the running
 * summary from end to end. The end-to-end tests use a real store file and a model client that
 * talks to a fake server, with the replies queued before the turn that uses them. Each prepare
 * call plays one turn on the same thread, so a later call finds the summary the earlier one
 * stored. The tests then compare the returned window and summary with the stored record and the
 * requests the server received.
 */
#include "deep_agent/service/history_window.hpp"

#include <gtest/gtest.h>

#include "base/utf8.hpp"
#include "support/http_async.hpp"
#include "support/llm_fake_server.hpp"
#include "support/temp_dir.hpp"

namespace deep_agent {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using llm::Message;
using support::LlmTurnScript;

// Puts role and text in one string, so a single comparison checks order, role and content.
std::vector<std::string> contents(const std::vector<Message>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back((m.role == llm::Role::User ? "u:" : "a:") + m.content);
  return out;
}

TEST(HistoryWindow, EstimateCountsUtf16UnitsByFourRoundedUpPerMessage) {
  EXPECT_EQ(estimateTokens({}), 0);
  // Five units round up to 2 tokens and four make 1, so the sum is 3.
  EXPECT_EQ(estimateTokens({Message::user("abcde"), Message::assistant("abcd")}), 3);
  // Each emoji takes two UTF-16 units and é takes one: 5 units, 2 tokens. Counting the 10 UTF-8
  // bytes would give 3, and the 3 code points 1.
  EXPECT_EQ(estimateTokens({Message::user("\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xC3\xA9")}), 2)
      << "two emoji and é: 5 units";
}

TEST(HistoryWindow, TrimKeepsTheNewestRunWithinBudgetFromAUserMessage) {
  std::string k4(4 * 1000, 'x');   // 1000 tokens
  std::string k16(4 * 4000, 'x');  // exactly the whole budget
  // The prefixes "old", "mid" and "z" push a message from 1000 to 1001 tokens, which decides where
  // a run stops. In the fourth case the newest user message has 2000 tokens and the "z" message
  // makes 3001; the next 1000 would reach 4001, so the run stops there. It then begins with the
  // "z" assistant message, which is skipped, and only the user message is left.
  struct Case {
    const char* name;
    std::vector<Message> in;
    std::vector<std::string> want;
  } cases[] = {
      {"within budget: unchanged, final assistant included",
       {Message::assistant("hi"), Message::user("q"), Message::assistant("a")},
       {"a:hi", "u:q", "a:a"}},
      {"exactly the budget is kept whole", {Message::user(k16)}, {"u:" + k16}},
      {"over budget: the trailing assistant goes first, then the oldest",
       {Message::user("old" + k4), Message::assistant(k4), Message::user("mid" + k4), Message::assistant(k4),
        Message::user("new"), Message::assistant(k4)},
       {"u:mid" + k4, "a:" + k4, "u:new"}},
      {"a run must begin with a user message",
       {Message::user(k4), Message::assistant(k4), Message::assistant("z" + k4), Message::user(k4 + k4),
        Message::assistant(k4)},
       {"u:" + k4 + k4}},
      {"the newest user message alone is over budget: nothing",
       {Message::user("a"), Message::assistant("b"), Message::user(std::string(20'000, 'y'))},
       {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(contents(trimChatMessages(c.in, 4000)), c.want);
  }
}

TEST(HistoryWindow, SummaryPromptAndContextBlockTexts) {
  std::vector<Message> ms = {Message::user("buy 1 SOL"), Message::assistant("Bought 1 SOL at 150")};
  auto fresh = buildSummaryPrompt(ms, std::nullopt);
  EXPECT_EQ(fresh.system,
            "Create a concise summary of the conversation below (max 200 words). Focus on: decisions made, trades "
            "executed, tokens discussed, user preferences, and any open questions.");
  EXPECT_EQ(fresh.user, "User: buy 1 SOL\nAssistant: Bought 1 SOL at 150");
  auto extended = buildSummaryPrompt(ms, std::string("User holds SOL."));
  // The exact text matters here, including the newline and the space between the old summary and
  // "Extend".
  EXPECT_EQ(extended.system,
            "Existing summary:\nUser holds SOL.\n Extend the summary with the new messages below. Keep it under 200 "
            "words. Focus on: decisions made, trades executed, tokens discussed, user preferences, and any open "
            "questions.");
  EXPECT_EQ(buildContextPrefix(std::string("s")), "[Conversation summary so far]\ns");
  EXPECT_EQ(buildContextPrefix(std::string()), std::nullopt);
  EXPECT_EQ(buildContextPrefix(std::nullopt), std::nullopt);
}

TEST(HistoryWindow, SettingsComeFromTheEnvironmentAsDecimalIntegers) {
  std::map<std::string, std::string> env = {
      {"AGENT_MESSAGE_TOKENS", "800"}, {"AGENT_SUMMARY_THRESHOLD", "x"}, {"AGENT_SUMMARY_RECENT_MESSAGES", "0"}};
  auto s = readWindowSettings([&](const std::string& n) -> std::optional<std::string> {
    auto it = env.find(n);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
  EXPECT_EQ(s.messageWindowTokens, 800);
  // "x" holds no digits, so the default stays, while the "0" below is a valid value and replaces
  // the default of 6.
  EXPECT_EQ(s.summarizeThreshold, 10);
  EXPECT_EQ(s.summaryRecentMessageCount, 0);
}

// A store on a temp file and a summary model on the fake provider.
struct SummaryFixture {
  // Members are destroyed in reverse order, so the model and the store go before the server and
  // the directory they use.
  support::TempDir dir;
  support::FakeLlmServer server;
  std::shared_ptr<SessionStore> store;
  llm::ChatModelPtr model;
  SummaryFixture() {
    store = SessionStore::open(dir.file("sessions.db")).value();
    llm::ChatModelOptions o;
    o.provider = "openai";
    o.model = "gpt-4o-mini";
    o.apiKey = "k";
    o.baseUrl = server.url();
    o.headTimeout = 2s;
    o.idleTimeout = 2s;
    model = llm::makeOpenAiModel(o);
  }
  // Even positions are user messages and odd ones assistant messages, and the text names the
  // position, so m4 is the fifth message. Tool entries come after them all.
  static json history(size_t n, size_t toolEntries = 0) {
    json h = json::array();
    for (size_t i = 0; i < n; ++i)
      h.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", "m" + std::to_string(i)}, {"timestamp", i}});
    for (size_t i = 0; i < toolEntries; ++i)
      h.push_back({{"role", "tool"}, {"content", "tool noise"}, {"timestamp", 99}});
    return h;
  }
  TurnContext prepare(json history, bool withModel = true, WindowSettings settings = {}) {
    TurnContextInput in{store, withModel ? model : nullptr, "t1", std::move(history), settings, Logger(), ""};
    // A run that gives no value becomes an empty context, which shows up as a failed check on the
    // window or the summary. The model's own timeouts of 2 seconds are shorter than the 5 allowed
    // here.
    return support::run_for(prepareTurnContext(std::move(in)), 5s).value_or(TurnContext{});
  }
  // What each summary request sent: its system text and its conversation.
  std::vector<std::pair<std::string, std::string>> sent() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : server.chatRequests()) {
      json m = r.json()["messages"];
      // The system text is the first message of the request and the conversation the second.
      out.emplace_back(m[0]["content"], m[1]["content"]);
    }
    return out;
  }
};

TEST(RunningSummary, FoldsOnlyTheMessagesItDoesNotCoverYet) {
  SummaryFixture f;
  // 9 entries: below the threshold, no summary request.
  auto nine = f.prepare(SummaryFixture::history(9));
  EXPECT_TRUE(f.server.chatRequests().empty());
  EXPECT_EQ(nine.window.size(), 9u);
  EXPECT_FALSE(nine.summary);

  // 10 entries: the oldest 4 are summarised, the window holds the newest 6.
  f.server.enqueue(LlmTurnScript::says({"S1"}));
  // Of 10 messages the newest 6 are recent, so the older part ends at 4: m0 to m3 go to the model
  // and 4 is stored as covered.
  auto ten = f.prepare(SummaryFixture::history(10));
  EXPECT_EQ(ten.summary, "S1");
  EXPECT_EQ(contents(ten.window), (std::vector<std::string>{"u:m4", "a:m5", "u:m6", "a:m7", "u:m8", "a:m9"}));
  auto stored = f.store->loadSummaryRecord("t1").value();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->text, "S1");
  EXPECT_EQ(stored->coveredMessages, 4);

  // Two turns later (12 entries): only m4 and m5 are new to the summary, folded into it.
  f.server.enqueue(LlmTurnScript::says({"S2"}));
  // The older part now ends at 6 and 4 messages are covered, so the request holds only m4 and m5,
  // along with S1 as the existing summary.
  auto twelve = f.prepare(SummaryFixture::history(12));
  EXPECT_EQ(twelve.summary, "S2");
  EXPECT_EQ(twelve.window.front().content, "m6");
  auto sent = f.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].second, "User: m0\nAssistant: m1\nUser: m2\nAssistant: m3");
  EXPECT_TRUE(sent[0].first.starts_with("Create a concise summary"));
  EXPECT_EQ(sent[1].second, "User: m4\nAssistant: m5");
  EXPECT_TRUE(sent[1].first.starts_with("Existing summary:\nS1\n Extend the summary"));
  EXPECT_EQ(f.store->loadSummaryRecord("t1").value()->coveredMessages, 6);

  // Nothing new to fold (the same history again): no request, the stored summary is used.
  auto again = f.prepare(SummaryFixture::history(12));
  EXPECT_EQ(f.server.chatRequests().size(), 2u);
  EXPECT_EQ(again.summary, "S2");
}

TEST(RunningSummary, AFailedSummaryKeepsTheStoredOneAndTheUncoveredMessagesInTheWindow) {
  SummaryFixture f;
  f.server.enqueue(LlmTurnScript::says({"S1"}));
  f.prepare(SummaryFixture::history(10));
  f.server.enqueue(LlmTurnScript::fails(400, "model not found"));
  // The older part ends at 8 and 4 messages are covered, so the failed request was for m4 to m7.
  // The count stays at 4, and the window holds m4 to m13.
  auto ctx = f.prepare(SummaryFixture::history(14));
  EXPECT_EQ(ctx.summary, "S1");
  EXPECT_EQ(f.store->loadSummaryRecord("t1").value()->text, "S1");
  // m4..m7 are in neither the summary nor the newest 6: they stay in the window.
  EXPECT_EQ(ctx.window.front().content, "m4");
  EXPECT_EQ(ctx.window.size(), 10u);

  // Without a summary model the stored summary is still used, with the same window.
  auto noModel = f.prepare(SummaryFixture::history(14), false);
  EXPECT_EQ(noModel.summary, "S1");
  EXPECT_EQ(noModel.window.front().content, "m4");
}

TEST(RunningSummary, ToolEntriesCountForTheThresholdButNeverReachTheModel) {
  SummaryFixture f;
  f.server.enqueue(LlmTurnScript::says({"S"}));
  // The tool entries bring the raw count to the threshold of 10, but the split is made over the 8
  // converted messages: 8 less the newest 6 leaves m0 and m1 to summarise.
  auto ctx = f.prepare(SummaryFixture::history(8, 2));  // 8 chat entries + 2 tool entries = 10
  ASSERT_EQ(f.server.chatRequests().size(), 1u);
  EXPECT_EQ(f.sent()[0].second, "User: m0\nAssistant: m1");
  EXPECT_EQ(ctx.converted, 8u);
  for (const auto& m : ctx.window) EXPECT_NE(m.content, "tool noise");
}

TEST(RunningSummary, WithNoRecentCountEverythingIsSummarisedAndKept) {
  SummaryFixture f;
  f.server.enqueue(LlmTurnScript::says({"S"}));
  WindowSettings s;
  s.summaryRecentMessageCount = 0;
  // With a recent count of 0 the older part is all 10 messages, while the window start is held at
  // 0. The messages therefore appear both in the summary request and in the window.
  auto ctx = f.prepare(SummaryFixture::history(10), true, s);
  EXPECT_EQ(f.sent()[0].second.substr(0, 8), "User: m0");
  EXPECT_NE(f.sent()[0].second.find("Assistant: m9"), std::string::npos);
  EXPECT_EQ(ctx.window.size(), 10u);
}

TEST(RunningSummary, OneRequestSendsAtMostTheLimitAndTheRestFollowsNextTurn) {
  SummaryFixture f;
  json h = json::array();
  for (int i = 0; i < 40; ++i)
    h.push_back(
        {{"role", i % 2 ? "assistant" : "user"}, {"content", std::string(2000, 'a' + i % 26)}, {"timestamp", i}});
  f.server.enqueue(LlmTurnScript::says({"S1"}));
  // A line is 2006 characters for a user and 2011 for an assistant, plus a newline from the second
  // on. Eleven lines make 22101 and a twelfth would make 24113, over the limit of 24000, so this
  // turn covers 11 messages.
  f.prepare(h);
  auto first = f.store->loadSummaryRecord("t1").value()->coveredMessages.value();
  EXPECT_GT(first, 0);
  // 34 is the whole older part, 40 less the newest 6; staying below it shows that the limit cut
  // the request short.
  EXPECT_LT(first, 34);
  EXPECT_LE(base::utf8::length(f.sent()[0].second), kSummaryInputLimit);
  f.server.enqueue(LlmTurnScript::says({"S2"}));
  // The same history again: folding goes on from the stored count, not from the first message, and
  // the count must grow.
  f.prepare(h);
  EXPECT_GT(f.store->loadSummaryRecord("t1").value()->coveredMessages.value(), first);
}

}  // namespace
}  // namespace deep_agent
