// The seven session and history methods of the real method table, answered from a real
// sessions.db through the history service: what the front end sends and reads, end to end.

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/server/json_rpc.hpp"
#include "core/server/rpc_methods.hpp"
#include "deep_agent/service/history.hpp"
#include "exchange/portfolio/portfolio_service.hpp"
#include "support/temp_dir.hpp"

namespace core {
namespace {

using nlohmann::json;

// An agent service whose session members forward to a real history service; the rest is not
// reached by these methods.
class StoredHistoryAgent : public deep_agent::AgentService {
 public:
  // Takes sole ownership of the history service, so every session call below reaches this one
  // instance.
  explicit StoredHistoryAgent(std::unique_ptr<deep_agent::HistoryService> h) : history_(std::move(h)) {}

  std::string model() const override { return "test-model"; }
  int64_t toolsCount() const override { return 0; }
  bool mcpEnabled() const override { return false; }
  std::vector<std::string> mcpServers() const override { return {}; }
  deep_agent::LlmConfigView getConfig() const override { return {"anthropic", "test-model", 1024}; }
  boost::asio::awaitable<std::vector<deep_agent::ProviderEntry>> getProviders() override {
    co_return std::vector<deep_agent::ProviderEntry>{};
  }
  // Fails instead of pretending to succeed, so a session method that strayed in here would not
  // pass unnoticed.
  boost::asio::awaitable<base::Status> switchProvider(std::string, std::string) override {
    co_return base::fail("not used here");
  }
  boost::asio::awaitable<base::Status> setApiKey(std::string, std::string) override {
    co_return base::fail("not used here");
  }
  boost::asio::awaitable<base::Status> chatStream(std::string, nlohmann::json, deep_agent::OnStreamEvent,
                                                  deep_agent::ChatStreamOptions) override {
    co_return base::fail("not used here");
  }
  bool resumeTradeApproval(std::string, bool) override { return false; }
  boost::asio::awaitable<base::Status> close() override { co_return base::Status{}; }

  // The session overrides add no logic of their own; what the tests read over JSON-RPC comes from
  // the method table and the history service.
  base::Result<std::vector<deep_agent::SessionInfo>> listSessions() override { return history_->listSessions(); }
  base::Result<deep_agent::SessionInfo> createSession() override { return history_->createSession(); }
  base::Status switchSession(std::string threadId) override { return history_->switchSession(threadId); }
  base::Result<std::optional<deep_agent::SessionInfo>> getCurrentSession() override {
    return history_->getCurrentSession();
  }
  base::Result<bool> deleteSession(std::string threadId) override { return history_->deleteSession(threadId); }
  base::Result<std::vector<deep_agent::ChatMessageData>> loadChatHistory(std::string threadId) override {
    return history_->loadChatHistory(threadId);
  }
  base::Result<deep_agent::SaveResult> saveChatHistory(std::string threadId,
                                                       std::vector<deep_agent::ChatMessageData> messages,
                                                       int64_t revision) override {
    return history_->saveChatHistory(threadId, messages, revision);
  }

 private:
  std::unique_ptr<deep_agent::HistoryService> history_;
};

// One start of the core on the database file.
class Core {
 public:
  // Builds the chain from the bottom up: store on the file, history service on the store, agent on
  // the service, dispatcher on the agent. A second Core on the same path acts as a restart,
  // because only the file carries over.
  explicit Core(const std::string& dbPath) {
    auto store = deep_agent::SessionStore::open(dbPath);
    EXPECT_TRUE(store.ok());
    store_ = std::move(store).value();
    auto history = deep_agent::createHistoryService(store_);
    EXPECT_TRUE(history.ok());
    agent_ = std::make_shared<StoredHistoryAgent>(std::move(history).value());
    // The accessors report a ready service and no init error from the start, so the calls do not
    // meet the initializing state.
    AgentAccess access{[agent = agent_] { return AgentServicePtr(agent); },
                       [] { return std::optional<std::string>(); }};
    // The portfolio service is built from two null pointers, as the tests here call agent methods
    // only.
    dispatcher_ = std::make_unique<JsonRpcDispatcher>(
        createRpcMethods({std::make_shared<PortfolioService>(nullptr, nullptr), access}));
  }
  // Runs before the members are destroyed, so the store is closed while the agent and dispatcher
  // still exist. In the restart test this happens at the end of the inner block, before the same
  // file is opened again.
  ~Core() { store_->close(); }

  // The reply object of one call.
  json call(const std::string& method, const json& params = json::object()) {
    // Each call has a fresh, non-null id, so a reply is due, and its own io_context, whose run()
    // returns once the coroutine has finished. The request goes in as text and the reply is dumped
    // and parsed again, so comparisons are by value and ignore key order.
    json req = {{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}};
    boost::asio::io_context io;
    std::optional<OrderedJson> reply;
    boost::asio::co_spawn(io, dispatcher_->handleText(req.dump()),
                          [&](std::exception_ptr, std::optional<OrderedJson> r) { reply = std::move(r); });
    io.run();
    EXPECT_TRUE(reply.has_value()) << "no reply to " << method;
    return reply ? json::parse(reply->dump()) : json();
  }
  // An error reply fails the expectation and prints itself; the null returned then lets the test
  // go on to its own checks.
  json result(const std::string& method, const json& params = json::object()) {
    auto reply = call(method, params);
    EXPECT_TRUE(reply.contains("result")) << reply.dump();
    return reply.value("result", json());
  }

 private:
  std::shared_ptr<deep_agent::SessionStore> store_;
  std::shared_ptr<StoredHistoryAgent> agent_;
  std::unique_ptr<JsonRpcDispatcher> dispatcher_;
  int id_ = 0;
};

// The fixed default timestamp lets the load test compare a whole message with a literal.
json message(const std::string& role, const std::string& content, int64_t ts = 1700000000000) {
  return {{"content", content}, {"role", role}, {"timestamp", ts}};
}

// The steps depend on their order: each one checks the state left by the one before it.
TEST(HistoryWiring, SessionMethodsAnswerFromTheStore) {
  support::TempDir dir;
  std::string db = dir.file("sessions.db");
  std::string created;
  {
    Core core(db);
    // Having no current session is a success with null, not an error.
    EXPECT_EQ(core.result("agent.getCurrentSession"), (json{{"success", true}, {"session", nullptr}}));
    EXPECT_EQ(core.result("agent.listSessions"), (json{{"success", true}, {"sessions", json::array()}}));

    auto c = core.result("agent.createSession");
    EXPECT_EQ(c["success"], true);
    created = c["session"]["thread_id"].get<std::string>();
    EXPECT_EQ(created.size(), 36u);
    // The name takes the first 8 characters of the id; a shorter id, such as "abc" below, is used
    // whole.
    EXPECT_EQ(c["session"]["name"], "session-" + created.substr(0, 8));
    EXPECT_TRUE(c["session"]["created_at"].is_number_integer());
    EXPECT_EQ(c["session"]["message_count"], 0);
    EXPECT_EQ(core.result("agent.getCurrentSession")["session"], c["session"]);

    // The id is trimmed before use. "abc" was not created beforehand, yet it becomes current and
    // appears in the list, so switching to an unknown id adds a session.
    EXPECT_EQ(core.result("agent.switchSession", {{"thread_id", "  abc  "}}),
              (json{{"success", true}, {"thread_id", "abc"}}));
    auto current = core.result("agent.getCurrentSession")["session"];
    EXPECT_EQ(current["thread_id"], "abc");
    EXPECT_EQ(current["name"], "session-abc");

    auto list = core.result("agent.listSessions")["sessions"];
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["thread_id"], "abc");  // newest first
    EXPECT_EQ(list[1]["thread_id"], created);
  }
  Core core(db);
  EXPECT_EQ(core.result("agent.getCurrentSession")["session"]["thread_id"], "abc");  // kept across a restart
  EXPECT_EQ(core.result("agent.deleteSession", {{"thread_id", "abc"}}),
            (json{{"success", true}, {"thread_id", "abc"}}));
  // Deleting the current session leaves none current; it does not fall back to the one that
  // remains.
  EXPECT_EQ(core.result("agent.getCurrentSession")["session"], nullptr);
  // A second delete finds nothing and says so with success false inside a normal result, not with
  // a JSON-RPC error.
  EXPECT_EQ(core.result("agent.deleteSession", {{"thread_id", "abc"}}),
            (json{{"success", false}, {"thread_id", "abc"}}));
  EXPECT_EQ(core.result("agent.listSessions")["sessions"].size(), 1u);
}

TEST(HistoryWiring, SavesAreRevisionedAndLoadBack) {
  support::TempDir dir;
  Core core(dir.file("sessions.db"));
  json tool = message("tool", "{\"symbol\":\"BTC/USDT\"}");
  tool["toolName"] = "get_ticker call";
  tool["isReasoning"] = true;
  json reply = message("assistant", "BTC is at 97k");
  reply["completionMeta"] = "claude · 1.2s";
  reply["tokenUsage"] = {{"inputTokens", 10}, {"outputTokens", nullptr}, {"totalTokens", 30}};
  json messages = {message("user", "price of btc?"), tool, reply};

  // The thread was not created first and its first revision is 5, so a save needs neither an
  // existing session nor a count that starts at 1.
  EXPECT_EQ(core.result("agent.saveChatHistory", {{"thread_id", "t1"}, {"messages", messages}, {"revision", 5}}),
            (json{{"success", true}, {"savedRevision", 5}, {"ignoredAsStale", false}}));

  // Reading trims the id as well: " t1 " finds what was saved under "t1".
  auto loaded = core.result("agent.getChatHistory", {{"thread_id", " t1 "}})["messages"];
  ASSERT_EQ(loaded.size(), 3u);
  // isReasoning comes back as false though it was not sent, while the other optional fields that
  // were not sent stay absent.
  EXPECT_EQ(
      loaded[0],
      (json{{"role", "user"}, {"content", "price of btc?"}, {"timestamp", 1700000000000}, {"isReasoning", false}}));
  EXPECT_EQ(loaded[1]["toolName"], "get_ticker call");
  EXPECT_EQ(loaded[1]["isReasoning"], true);
  EXPECT_EQ(loaded[2]["completionMeta"], "claude · 1.2s");
  // The null outputTokens is left out on loading, and the total stays 30 as sent; it is not
  // recomputed from the input count of 10.
  EXPECT_EQ(loaded[2]["tokenUsage"], (json{{"inputTokens", 10}, {"totalTokens", 30}}));

  // A front end that restarted counts from 1: told the stored revision, it saves again at it.
  EXPECT_EQ(core.result("agent.saveChatHistory",
                        {{"thread_id", "t1"}, {"messages", {message("user", "lost?")}}, {"revision", 1}}),
            (json{{"success", true}, {"savedRevision", 5}, {"ignoredAsStale", true}}));
  // Still three messages, so the stale save changed nothing although its reply said success.
  EXPECT_EQ(core.result("agent.getChatHistory", {{"thread_id", "t1"}})["messages"].size(), 3u);
  // Equal revisions are accepted: 1 against a stored 5 was ignored, 5 against 5 is written. The
  // new list replaces the old one instead of being appended, which is why "kept" is at index 0.
  EXPECT_EQ(core.result("agent.saveChatHistory",
                        {{"thread_id", "t1"}, {"messages", {message("user", "kept")}}, {"revision", 5}}),
            (json{{"success", true}, {"savedRevision", 5}, {"ignoredAsStale", false}}));
  EXPECT_EQ(core.result("agent.getChatHistory", {{"thread_id", "t1"}})["messages"][0]["content"], "kept");

  // An unknown thread reads as an empty history, not as an error.
  EXPECT_EQ(core.result("agent.getChatHistory", {{"thread_id", "nobody"}}),
            (json{{"success", true}, {"messages", json::array()}}));
}

TEST(HistoryWiring, InvalidSavesAreRefusedAndStoreNothing) {
  support::TempDir dir;
  Core core(dir.file("sessions.db"));
  // This valid save gives the refused ones something they could damage; the checks at the end look
  // for it unchanged.
  core.result("agent.saveChatHistory", {{"thread_id", "t1"}, {"messages", {message("user", "kept")}}, {"revision", 1}});

  // Goes second in its case, after a valid message, to show that one bad entry refuses the whole
  // save.
  json badRole = message("system", "x");
  json badCount = message("assistant", "x");
  // 4294967296 is 2^32, one more than an unsigned 32-bit integer can hold.
  badCount["tokenUsage"] = {{"inputTokens", 4294967296}};
  json badTimestamp = message("user", "x");
  // A JSON number, but not an integer.
  badTimestamp["timestamp"] = 1.5;
  // A null message means that only the error code is compared.
  struct Case {
    const char* what;
    json params;
    const char* message;
  } cases[] = {
      {"role", {{"thread_id", "t1"}, {"messages", {message("user", "ok"), badRole}}, {"revision", 2}}, nullptr},
      {"count", {{"thread_id", "t1"}, {"messages", {badCount}}, {"revision", 2}}, nullptr},
      {"timestamp", {{"thread_id", "t1"}, {"messages", {badTimestamp}}, {"revision", 2}}, nullptr},
      {"revision", {{"thread_id", "t1"}, {"messages", json::array()}, {"revision", -1}}, "Invalid revision"},
      {"thread",
       {{"thread_id", "   "}, {"messages", json::array()}, {"revision", 2}},
       "Missing required field: thread_id"},
  };
  // Apart from the case with -1, the cases use revision 2, above the stored 1, so staleness cannot
  // be the reason that nothing is stored.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = core.call("agent.saveChatHistory", c.params);
    ASSERT_TRUE(reply.contains("error")) << reply.dump();
    EXPECT_EQ(reply["error"]["code"], -32602);
    if (c.message) {
      EXPECT_EQ(reply["error"]["message"], c.message);
    }
  }
  auto stored = core.result("agent.getChatHistory", {{"thread_id", "t1"}})["messages"];
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["content"], "kept");
  // Still one session: the save with the blank thread id did not add another.
  EXPECT_EQ(core.result("agent.listSessions")["sessions"].size(), 1u);
}

}  // namespace
}  // namespace core
