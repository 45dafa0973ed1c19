/*
 * Tests the session store against real SQLite files in temporary directories. Results are checked
 * through the store's own calls and, where its view alone would not settle the matter, through a
 * second raw connection or a peer that runs SQL on the same file. The tests go from sessions,
 * names and revisions over deletion, summaries and migration to lock waits, a writer killed
 * mid-save and a connection shared with the checkpoint store. Steps within a test often build on
 * one another, because rows and revisions carry over from one save to the next.
 */
#include "deep_agent/persistence/session_store.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/must.hpp"

#include "deep_agent/persistence/checkpointer.hpp"
#include "support/sqlite_peer.hpp"
#include "support/temp_dir.hpp"

namespace deep_agent {
namespace {

using support::TempDir;

using support::must;

// A failed open is recorded with EXPECT, since gtest's ASSERT macros need a function returning
// void. The caller then gets a null pointer, so a test that uses the result unchecked would crash
// right after the reported failure.
std::shared_ptr<SessionStore> openStore(const std::string& path, SessionStoreOptions opts = {}) {
  auto s = SessionStore::open(path, opts);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().report());
  return s.ok() ? std::move(s).value() : nullptr;
}

// Messages made with the default timestamp all tie at 1000, so their loaded order is the order
// they were saved in. Tests about ordering pass their own timestamps.
ChatMessageData msg(std::string role, std::string content, int64_t ts = 1000) {
  ChatMessageData m;
  m.role = std::move(role);
  m.content = std::move(content);
  m.timestamp = ts;
  return m;
}

std::vector<std::string> contents(const std::vector<ChatMessageData>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.content);
  return out;
}

// Runs one query on a separate raw connection and returns the first column of the first row.
int64_t scalar(const std::string& path, const std::string& sql) {
  // A new connection sees what has been committed to the file, not what the store under test may
  // hold in its own transaction.
  auto db = must(store::Database::open(path));
  auto q = must(db.prepare(sql));
  auto row = must(q.step());
  EXPECT_TRUE(row) << sql;
  // The column may be read only while the statement stands on a row. Without one the result is -1,
  // which no count(*) can return, so the caller's comparison fails as well.
  return row ? q.columnInt(0) : -1;
}

TEST(SessionStore, CreateListGetAndEnsure) {
  TempDir dir;
  auto store = openStore(dir.file("sessions.db"));
  auto a = must(store->createSession());
  auto b = must(store->createSession());
  // The pattern fixes the two marked places of a random UUID: the third group starts with 4 (the
  // version) and the fourth with 8, 9, a or b (the variant). It also demands lower-case hex.
  EXPECT_TRUE(
      std::regex_match(a.threadId, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << a.threadId;
  EXPECT_NE(a.threadId, b.threadId);
  // The id is plain ASCII here, so the first 8 bytes are also the first 8 code points; the test on
  // default names covers ids where the two differ.
  EXPECT_EQ(a.name, "session-" + a.threadId.substr(0, 8));
  EXPECT_EQ(a.messageCount, 0);
  EXPECT_EQ(a.latestRevision, 0);
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // Created times are in milliseconds since the epoch. The 5000 ms tolerance leaves room for a
  // slow machine while still catching a value in seconds or microseconds.
  EXPECT_NEAR(static_cast<double>(a.createdAt), static_cast<double>(now), 5000.0);

  // Newest first, also when both were created within the same millisecond.
  auto list = must(store->listSessions());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].threadId, b.threadId);
  EXPECT_EQ(list[1].threadId, a.threadId);

  auto dflt = must(store->ensureSession("default"));
  EXPECT_EQ(dflt.name, "session-default");
  // The rename makes the next ensureSession telling: had it written the row anew, the name would
  // be back at \"session-default\". An unchanged created_at shows the same for the time.
  must(store->updateSessionName("default", "BTC plan"));
  auto again = must(store->ensureSession("default"));
  EXPECT_EQ(again.name, "BTC plan");
  EXPECT_EQ(again.createdAt, dflt.createdAt);

  EXPECT_FALSE(must(store->getSession("nope")).has_value());
  EXPECT_EQ(must(store->getSession(a.threadId))->name, a.name);

  auto empty = store->ensureSession("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().code(), base::Errc::InvalidParams);
}

TEST(SessionStore, DefaultNamesCutOnCodePoints) {
  // The cut counts code points, not bytes. Nine two-byte letters take 18 bytes, of which 16 are
  // kept; a cut at 8 bytes would leave four letters. Ids shorter than eight code points, such as
  // \"default\" with seven, are kept whole.
  struct Case {
    std::string id, name;
  } cases[] = {
      {"default", "session-default"},
      {"abcdefghij", "session-abcdefgh"},
      // Nine two-byte letters: eight are kept, not eight bytes.
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       "session-\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
      {"\xF0\x9F\x98\x80x", "session-\xF0\x9F\x98\x80x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(createDefaultSessionName(c.id), c.name);
  }
}

TEST(SessionStore, IdsAreStoredAsGivenNeverAsSql) {
  TempDir dir;
  auto store = openStore(dir.file("sessions.db"));
  // If this id were pasted into a statement, its quote would end the literal and the rest would
  // run as a DELETE on every session. Bound as a value it is just an odd key, so the counts go
  // from two sessions to one when exactly this id is deleted.
  std::string id = "x'); DELETE FROM sessions; --";
  must(store->saveChatMessages(id, {msg("user", "hi")}, 1));
  must(store->createSession());
  EXPECT_EQ(must(store->listSessions()).size(), 2u);
  EXPECT_EQ(contents(must(store->loadChatMessages(id))), std::vector<std::string>{"hi"});
  EXPECT_TRUE(must(store->deleteSession(id)));
  EXPECT_EQ(must(store->listSessions()).size(), 1u);
}

TEST(SessionStore, RevisionRules) {
  TempDir dir;
  auto store = openStore(dir.file("sessions.db"));
  const std::string t = "t1";
  // The session does not exist yet; this save creates it and stores 5 as its revision, the
  // starting point for the table below.
  auto stored5 = must(store->saveChatMessages(t, {msg("user", "five")}, 5));
  EXPECT_EQ(stored5.savedRevision, 5);
  EXPECT_FALSE(stored5.ignoredAsStale);

  // The cases run in order on one session, so `after` and `saved` depend on the rows above them.
  // For example, revision 1 is compared with the 6 stored by the case before it: the save is
  // ignored, 6 is reported back and the text stays \"rev 6\". Adding or moving a case changes what
  // the later ones must expect.
  struct Case {
    int64_t revision;
    int64_t saved;
    bool stale;
    std::vector<std::string> after;
  } cases[] = {
      {3, 5, true, {"five"}},    // lower: ignored, the stored revision reported back
      {5, 5, false, {"rev 5"}},  // equal: replaces
      {6, 6, false, {"rev 6"}},  // higher: replaces and moves up
      {1, 6, true, {"rev 6"}},   // a front end that restarted counting from 1
      {6, 6, false, {"rev 6"}},  // ... resynchronises by saving at the revision it was told
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.revision);
    auto r = must(store->saveChatMessages(t, {msg("user", fmt::format("rev {}", c.revision))}, c.revision));
    EXPECT_EQ(r.savedRevision, c.saved);
    EXPECT_EQ(r.ignoredAsStale, c.stale);
    EXPECT_EQ(contents(must(store->loadChatMessages(t))), c.after);
    // The stored revision must match the reported one, because a front end uses the reported
    // number for its next save.
    EXPECT_EQ(must(store->getSession(t))->latestRevision, c.saved);
  }

  // A negative revision is also below the stored 6, yet it must come back as an error and not as a
  // stale save: the argument check comes before the comparison.
  auto negative = store->saveChatMessages(t, {msg("user", "neg")}, -1);
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.error().code(), base::Errc::InvalidParams);
  EXPECT_EQ(contents(must(store->loadChatMessages(t))), std::vector<std::string>{"rev 6"});

  // An accepted empty save leaves the session without messages.
  auto cleared = must(store->saveChatMessages(t, {}, 7));
  EXPECT_FALSE(cleared.ignoredAsStale);
  EXPECT_TRUE(must(store->loadChatMessages(t)).empty());
}

TEST(SessionStore, MessagesRoundTripWithTheRowMapping) {
  TempDir dir;
  auto store = openStore(dir.file("sessions.db"));
  ChatMessageData full = msg("assistant", "", 0);  // empty content and timestamp 0 are valid
  full.toolName = "get_ticker result";
  full.toolCallId = "call_1";
  full.isReasoning = true;
  full.completionMeta = "claude · 2.1s";
  // One count is left out between two that are set, so the check below can tell a missing count
  // from a stored 0.
  full.tokenUsage = TokenUsage{10, std::nullopt, 30};
  ChatMessageData emptyUsage = msg("tool", "{}", 5);
  // A usage object with no counts has nothing to store in the count columns, so it cannot be told
  // from a message without usage and loads as none.
  emptyUsage.tokenUsage = TokenUsage{};
  ChatMessageData bigCounts = msg("assistant", "x", 5);
  // 4294967295 is 2^32-1, the highest count accepted. It does not fit a signed 32-bit integer, so
  // a narrower read or write on the way would show.
  bigCounts.tokenUsage = TokenUsage{4294967295, 0, std::nullopt};

  // Saved with timestamps 9, 0, 5, 5, 5. Loading sorts them to 0, 5, 5, 5, 9: `full` moves to the
  // front, \"later\" to the end, and the three at 5 keep their saved order.
  must(store->saveChatMessages("t", {msg("user", "later", 9), full, emptyUsage, bigCounts, msg("user", "same", 5)}, 1));
  auto loaded = must(store->loadChatMessages("t"));
  // Ascending timestamp; equal timestamps in the order saved.
  ASSERT_EQ(contents(loaded), (std::vector<std::string>{"", "{}", "x", "same", "later"}));

  const auto& f = loaded[0];
  EXPECT_EQ(f.role, "assistant");
  EXPECT_EQ(f.timestamp, 0);
  EXPECT_EQ(f.toolName, "get_ticker result");
  EXPECT_EQ(f.toolCallId, "call_1");
  EXPECT_TRUE(f.isReasoning);
  EXPECT_EQ(f.completionMeta, "claude · 2.1s");
  ASSERT_TRUE(f.tokenUsage);
  EXPECT_EQ(f.tokenUsage->inputTokens, 10);
  EXPECT_EQ(f.tokenUsage->outputTokens, std::nullopt);
  EXPECT_EQ(f.tokenUsage->totalTokens, 30);

  EXPECT_FALSE(loaded[1].tokenUsage.has_value());  // no counts: no tokenUsage
  EXPECT_FALSE(loaded[1].isReasoning);
  EXPECT_FALSE(loaded[1].toolName.has_value());
  EXPECT_EQ(loaded[2].tokenUsage->inputTokens, 4294967295);
  // An explicit 0 has to come back as 0, not as a missing count.
  EXPECT_EQ(loaded[2].tokenUsage->outputTokens, 0);

  EXPECT_TRUE(must(store->loadChatMessages("unknown")).empty());
}

TEST(SessionStore, InvalidMessagesAreRefusedAndNothingChanges) {
  TempDir dir;
  auto store = openStore(dir.file("sessions.db"));
  must(store->saveChatMessages("t", {msg("user", "kept")}, 1));

  auto withUsage = [](TokenUsage u) {
    auto m = msg("assistant", "a");
    m.tokenUsage = u;
    return m;
  };
  auto withToolName = [](std::string n) {
    auto m = msg("tool", "a");
    m.toolName = std::move(n);
    return m;
  };
  // Each entry breaks one rule and is otherwise valid, so a refusal can be put down to that rule.
  // 4294967296 is 2^32, one past the highest count; \"\\xC3\" is a UTF-8 lead byte without its
  // continuation, and the byte 0xFF occurs nowhere in UTF-8.
  struct Case {
    const char* what;
    ChatMessageData bad;
  } cases[] = {
      {"role system", msg("system", "a")},
      {"role in other case", msg("User", "a")},
      {"empty role", msg("", "a")},
      {"negative timestamp", msg("user", "a", -1)},
      {"count beyond 32 bits", withUsage({4294967296, {}, {}})},
      {"negative count", withUsage({{}, {}, -1})},
      {"content not UTF-8", msg("user", "\xC3")},
      {"tool name not UTF-8", withToolName("\xFF call")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The existing session shows that its old transcript survives a refusal, the unknown one that
    // a refused save does not create a session.
    for (const std::string& thread : {std::string("t"), std::string("fresh")}) {
      // The bad message comes second, behind a valid one, so a save that checked while writing
      // could leave a partial result. Revision 9 is above the stored 1, which rules out staleness
      // as the reason that nothing changed. Indexes count from 0, hence \"message 1\" in the
      // error.
      auto r = store->saveChatMessages(thread, {msg("user", "ok"), c.bad}, 9);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code(), base::Errc::InvalidParams);
      EXPECT_NE(r.error().message().find("message 1"), std::string::npos) << r.error().message();
    }
    EXPECT_EQ(contents(must(store->loadChatMessages("t"))), std::vector<std::string>{"kept"});
    EXPECT_EQ(must(store->getSession("t"))->latestRevision, 1);
    EXPECT_FALSE(must(store->getSession("fresh")).has_value());
  }
}

TEST(SessionStore, DeleteRemovesMessagesCheckpointsSummaryAndCurrentRecord) {
  TempDir dir;
  std::string path = dir.file("sessions.db");
  // The checkpoint store has its own connection to the file here, so the checks after the delete
  // also show that the session store's transaction was committed and is visible to others.
  auto checkpoints = must(createCheckpointer(path));
  auto store = openStore(path);
  // Both sessions get the same set of rows, differing in the thread id and texts. A delete that
  // forgot its thread_id condition on one of the tables would empty \"kept\" too and fail the
  // checks further down.
  for (const std::string t : {"gone", "kept"}) {
    must(store->saveChatMessages(t, {msg("user", "m " + t)}, 1));
    must(store->saveSummary(t, "summary of " + t));
    must(checkpoints->put(Checkpoint{t, "", "c1", std::nullopt, "json", "state", "meta"}));
    must(checkpoints->putWrites(t, "", "c1", {PendingWrite{"task", 0, "messages", "json", "w"}}));
  }
  must(store->setCurrentThreadId("gone"));

  EXPECT_TRUE(must(store->deleteSession("gone")));
  EXPECT_FALSE(must(store->getSession("gone")).has_value());
  EXPECT_TRUE(must(store->loadChatMessages("gone")).empty());
  // Counts in the table itself, so orphaned rows would be found even if the store's own load did
  // not return them.
  EXPECT_EQ(scalar(path, "SELECT count(*) FROM chat_messages WHERE thread_id = 'gone'"), 0);
  EXPECT_FALSE(must(store->loadSummary("gone")).has_value());
  EXPECT_FALSE(must(checkpoints->get("gone", "")).has_value());
  EXPECT_TRUE(must(checkpoints->getWrites("gone", "", "c1")).empty());
  EXPECT_FALSE(must(store->getCurrentThreadId()).has_value());

  // The other session is untouched.
  EXPECT_EQ(contents(must(store->loadChatMessages("kept"))), std::vector<std::string>{"m kept"});
  EXPECT_EQ(must(store->loadSummary("kept")), "summary of kept");
  EXPECT_TRUE(must(checkpoints->get("kept", "")).has_value());
  EXPECT_EQ(must(checkpoints->getWrites("kept", "", "c1")).size(), 1u);

  // Unknown id: false, and the current record stays.
  must(store->setCurrentThreadId("kept"));
  EXPECT_FALSE(must(store->deleteSession("gone")));
  EXPECT_EQ(must(store->getCurrentThreadId()), "kept");
}

TEST(SessionStore, DeleteWorksWithoutCheckpointTables) {
  TempDir dir;
  auto store = openStore(dir.file("sessions.db"));
  // No checkpoint store has opened this file, so the delete has to succeed although the tables it
  // would clear checkpoints from have not been set up.
  must(store->saveChatMessages("t", {msg("user", "a")}, 1));
  EXPECT_TRUE(must(store->deleteSession("t")));
}

TEST(SessionStore, CountAndRenameNeverRecreateADeletedSession) {
  TempDir dir;
  auto store = openStore(dir.file("sessions.db"));
  must(store->ensureSession("t"));
  // The default step of 1 and the explicit 2 add up to 3, which shows that the count is added to
  // and not overwritten.
  must(store->incrementMessageCount("t"));
  must(store->incrementMessageCount("t", 2));
  must(store->updateSessionName("t", "Funding rates"));
  auto s = must(store->getSession("t"));
  EXPECT_EQ(s->messageCount, 3);
  EXPECT_EQ(s->name, "Funding rates");

  // A turn or a title job that finishes after the user deleted the session.
  EXPECT_TRUE(must(store->deleteSession("t")));
  // Both updates must report success although no row matches: the caller has nothing to repair,
  // and an insert here would bring the deleted session back into the list.
  must(store->incrementMessageCount("t"));
  must(store->updateSessionName("t", "Late title"));
  EXPECT_FALSE(must(store->getSession("t")).has_value());
  EXPECT_TRUE(must(store->listSessions()).empty());
}

TEST(SessionStore, SummariesAreKeptPerThread) {
  TempDir dir;
  auto store = openStore(dir.file("sessions.db"));
  EXPECT_FALSE(must(store->loadSummary("t")).has_value());
  must(store->saveSummary("t", "one"));
  must(store->saveSummary("t", "two"));
  must(store->saveSummary("u", "other"));
  EXPECT_EQ(must(store->loadSummary("t")), "two");
  EXPECT_EQ(must(store->loadSummary("u")), "other");

  // The coverage count goes with its summary; one stored without it reads as unknown.
  EXPECT_FALSE(must(store->loadSummaryRecord("t"))->coveredMessages.has_value());
  // Replaces \"two\", which was stored without a count, so the record must now show the new text
  // and its count of 14 together.
  must(store->saveSummary("t", "three", 14));
  auto record = must(store->loadSummaryRecord("t"));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->text, "three");
  EXPECT_EQ(record->coveredMessages, 14);
  EXPECT_FALSE(must(store->loadSummaryRecord("none")).has_value());
  (void)must(store->deleteSession("t"));  // no session row: the summary goes all the same
  EXPECT_FALSE(must(store->loadSummaryRecord("t")).has_value());
  // The pattern matches any key that begins with \"summary\" and ends in \":t\". It therefore also
  // finds a leftover coverage count, which loadSummaryRecord would not reveal because it returns
  // none without a summary text.
  EXPECT_EQ(scalar(dir.file("sessions.db"), "SELECT count(*) FROM session_meta WHERE key LIKE 'summary%:t'"), 0);
}

TEST(SessionStore, MigratesAnOldFileAndKeepsItsRows) {
  TempDir dir;
  std::string path = dir.file("sessions.db");
  {
    // Builds the file by hand with an older table layout: no latest_revision, no completion_meta
    // and no token columns. The block closes this raw connection before the store opens the file
    // and migrates it.
    auto db = must(store::Database::open(path));
    must(db.exec(R"sql(
      CREATE TABLE sessions (thread_id TEXT PRIMARY KEY, name TEXT NOT NULL, created_at INTEGER NOT NULL,
                             message_count INTEGER NOT NULL DEFAULT 0);
      CREATE TABLE chat_messages (id INTEGER PRIMARY KEY AUTOINCREMENT, thread_id TEXT NOT NULL, role TEXT NOT NULL,
                                  content TEXT NOT NULL, timestamp INTEGER NOT NULL, tool_name TEXT,
                                  tool_call_id TEXT, is_reasoning INTEGER DEFAULT 0,
                                  FOREIGN KEY (thread_id) REFERENCES sessions(thread_id) ON DELETE CASCADE);
      INSERT INTO sessions VALUES ('old', 'Old chat', 1700000000000, 4);
      INSERT INTO chat_messages (thread_id, role, content, timestamp, is_reasoning)
        VALUES ('old', 'user', 'hello', 1700000000001, 0), ('old', 'assistant', 'hi', 1700000000002, 0);
    )sql"));
  }
  auto store = openStore(path);
  auto s = must(store->getSession("old"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, "Old chat");
  EXPECT_EQ(s->messageCount, 4);
  // The old table had no revision, so a migrated session starts at 0 and a front end's first save
  // at 1 is accepted.
  EXPECT_EQ(s->latestRevision, 0);
  auto loaded = must(store->loadChatMessages("old"));
  ASSERT_EQ(contents(loaded), (std::vector<std::string>{"hello", "hi"}));
  EXPECT_FALSE(loaded[0].tokenUsage.has_value());
  EXPECT_FALSE(loaded[0].completionMeta.has_value());

  // Lists a table's columns in their stored order through a new connection, so the result reflects
  // the schema in the file.
  auto columns = [&](const char* table) {
    auto db = must(store::Database::open(path));
    auto q = must(db.prepare(fmt::format("SELECT group_concat(name, ',') FROM pragma_table_info('{}')", table)));
    EXPECT_TRUE(must(q.step()));
    return q.columnText(0);
  };
  // The old columns come first and the added ones after them, since SQLite's ALTER TABLE appends a
  // column at the end. A change to the migration's order or set of columns has to be repeated in
  // these strings.
  EXPECT_EQ(columns("chat_messages"),
            "id,thread_id,role,content,timestamp,tool_name,tool_call_id,is_reasoning,completion_meta,input_tokens,"
            "output_tokens,total_tokens");
  EXPECT_EQ(columns("sessions"), "thread_id,name,created_at,message_count,latest_revision");

  // New columns work, and opening again changes nothing.
  ChatMessageData m = msg("assistant", "new");
  m.tokenUsage = TokenUsage{1, 2, 3};
  m.completionMeta = "meta";
  must(store->saveChatMessages("old", {m}, 1));
  store->close();
  auto reopened = openStore(path);
  // Index 0 is the new message because the save replaced the two migrated rows.
  EXPECT_EQ(must(reopened->loadChatMessages("old"))[0].tokenUsage->totalTokens, 3);
  EXPECT_EQ(columns("sessions"), "thread_id,name,created_at,message_count,latest_revision");
}

TEST(SessionStore, ConnectionSettingsAndFileModes) {
  TempDir dir;
  std::string path = dir.file("sessions.db");
  auto store = openStore(path);
  must(store->saveChatMessages("t", {msg("user", "a")}, 1));
  // WAL mode is recorded in the database file, so a separate connection can read it. Synchronous,
  // foreign keys and the busy timeout belong to a connection and could not be checked this way.
  EXPECT_EQ(scalar(path, "SELECT count(*) FROM pragma_journal_mode WHERE journal_mode = 'wal'"), 1);
  EXPECT_EQ(scalar(path, "SELECT count(*) FROM sqlite_master WHERE name = 'idx_chat_messages_thread'"), 1);
  // The modes are checked while the store is still open: SQLite normally removes the -wal and -shm
  // files when the last connection closes.
  EXPECT_EQ(support::modeOf(path), 0600u);
  EXPECT_EQ(support::modeOf(path + "-wal"), 0600u);
  EXPECT_EQ(support::modeOf(path + "-shm"), 0600u);

  store->close();
  auto closed = store->listSessions();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().code(), base::Errc::Unavailable);
}

TEST(SessionStore, WaitsForAnotherWriterThenFailsAsBusy) {
  TempDir dir;
  std::string path = dir.file("sessions.db");
  auto store = openStore(path, {.busyTimeoutMs = 100});
  must(store->saveChatMessages("t", {msg("user", "before")}, 1));

  auto holder = must(store::Database::open(path));
  {
    // The open transaction holds the write lock, so the store's save has to wait out its 100 ms.
    // Leaving the block ends the transaction uncommitted, which the second begin() on this
    // connection depends on, as SQLite does not nest transactions.
    auto tx = must(holder.begin());
    auto start = std::chrono::steady_clock::now();
    auto r = store->saveChatMessages("t", {msg("user", "blocked")}, 2);
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), base::Errc::Unavailable) << r.error().message();
    // The bound is a little below the 100 ms timeout to allow for coarse timers. It still tells a
    // save that waited from one that gave up at once.
    EXPECT_GE(waited, std::chrono::milliseconds(80));
  }
  EXPECT_EQ(contents(must(store->loadChatMessages("t"))), std::vector<std::string>{"before"});

  // With the default timeout, a lock released within it only delays the save.
  auto patient = openStore(path);
  auto tx = must(holder.begin());
  // The lock is released after 150 ms, well within the default 5000 ms. The commit needs its own
  // thread because the save below blocks this one until the lock is free.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    must(tx.commit());
  });
  auto r = patient->saveChatMessages("t", {msg("user", "after")}, 2);
  // Join before the assertion: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  release.join();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(contents(must(patient->loadChatMessages("t"))), std::vector<std::string>{"after"});
}

// A child saves whole transcripts in a loop and is killed at an arbitrary moment; the file must
// then hold exactly one of the saves, complete, with its revision.
TEST(SessionStore, KilledWriterLeavesOneWholeSave) {
  constexpr int kMessages = 200;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    std::string path = dir.file("sessions.db");
    // The child reports through this pipe once its third save is done, so the parent does not kill
    // it before there is a complete save to find.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // Fork comes before any connection is opened in this round, because an SQLite connection must
    // not be carried across a fork. The parent opens the file only after the child has been
    // reaped.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      auto s = SessionStore::open(path);
      // _exit ends the child without running the test program's exit handlers. The codes 2 (open
      // failed) and 3 (save failed) show up in the status the parent prints.
      if (!s.ok()) ::_exit(2);
      alarm(20);  // never outlive a broken parent
      for (int64_t rev = 1;; ++rev) {
        std::vector<ChatMessageData> ms;
        // Rising timestamps make the loaded order follow k, and each text carries its revision, so
        // a row from another save can be recognised.
        for (int k = 0; k < kMessages; ++k) ms.push_back(msg("user", fmt::format("{}:{}", rev, k), 1000 + k));
        if (!(*s)->saveChatMessages("t", ms, rev).ok()) ::_exit(3);
        if (rev == 3) (void)!::write(ready[1], "r", 1);
      }
    }
    ::close(ready[1]);
    char c;
    // The parent has closed its own write end, so if the child dies early the read returns 0 and
    // the test fails instead of hanging.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    // Waits 300, 1800, 3300 and 4800 microseconds in the four rounds, so the kill lands at
    // different points of the child's save loop.
    std::this_thread::sleep_for(std::chrono::microseconds(1500 * round + 300));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself: " << status;

    auto store = openStore(path);
    EXPECT_EQ(scalar(path, "SELECT count(*) FROM pragma_integrity_check WHERE integrity_check = 'ok'"), 1);
    auto session = must(store->getSession("t"));
    ASSERT_TRUE(session);
    auto loaded = must(store->loadChatMessages("t"));
    ASSERT_EQ(loaded.size(), static_cast<size_t>(kMessages));
    for (int k = 0; k < kMessages; ++k) {
      // The revision in the text is compared with the one stored on the session. Rows of two saves
      // mixed together, or a transcript committed without its revision, would both fail here.
      ASSERT_EQ(loaded[k].content, fmt::format("{}:{}", session->latestRevision, k));
    }
  }
}

// The stores stay open while another program (a shell, a backup tool, a second core) reads and
// writes the file and closes it. Every later save, delete and switch must reach the file: a fresh
// reader sees it, and so do the stores after a restart.
TEST(SessionStore, WritesAfterAnotherProgramClosedTheFileAreKept) {
  struct Case {
    const char* name;
    bool shareConnection;  // as the agent service opens them, or one connection each
  };
  for (const Case& c : {Case{"one connection each", false}, Case{"one shared connection", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.file("sessions.db");
    // The checkpoint store is opened first because in the shared case the session store is built
    // on its connection. The restart below uses the same lambda, so both openings are set up
    // alike.
    auto open = [&] {
      auto checkpoints = must(createCheckpointer(path));
      auto store = c.shareConnection ? must(SessionStore::open(checkpoints->database())) : openStore(path);
      return std::make_pair(checkpoints, store);
    };
    auto [checkpoints, store] = open();
    ASSERT_TRUE(checkpoints && store);
    must(store->saveChatMessages("a", {msg("user", "a1")}, 1));
    must(store->setCurrentThreadId("a"));

    // The peer reads and also writes a table of its own, then closes the file while the stores are
    // still open. Of its statements only the count returns a row, hence the output \"1\".
    auto peer = test_support::runSqlitePeer(
        path, {"SELECT count(*) FROM chat_messages", "CREATE TABLE notes (v TEXT); INSERT INTO notes VALUES ('kept')"});
    ASSERT_EQ(peer.exitCode, 0) << peer.errors;
    EXPECT_EQ(peer.output, "1\n");

    must(store->saveChatMessages("b", {msg("user", "b1"), msg("assistant", "b2")}, 1));
    EXPECT_TRUE(must(store->deleteSession("a")));
    must(store->setCurrentThreadId("b"));
    must(checkpoints->put(Checkpoint{"b", "", "c1", std::nullopt, "json", "state", "meta"}));

    // One line per query: session \"b\" is left after \"a\" was deleted, its two messages, the
    // current id \"b\", one checkpoint, and the peer's own row, which the stores' later writes
    // must not lose.
    const std::string expected = "b\nb1,b2\nb\n1\nkept\n";
    const std::vector<std::string> query = {"SELECT group_concat(thread_id) FROM sessions",
                                            "SELECT group_concat(content) FROM chat_messages",
                                            "SELECT value FROM session_meta WHERE key = 'current_thread_id'",
                                            "SELECT count(*) FROM checkpoints", "SELECT v FROM notes"};
    auto fresh = test_support::runSqlitePeer(path, query);
    ASSERT_EQ(fresh.exitCode, 0) << fresh.errors;
    EXPECT_EQ(fresh.output, expected);

    // A restart: everything closed, then opened again.
    store->close();
    store.reset();
    // In the shared case the checkpoint store still holds the connection after the session store
    // has let go, so both must be released for the file to be really closed.
    checkpoints.reset();
    std::tie(checkpoints, store) = open();
    ASSERT_TRUE(checkpoints && store);
    EXPECT_FALSE(must(store->getSession("a")).has_value());
    EXPECT_EQ(contents(must(store->loadChatMessages("b"))), (std::vector<std::string>{"b1", "b2"}));
    EXPECT_EQ(must(store->getCurrentThreadId()), "b");
    EXPECT_TRUE(must(checkpoints->get("b", "")).has_value());
    store.reset();
    checkpoints.reset();
    // With no store open, the peer reads what is left on disk alone, so the data cannot depend on
    // a connection that is still alive.
    auto afterRestart = test_support::runSqlitePeer(path, query);
    EXPECT_EQ(afterRestart.output, expected) << afterRestart.errors;
  }
}

// Closing the session store leaves the checkpoint store that shares its connection working.
TEST(SessionStore, CloseLeavesASharedConnectionToTheCheckpointStore) {
  TempDir dir;
  auto checkpoints = must(createCheckpointer(dir.file("sessions.db")));
  auto store = must(SessionStore::open(checkpoints->database()));
  // close() drops the session store's share of the connection. The checkpoint store keeps its own,
  // so the store's calls fail as unavailable while a checkpoint can still be written and read.
  store->close();
  auto closed = store->listSessions();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().code(), base::Errc::Unavailable);
  must(checkpoints->put(Checkpoint{"t", "", "c1", std::nullopt, "json", "state", "meta"}));
  EXPECT_TRUE(must(checkpoints->get("t", "")).has_value());
}

}  // namespace
}  // namespace deep_agent
