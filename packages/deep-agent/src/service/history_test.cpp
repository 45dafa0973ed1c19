/*
 * Runs the history service against a session store file in a temporary directory and checks which
 * session is current after each operation. A restart is played by ending one ServiceRun and
 * opening another on the same path, so what the second run sees must have come from the file. The
 * tests read the current session both through its row and as the bare id held in memory, because
 * the two differ once the row is gone.
 */
#include "deep_agent/service/history.hpp"

#include <gtest/gtest.h>

#include "support/must.hpp"

#include "support/temp_dir.hpp"

namespace deep_agent {
namespace {

using support::must;

// One start of the service on a file: a store and its history service.
struct ServiceRun {
  std::shared_ptr<SessionStore> store;
  std::unique_ptr<HistoryService> history;
  explicit ServiceRun(const std::string& path) {
    store = must(SessionStore::open(path));
    history = must(createHistoryService(store));
  }
  // Runs before the members are destroyed, so the store is closed while the history service still
  // shares it. Tests put a run in its own block so that this happens before the next run opens the
  // path.
  ~ServiceRun() { store->close(); }
  // Goes through getCurrentSession, so an id whose row is missing comes back as nullopt, where
  // currentThreadId() would still return that id.
  std::optional<std::string> currentId() {
    auto s = must(history->getCurrentSession());
    return s ? std::optional<std::string>(s->threadId) : std::nullopt;
  }
};

TEST(HistoryService, CurrentSessionFollowsCreateSwitchAndTouchAcrossRestarts) {
  support::TempDir dir;
  std::string path = dir.file("sessions.db");
  std::string created;
  {
    ServiceRun run(path);
    EXPECT_EQ(run.currentId(), std::nullopt);
    auto s = must(run.history->createSession());
    created = s.threadId;
    EXPECT_EQ(s.messageCount, 0);
    EXPECT_EQ(run.currentId(), created);
  }
  {
    ServiceRun run(path);
    EXPECT_EQ(run.currentId(), created);
    // A switch to an id no session has creates it with the default name.
    must(run.history->switchSession("abc-123456789"));
    auto current = must(run.history->getCurrentSession());
    ASSERT_TRUE(current);
    EXPECT_EQ(current->threadId, "abc-123456789");
    // The default name here is "session-" and the first eight characters of the id: abc-1234 out
    // of abc-123456789.
    EXPECT_EQ(current->name, "session-abc-1234");
  }
  {
    ServiceRun run(path);
    EXPECT_EQ(run.currentId(), "abc-123456789");
    must(run.history->touchSession(created));
  }
  ServiceRun run(path);
  EXPECT_EQ(run.currentId(), created);
  auto sessions = must(run.history->listSessions());
  ASSERT_EQ(sessions.size(), 2u);
  // The touch made `created` current again but did not move it ahead of the session made later.
  EXPECT_EQ(sessions[0].threadId, "abc-123456789");  // newest first
}

TEST(HistoryService, TouchReturnsTheCountBeforeTheTurn) {
  support::TempDir dir;
  ServiceRun run(dir.file("sessions.db"));
  auto first = must(run.history->touchSession("default"));
  EXPECT_EQ(first.name, "session-default");
  EXPECT_EQ(first.messageCount, 0);
  // A touch counts nothing by itself; this call adds the default 1, which the second touch then
  // reports.
  must(run.history->incrementMessageCount("default"));
  EXPECT_EQ(must(run.history->getCurrentSession())->messageCount, 1);
  auto second = must(run.history->touchSession("default"));
  EXPECT_EQ(second.messageCount, 1);
  must(run.history->updateSessionName("default", "ETH breakout"));
  EXPECT_EQ(must(run.history->getCurrentSession())->name, "ETH breakout");
}

TEST(HistoryService, DeletingTheCurrentSessionLeavesNoneAlsoAfterRestart) {
  support::TempDir dir;
  std::string path = dir.file("sessions.db");
  std::string other;
  {
    ServiceRun run(path);
    other = must(run.history->createSession()).threadId;
    auto current = must(run.history->createSession()).threadId;
    ChatMessageData hi;
    hi.role = "user";
    hi.content = "hi";
    must(run.history->saveChatHistory(current, {hi}, 1));

    // Deleting another session or an unknown one leaves the current one.
    EXPECT_FALSE(must(run.history->deleteSession("unknown")));
    EXPECT_EQ(run.currentId(), current);

    EXPECT_TRUE(must(run.history->deleteSession(current)));
    EXPECT_EQ(run.currentId(), std::nullopt);
    EXPECT_EQ(run.history->currentThreadId(), std::nullopt);
    EXPECT_TRUE(must(run.history->loadChatHistory(current)).empty());
  }
  ServiceRun run(path);
  EXPECT_EQ(run.currentId(), std::nullopt);
  // Only `other` is left, and it was not promoted when the current session went.
  ASSERT_EQ(must(run.history->listSessions()).size(), 1u);
  must(run.history->switchSession(other));
  // The inner createSession runs first and takes over from `other` as current. Deleting the new
  // session then leaves none, with no return to `other`.
  EXPECT_TRUE(must(run.history->deleteSession(must(run.history->createSession()).threadId)));
  EXPECT_EQ(run.currentId(), std::nullopt);
}

TEST(HistoryService, RecordedCurrentIdWithoutARowGivesNone) {
  support::TempDir dir;
  std::string path = dir.file("sessions.db");
  {
    auto store = must(SessionStore::open(path));
    // Written past the service, so the file names a current session that has no row.
    must(store->setCurrentThreadId("vanished"));
  }
  {
    ServiceRun run(path);
    EXPECT_EQ(run.history->currentThreadId(), "vanished");
    EXPECT_FALSE(must(run.history->getCurrentSession()).has_value());
    // Nothing to delete: the current record stays as it was, in memory and in the file alike.
    EXPECT_FALSE(must(run.history->deleteSession("vanished")));
    EXPECT_EQ(run.history->currentThreadId(), "vanished");
  }
  ServiceRun restarted(path);
  EXPECT_EQ(restarted.history->currentThreadId(), "vanished");
}

}  // namespace
}  // namespace deep_agent
