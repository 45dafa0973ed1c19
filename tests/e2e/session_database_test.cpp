// The real core's sessions.db beside other programs: a program that opens the file, writes and
// closes it (a shell, a backup tool) and a second core on the same file must never cost a core a
// write it has acknowledged, neither while it runs nor after a restart.

#include <gtest/gtest.h>

#include "e2e/agent_core_process.hpp"
#include "support/sqlite_peer.hpp"

namespace agent_e2e {
namespace {

using nlohmann::json;

// Session calls never reach a provider; the hosts only have to be set.
constexpr const char* kNoProvider = "http://127.0.0.1:9";

json result(const CoreProcess& core, const std::string& method, json params) {
  auto reply = core.call(method, std::move(params));
  if (!reply || !reply->contains("result")) {
    ADD_FAILURE() << method << ": " << (reply ? reply->dump() : "no reply");
    return json::object();
  }
  return (*reply)["result"];
}

void save(const CoreProcess& core, const std::string& threadId, const std::vector<std::string>& contents,
          int revision) {
  json messages = json::array();
  for (const auto& c : contents) messages.push_back({{"role", "user"}, {"content", c}, {"timestamp", 1000}});
  auto r =
      result(core, "agent.saveChatHistory", {{"thread_id", threadId}, {"messages", messages}, {"revision", revision}});
  EXPECT_EQ(r.value("ignoredAsStale", true), false) << threadId;
}

std::vector<std::string> history(const CoreProcess& core, const std::string& threadId) {
  std::vector<std::string> out;
  for (const auto& m : result(core, "agent.getChatHistory", {{"thread_id", threadId}}).value("messages", json::array()))
    out.push_back(m.value("content", ""));
  return out;
}

std::string peerQuery(const std::string& db, std::vector<std::string> statements) {
  auto r = test_support::runSqlitePeer(db, statements);
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  return r.output;
}

const std::vector<std::string> kContents = {
    "SELECT group_concat(thread_id) FROM (SELECT thread_id FROM sessions ORDER BY thread_id)",
    "SELECT group_concat(content) FROM (SELECT content FROM chat_messages ORDER BY content)",
    "SELECT value FROM session_meta WHERE key = 'current_thread_id'"};

TEST(SessionDatabase, CoreWritesAfterAnotherProgramClosedTheFileSurviveARestart) {
  CoreProcess core(kNoProvider, {});
  ASSERT_TRUE(core.start()) << core.logs();
  save(core, "a", {"a1"}, 1);
  result(core, "agent.switchSession", {{"thread_id", "a"}});

  EXPECT_EQ(peerQuery(core.dbPath(), {"SELECT count(*) FROM chat_messages",
                                      "CREATE TABLE notes (v TEXT); INSERT INTO notes VALUES ('kept')"}),
            "1\n");

  save(core, "b", {"b1", "b2"}, 1);
  EXPECT_EQ(result(core, "agent.deleteSession", {{"thread_id", "a"}}).value("success", false), true);
  result(core, "agent.switchSession", {{"thread_id", "b"}});

  auto stored = kContents;
  stored.push_back("SELECT v FROM notes");
  EXPECT_EQ(peerQuery(core.dbPath(), stored), "b\nb1,b2\nb\nkept\n");

  core.stop();
  ASSERT_TRUE(core.start()) << core.logs();
  EXPECT_EQ(history(core, "b"), (std::vector<std::string>{"b1", "b2"}));
  EXPECT_TRUE(history(core, "a").empty());
  auto current = result(core, "agent.getCurrentSession", json::object());
  EXPECT_EQ(current["session"].value("thread_id", ""), "b") << current.dump();
  core.stop();
  EXPECT_EQ(peerQuery(core.dbPath(), stored), "b\nb1,b2\nb\nkept\n");
}

TEST(SessionDatabase, TwoCoresOnOneFileBothKeepEveryWrite) {
  CoreProcess first(kNoProvider, {});
  CoreProcess second(kNoProvider, {});
  second.shareDatabaseWith(first);
  ASSERT_TRUE(first.start()) << first.logs();
  ASSERT_TRUE(second.start()) << second.logs();

  save(first, "one", {"one1"}, 1);
  save(second, "two", {"two1"}, 1);
  // Someone looks at the file with another program in between.
  EXPECT_EQ(peerQuery(first.dbPath(), {"SELECT count(*) FROM sessions"}), "2\n");
  save(first, "one", {"one1", "one2"}, 2);
  save(second, "two", {"two1", "two2"}, 2);
  result(first, "agent.switchSession", {{"thread_id", "one"}});
  first.stop();
  save(second, "three", {"three1"}, 1);
  result(second, "agent.switchSession", {{"thread_id", "three"}});
  second.stop();

  EXPECT_EQ(peerQuery(first.dbPath(), kContents), "one,three,two\none1,one2,three1,two1,two2\nthree\n");
}

}  // namespace
}  // namespace agent_e2e
