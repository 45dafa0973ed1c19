#pragma once
// The SQLite store of chat sessions in `sessions.db`: sessions with names and turn counts, each
// session's transcript as last saved (replaced whole, by revision), the current session and the
// agent's running summaries. The agent's checkpoint tables live in the same file (checkpointer.hpp).
//
// Thread: one thread at a time (the core's event loop). Every call is synchronous.
// Errors: database failures come back as the SQLite message with the code of store::sqliteError;
// bad arguments (an empty thread id, a negative revision, a message no reader could load) as
// Errc::InvalidParams.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "deep_agent/persistence/session_types.hpp"
#include "store/sqlite.hpp"

namespace deep_agent {

inline constexpr const char* DEFAULT_SESSION_PREFIX = "session";

// "session-" and the first 8 characters (code points) of the id.
std::string createDefaultSessionName(const std::string& threadId);

// Refuses what would make a stored history unreadable for the front end for good: a role other
// than "user", "assistant" or "tool", a negative timestamp, a token count outside 0..2^32-1, text
// that is not UTF-8. The error names the message's index.
base::Status validateChatMessages(const std::vector<ChatMessageData>& messages);

struct SessionStoreOptions {
  int busyTimeoutMs = 5000;
};

struct SummaryRecord {
  std::string text;
  std::optional<int64_t> coveredMessages;
};

class SessionStore {
 public:
  // Opens (creating when missing; its folder must exist) with WAL, synchronous NORMAL, foreign
  // keys on and the busy timeout, then creates and migrates the schema. The file and its -wal/-shm
  // companions are made readable by the owner only.
  static base::Result<std::shared_ptr<SessionStore>> open(const std::string& path,
                                                          const SessionStoreOptions& options = {});
  // The same on a connection opened by openSessionDatabase and shared with the checkpoint store.
  static base::Result<std::shared_ptr<SessionStore>> open(std::shared_ptr<store::Database> db);

  // A new session: random UUID, the default name, created_at now, counts 0.
  base::Result<StoredSession> createSession();
  // Highest created_at first; among equal times the later created first.
  base::Result<std::vector<StoredSession>> listSessions();
  base::Result<std::optional<StoredSession>> getSession(const std::string& threadId);
  // The existing row, else a new one with the default name and created_at now.
  base::Result<StoredSession> ensureSession(const std::string& threadId);

  // Plain updates of an existing row: a turn that ends, or a title that arrives, after its session
  // was deleted must not bring the session back. No row: nothing changes, no error.
  base::Status incrementMessageCount(const std::string& threadId, int64_t by = 1);
  base::Status updateSessionName(const std::string& threadId, const std::string& name);

  // Deletes the session with its messages (by cascade), its agent checkpoints, its running summary
  // and, when it is the recorded current session, that record: all in one transaction. True when
  // a session row was deleted.
  base::Result<bool> deleteSession(const std::string& threadId);

  // None or empty clears the record.
  base::Status setCurrentThreadId(const std::optional<std::string>& threadId);
  base::Result<std::optional<std::string>> getCurrentThreadId();

  // Revisioned replace, in one transaction with the session's creation when it is missing:
  // revision below the stored one -> {stored, ignoredAsStale: true} and nothing changes;
  // otherwise (equal included) the messages are replaced and the revision stored. A failure
  // changes nothing. Invalid messages or a negative revision are refused before anything is written.
  base::Result<SaveResult> saveChatMessages(const std::string& threadId, const std::vector<ChatMessageData>& messages,
                                            int64_t revision);
  // Ascending timestamp, equal timestamps in the order saved. Empty for an unknown id.
  base::Result<std::vector<ChatMessageData>> loadChatMessages(const std::string& threadId);

  base::Status saveSummary(const std::string& threadId, const std::string& summary);
  base::Result<std::optional<std::string>> loadSummary(const std::string& threadId);
  // The summary with how many of the conversation's first messages it covers, stored beside it
  // in one transaction, so a turn folds in only the messages that came after.
  base::Status saveSummary(const std::string& threadId, const std::string& summary, int64_t coveredMessages);
  // None without a summary; `coveredMessages` is none for a summary stored without its count.
  base::Result<std::optional<SummaryRecord>> loadSummaryRecord(const std::string& threadId);

  // Lets go of the connection (closed once no other store shares it); later calls fail with
  // Errc::Unavailable.
  void close();

 private:
  explicit SessionStore(std::shared_ptr<store::Database> db) : db_(std::move(db)) {}
  base::Status ensureSchema();
  base::Result<std::optional<std::string>> metaValue(const std::string& key);
  base::Result<StoredSession> ensureSessionRow(const std::string& threadId);

  std::shared_ptr<store::Database> db_;
};

inline SessionInfo toSessionInfo(const StoredSession& s) {
  return SessionInfo{s.threadId, s.name, s.createdAt, s.messageCount};
}

}  // namespace deep_agent
