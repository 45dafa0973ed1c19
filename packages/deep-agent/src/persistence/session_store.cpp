#include "deep_agent/persistence/session_store.hpp"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "deep_agent/persistence/database_path.hpp"
#include "deep_agent/persistence/uuid.hpp"

namespace deep_agent {

namespace {

// IF NOT EXISTS makes this harmless to run at each open, but it leaves an existing table as it is.
// A column added here therefore also needs an ALTER TABLE step in ensureSchema for older files.
// The cascade on `chat_messages` works only while foreign keys are switched on for the connection.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
  thread_id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  message_count INTEGER NOT NULL DEFAULT 0,
  latest_revision INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS chat_messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  thread_id TEXT NOT NULL,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  timestamp INTEGER NOT NULL,
  tool_name TEXT,
  tool_call_id TEXT,
  is_reasoning INTEGER DEFAULT 0,
  completion_meta TEXT,
  input_tokens INTEGER,
  output_tokens INTEGER,
  total_tokens INTEGER,
  FOREIGN KEY (thread_id) REFERENCES sessions(thread_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_chat_messages_thread ON chat_messages(thread_id, timestamp);
CREATE TABLE IF NOT EXISTS session_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

constexpr const char* kCurrentThreadKey = "current_thread_id";
// The largest unsigned 32-bit value, the same limit the JSON reader applies to token counts.
constexpr int64_t kMaxTokenCount = 4294967295;

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Thread "t1" uses the keys "summary:t1" and "summary_covers:t1". The text before the colon
// differs, so no thread id can make the two kinds of key collide, nor match the current-thread
// key.
std::string summaryKey(const std::string& threadId) { return "summary:" + threadId; }
std::string summaryCoverageKey(const std::string& threadId) { return "summary_covers:" + threadId; }

base::Status requireThreadId(const std::string& threadId) {
  if (threadId.empty()) return base::fail("Missing required field: thread_id", base::Errc::InvalidParams);
  return {};
}

// A table that does not exist yields an empty list rather than an error, so callers should make
// sure it is there first.
base::Result<std::vector<std::string>> columnsOf(store::Database& db, std::string_view table) {
  // pragma_table_info takes the table name as a bound value.
  auto q = db.prepare("SELECT name FROM pragma_table_info(?)");
  if (!q.ok()) return std::move(q).error();
  q->bind(1, table);
  std::vector<std::string> out;
  for (;;) {
    auto row = q->step();
    if (!row.ok()) return std::move(row).error();
    if (!*row) break;
    out.push_back(q->columnText(0));
  }
  return out;
}

bool contains(const std::vector<std::string>& v, std::string_view s) {
  for (const auto& x : v)
    if (x == s) return true;
  return false;
}

base::Result<bool> tableExists(store::Database& db, std::string_view table) {
  auto q = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
  if (!q.ok()) return std::move(q).error();
  q->bind(1, table);
  // The step itself is the answer: true when a row was found, false when there was none.
  return q->step();
}

// Reads columns by position, so the order here must match the column list in kSelectSession. A new
// column belongs at the end of both.
StoredSession readSession(const store::Statement& q) {
  return StoredSession{q.columnText(0), q.columnText(1), q.columnInt(2), q.columnInt(3), q.columnInt(4)};
}

constexpr const char* kSelectSession =
    "SELECT thread_id, name, created_at, message_count, latest_revision FROM sessions";

base::Status invalidMessage(size_t index, std::string_view what) {
  return base::fail(fmt::format("Invalid message {}: {}", index, what), base::Errc::InvalidParams);
}

// An absent value passes, here and in validCount; only held values are checked.
bool validOptionalText(const std::optional<std::string>& s) { return !s || base::utf8::valid(*s); }

bool validCount(const std::optional<int64_t>& n) { return !n || (*n >= 0 && *n <= kMaxTokenCount); }

}  // namespace

// The name depends on the id alone, so createSession and ensureSessionRow would name the same
// thread alike.
std::string createDefaultSessionName(const std::string& threadId) {
  return fmt::format("{}-{}", DEFAULT_SESSION_PREFIX, base::utf8::truncate(threadId, 8));
}

// Repeats the limits of the JSON reader for records built directly in code, and adds the UTF-8
// check. It stops at the first bad message and names its index, counted from 0. Nothing is written
// here, so a caller can refuse the whole list before it touches the database.
base::Status validateChatMessages(const std::vector<ChatMessageData>& messages) {
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    if (m.role != "user" && m.role != "assistant" && m.role != "tool") {
      return invalidMessage(i, "role must be \"user\", \"assistant\" or \"tool\"");
    }
    if (m.timestamp < 0) return invalidMessage(i, "timestamp must not be negative");
    if (!base::utf8::valid(m.content) || !validOptionalText(m.toolName) || !validOptionalText(m.toolCallId) ||
        !validOptionalText(m.completionMeta)) {
      return invalidMessage(i, "text is not valid UTF-8");
    }
    if (m.tokenUsage && (!validCount(m.tokenUsage->inputTokens) || !validCount(m.tokenUsage->outputTokens) ||
                         !validCount(m.tokenUsage->totalTokens))) {
      return invalidMessage(i, "token counts must be integers from 0 to 4294967295");
    }
  }
  return {};
}

base::Result<std::shared_ptr<SessionStore>> SessionStore::open(const std::string& path,
                                                               const SessionStoreOptions& options) {
  auto db = openSessionDatabase(path, options.busyTimeoutMs);
  if (!db.ok()) return std::move(db).error();
  return open(std::move(db).value());
}

base::Result<std::shared_ptr<SessionStore>> SessionStore::open(std::shared_ptr<store::Database> db) {
  // journal_mode answers with a row, so it goes through exec (which discards rows).
  auto st = db->exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;");
  if (!st.ok()) return std::move(st).error();
  std::shared_ptr<SessionStore> s(new SessionStore(std::move(db)));
  auto schema = s->ensureSchema();
  if (!schema.ok()) return std::move(schema).error();
  return s;
}

base::Status SessionStore::ensureSchema() {
  // One transaction, so a crash during an upgrade leaves the old schema, never half a new one.
  auto tx = db_->begin();
  if (!tx.ok()) return base::fail(std::move(tx).error());
  TRY_STATUS(db_->exec(kSchema));

  // Read after the schema ran, so the table is certain to exist. In a new file all columns are
  // already present and none of the ALTER statements below run.
  auto messageColumns = columnsOf(*db_, "chat_messages");
  if (!messageColumns.ok()) return base::fail(std::move(messageColumns).error());
  // migrateAddCompletionMeta
  if (!contains(*messageColumns, "completion_meta")) {
    TRY_STATUS(db_->exec("ALTER TABLE chat_messages ADD COLUMN completion_meta TEXT"));
  }
  // migrateAddTokenUsage
  for (const char* column : {"input_tokens", "output_tokens", "total_tokens"}) {
    if (!contains(*messageColumns, column)) {
      TRY_STATUS(db_->exec(fmt::format("ALTER TABLE chat_messages ADD COLUMN {} INTEGER", column)));
    }
  }
  // migrateAddLatestRevision
  auto sessionColumns = columnsOf(*db_, "sessions");
  if (!sessionColumns.ok()) return base::fail(std::move(sessionColumns).error());
  if (!contains(*sessionColumns, "latest_revision")) {
    // SQLite accepts a new NOT NULL column only with a default that is not null. Existing sessions
    // get revision 0, so their next save is accepted with any valid revision.
    TRY_STATUS(db_->exec("ALTER TABLE sessions ADD COLUMN latest_revision INTEGER NOT NULL DEFAULT 0"));
  }
  return tx->commit();
}

base::Result<StoredSession> SessionStore::createSession() {
  StoredSession s{randomUuid(), "", nowMs(), 0, 0};
  // Filled in afterwards because it is derived from the id generated on the line above.
  s.name = createDefaultSessionName(s.threadId);
  auto st = db_->run(
      "INSERT INTO sessions (thread_id, name, created_at, message_count, latest_revision) "
      "VALUES (?, ?, ?, 0, 0)",
      {std::string_view(s.threadId), std::string_view(s.name), s.createdAt});
  if (!st.ok()) return std::move(st).error();
  return s;
}

base::Result<std::vector<StoredSession>> SessionStore::listSessions() {
  // Sessions created in the same millisecond share `created_at`; the row id then puts the later
  // insert first.
  auto q = db_->prepare(std::string(kSelectSession) + " ORDER BY created_at DESC, rowid DESC");
  if (!q.ok()) return std::move(q).error();
  std::vector<StoredSession> out;
  for (;;) {
    auto row = q->step();
    if (!row.ok()) return std::move(row).error();
    if (!*row) return out;
    out.push_back(readSession(*q));
  }
}

// An unknown id is not an error: the result succeeds and holds an empty optional.
base::Result<std::optional<StoredSession>> SessionStore::getSession(const std::string& threadId) {
  auto q = db_->prepare(std::string(kSelectSession) + " WHERE thread_id = ?");
  if (!q.ok()) return std::move(q).error();
  q->bind(1, std::string_view(threadId));
  auto row = q->step();
  if (!row.ok()) return std::move(row).error();
  if (!*row) return std::optional<StoredSession>();
  return std::optional<StoredSession>(readSession(*q));
}

// Works inside a caller's transaction, as in saveChatMessages, or on its own, so it opens none
// itself. It does not check for an empty id; callers do that with requireThreadId.
base::Result<StoredSession> SessionStore::ensureSessionRow(const std::string& threadId) {
  StoredSession fresh{threadId, createDefaultSessionName(threadId), nowMs(), 0, 0};
  // INSERT OR IGNORE: a row that exists is kept exactly as it is.
  auto st = db_->run(
      "INSERT OR IGNORE INTO sessions (thread_id, name, created_at, message_count, latest_revision) "
      "VALUES (?, ?, ?, 0, 0)",
      {std::string_view(threadId), std::string_view(fresh.name), fresh.createdAt});
  if (!st.ok()) return std::move(st).error();
  // One changed row means the insert took effect, so the values just written can be returned
  // without reading them back. With zero changes the thread already had a row, and its stored
  // name, time and revision must be read instead.
  if (db_->changes() == 1) return fresh;
  auto existing = getSession(threadId);
  if (!existing.ok()) return std::move(existing).error();
  if (!*existing) return base::fail("session row vanished while it was ensured");
  return std::move(**existing);
}

base::Result<StoredSession> SessionStore::ensureSession(const std::string& threadId) {
  auto id = requireThreadId(threadId);
  if (!id.ok()) return std::move(id).error();
  return ensureSessionRow(threadId);
}

// The addition happens inside the UPDATE, so no count read earlier can overwrite a newer one. An
// unknown thread matches no row and nothing is created for it. Saving messages does not change
// this count, so the caller has to report new messages here.
base::Status SessionStore::incrementMessageCount(const std::string& threadId, int64_t by) {
  TRY_STATUS(requireThreadId(threadId));
  return db_->run("UPDATE sessions SET message_count = message_count + ? WHERE thread_id = ?",
                  {by, std::string_view(threadId)});
}

base::Status SessionStore::updateSessionName(const std::string& threadId, const std::string& name) {
  TRY_STATUS(requireThreadId(threadId));
  return db_->run("UPDATE sessions SET name = ? WHERE thread_id = ?",
                  {std::string_view(name), std::string_view(threadId)});
}

// Removes the session and everything tied to its id in one transaction, and returns whether a
// session row existed. Chat messages are not deleted by name: they go with the session row through
// the foreign key cascade. Summaries and checkpoints have no such link and are deleted one by one,
// even when the session row was already gone.
base::Result<bool> SessionStore::deleteSession(const std::string& threadId) {
  auto tx = db_->begin();
  if (!tx.ok()) return std::move(tx).error();
  std::string_view id(threadId);
  auto st = db_->run("DELETE FROM sessions WHERE thread_id = ?", {id});
  if (!st.ok()) return std::move(st).error();
  // Must be read before the next statement, because changes() reports only the latest one and the
  // deletes below would overwrite it.
  bool deleted = db_->changes() > 0;
  for (const std::string& key : {summaryKey(threadId), summaryCoverageKey(threadId)}) {
    st = db_->run("DELETE FROM session_meta WHERE key = ?", {std::string_view(key)});
    if (!st.ok()) return std::move(st).error();
  }
  // Only a session that was there stops being current: deleting an unknown id changes nothing.
  if (deleted) {
    // The value is matched as well as the key, so deleting thread "a" while "b" is current leaves
    // "b" current.
    st = db_->run("DELETE FROM session_meta WHERE key = ? AND value = ?", {std::string_view(kCurrentThreadKey), id});
    if (!st.ok()) return std::move(st).error();
  }
  // The checkpoint tables exist once the agent's checkpointer has been set up on this file.
  for (const char* table : {"checkpoints", "writes"}) {
    auto exists = tableExists(*db_, table);
    if (!exists.ok()) return std::move(exists).error();
    // A DELETE on a missing table would fail to prepare and end the whole deletion with an error.
    if (!*exists) continue;
    // SQL cannot bind a table name, so it is put into the text; it comes from the fixed list
    // above, while the id is still bound.
    st = db_->run(fmt::format("DELETE FROM {} WHERE thread_id = ?", table), {id});
    if (!st.ok()) return std::move(st).error();
  }
  auto committed = tx->commit();
  if (!committed.ok()) return std::move(committed).error();
  return deleted;
}

// No value and an empty string both clear the current thread, so a stored value is not empty when
// it was set here. The id is not compared with the existing sessions.
base::Status SessionStore::setCurrentThreadId(const std::optional<std::string>& threadId) {
  if (!threadId || threadId->empty()) {
    return db_->run("DELETE FROM session_meta WHERE key = ?", {std::string_view(kCurrentThreadKey)});
  }
  return db_->run("INSERT OR REPLACE INTO session_meta (key, value) VALUES (?, ?)",
                  {std::string_view(kCurrentThreadKey), std::string_view(*threadId)});
}

base::Result<std::optional<std::string>> SessionStore::getCurrentThreadId() {
  auto q = db_->prepare("SELECT value FROM session_meta WHERE key = ?");
  if (!q.ok()) return std::move(q).error();
  q->bind(1, std::string_view(kCurrentThreadKey));
  auto row = q->step();
  if (!row.ok()) return std::move(row).error();
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(q->columnText(0));
}

// Replaces all messages of a thread in one transaction and creates the session row if needed.
// Arguments are checked first, so bad input changes nothing. A reader on another connection sees
// either the old list or the new one. An empty list is valid and clears the thread's messages.
base::Result<SaveResult> SessionStore::saveChatMessages(const std::string& threadId,
                                                        const std::vector<ChatMessageData>& messages,
                                                        int64_t revision) {
  auto id = requireThreadId(threadId);
  if (!id.ok()) return std::move(id).error();
  if (revision < 0) return base::fail("Invalid revision", base::Errc::InvalidParams);
  auto valid = validateChatMessages(messages);
  if (!valid.ok()) return std::move(valid).error();

  auto tx = db_->begin();
  if (!tx.ok()) return std::move(tx).error();
  auto session = ensureSessionRow(threadId);
  if (!session.ok()) return std::move(session).error();
  // With revision 5 stored, a save of 4 returns {5, true} and keeps the stored messages, while 5
  // or 6 replaces them; an equal revision passes so that a save can be repeated. Leaving without a
  // commit loses nothing here: a row just created has revision 0, which no accepted revision is
  // below, so the row already existed.
  if (revision < session->latestRevision) return SaveResult{session->latestRevision, true};

  std::string_view tid(threadId);
  auto st = db_->run("DELETE FROM chat_messages WHERE thread_id = ?", {tid});
  if (!st.ok()) return std::move(st).error();
  auto insert = db_->prepare(
      "INSERT INTO chat_messages (thread_id, role, content, timestamp, tool_name, tool_call_id, is_reasoning, "
      "completion_meta, input_tokens, output_tokens, total_tokens) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!insert.ok()) return std::move(insert).error();
  for (const auto& m : messages) {
    // A message without usage is stored as three NULL counts, the same as a usage that holds none.
    TokenUsage usage = m.tokenUsage.value_or(TokenUsage{});
    insert->bindAll({tid, std::string_view(m.role), std::string_view(m.content), m.timestamp,
                     store::optionalText(m.toolName), store::optionalText(m.toolCallId), int64_t{m.isReasoning ? 1 : 0},
                     store::optionalText(m.completionMeta), store::optionalInt(usage.inputTokens),
                     store::optionalInt(usage.outputTokens), store::optionalInt(usage.totalTokens)});
    st = insert->run();
    if (!st.ok()) return std::move(st).error();
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so without
    // this the second message would fail.
    insert->reset();
  }
  // Written in the same transaction as the messages, so the stored revision always belongs to the
  // list beside it.
  st = db_->run("UPDATE sessions SET latest_revision = ? WHERE thread_id = ?", {revision, tid});
  if (!st.ok()) return std::move(st).error();
  auto committed = tx->commit();
  if (!committed.ok()) return std::move(committed).error();
  return SaveResult{revision, false};
}

// Sorts by timestamp, then by id. Ids rise in insert order, so messages with equal timestamps keep
// the order in which they were saved. An unknown thread gives an empty list.
base::Result<std::vector<ChatMessageData>> SessionStore::loadChatMessages(const std::string& threadId) {
  auto q = db_->prepare(
      "SELECT role, content, timestamp, tool_name, tool_call_id, is_reasoning, completion_meta, input_tokens, "
      "output_tokens, total_tokens FROM chat_messages WHERE thread_id = ? ORDER BY timestamp ASC, id ASC");
  if (!q.ok()) return std::move(q).error();
  q->bind(1, std::string_view(threadId));
  std::vector<ChatMessageData> out;
  for (;;) {
    auto row = q->step();
    if (!row.ok()) return std::move(row).error();
    if (!*row) return out;
    ChatMessageData m;
    m.role = q->columnText(0);
    m.content = q->columnText(1);
    m.timestamp = q->columnInt(2);
    m.toolName = q->columnOptionalText(3);
    m.toolCallId = q->columnOptionalText(4);
    // The column allows NULL, which is read as false.
    m.isReasoning = !q->isNull(5) && q->columnInt(5) == 1;
    m.completionMeta = q->columnOptionalText(6);
    TokenUsage usage{q->columnOptionalInt(7), q->columnOptionalInt(8), q->columnOptionalInt(9)};
    // Three NULL counts leave the usage unset, so a message saved with an empty usage loads
    // without one.
    if (usage.inputTokens || usage.outputTokens || usage.totalTokens) m.tokenUsage = usage;
    out.push_back(std::move(m));
  }
}

base::Status SessionStore::saveSummary(const std::string& threadId, const std::string& summary) {
  std::string key = summaryKey(threadId);
  return db_->run("INSERT OR REPLACE INTO session_meta (key, value) VALUES (?, ?)",
                  {std::string_view(key), std::string_view(summary)});
}

base::Result<std::optional<std::string>> SessionStore::metaValue(const std::string& key) {
  auto q = db_->prepare("SELECT value FROM session_meta WHERE key = ?");
  if (!q.ok()) return std::move(q).error();
  q->bind(1, std::string_view(key));
  auto row = q->step();
  if (!row.ok()) return std::move(row).error();
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(q->columnText(0));
}

base::Result<std::optional<std::string>> SessionStore::loadSummary(const std::string& threadId) {
  return metaValue(summaryKey(threadId));
}

// Text and count go in together, so a failure between the two writes cannot leave the new text
// beside the old count.
base::Status SessionStore::saveSummary(const std::string& threadId, const std::string& summary,
                                       int64_t coveredMessages) {
  auto tx = db_->begin();
  if (!tx.ok()) return base::fail(std::move(tx).error());
  // Kept in a named string because the pairs below hold only a view of it; a temporary would be
  // gone before the loop used it.
  std::string covers = std::to_string(coveredMessages);
  for (const auto& [key, value] : {std::pair{summaryKey(threadId), std::string_view(summary)},
                                   std::pair{summaryCoverageKey(threadId), std::string_view(covers)}})
    TRY_STATUS(
        db_->run("INSERT OR REPLACE INTO session_meta (key, value) VALUES (?, ?)", {std::string_view(key), value}));
  return tx->commit();
}

// The text decides whether there is a record at all; without it the count is not even looked up. A
// missing or unreadable count leaves `coveredMessages` empty and still returns the summary.
base::Result<std::optional<SummaryRecord>> SessionStore::loadSummaryRecord(const std::string& threadId) {
  auto text = loadSummary(threadId);
  if (!text.ok()) return std::move(text).error();
  if (!*text) return std::optional<SummaryRecord>();
  SummaryRecord out{std::move(**text), std::nullopt};
  auto covers = metaValue(summaryCoverageKey(threadId));
  if (!covers.ok()) return std::move(covers).error();
  if (*covers) {
    const std::string& v = **covers;
    char* end = nullptr;
    long long n = std::strtoll(v.c_str(), &end, 10);
    // The number must fill the whole text: "12" gives 12, while "12x" and "-1" give no count.
    // Empty text is tested separately, since strtoll would return 0 for it with `end` already at
    // the terminator.
    if (!v.empty() && *end == '\0' && n >= 0) out.coveredMessages = n;
  }
  return std::optional<SummaryRecord>(std::move(out));
}

// An unopened connection in its place answers every later call with Errc::Unavailable.
void SessionStore::close() { db_ = std::make_shared<store::Database>(); }

}  // namespace deep_agent
