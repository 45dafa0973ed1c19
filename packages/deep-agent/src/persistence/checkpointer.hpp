#pragma once
// The agent's per-thread checkpoint store: tables `checkpoints` and `writes` in `sessions.db`,
// on the connection the session store shares. The contents (serialised graph state) belong to the
// agent engine; this file only keeps and finds them by thread, namespace and checkpoint id.
//
// Thread: one thread at a time (the core's event loop). Every call is synchronous.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "store/sqlite.hpp"

namespace deep_agent {

struct Checkpoint {
  std::string threadId;
  std::string checkpointNs;  // "" for the root graph
  std::string checkpointId;  // sorts in creation order (the engine makes time-ordered ids)
  std::optional<std::string> parentCheckpointId;
  std::optional<std::string> type;  // how `checkpoint` and `metadata` are serialised
  std::string checkpoint;           // bytes
  std::string metadata;             // bytes
};

struct PendingWrite {
  std::string taskId;
  int64_t idx = 0;
  std::string channel;
  std::optional<std::string> type;
  std::string value;  // bytes
};

class CheckpointStore {
 public:
  // Opens the file (creating it owner-only when missing) in WAL mode with foreign keys on and the
  // busy timeout, and creates both tables when missing.
  static base::Result<std::shared_ptr<CheckpointStore>> open(const std::string& path, int busyTimeoutMs = 5000);
  // The same on a connection opened by openSessionDatabase.
  static base::Result<std::shared_ptr<CheckpointStore>> open(std::shared_ptr<store::Database> db, std::string path);

  // Inserts or replaces one checkpoint.
  base::Status put(const Checkpoint& checkpoint);
  // The checkpoint with that id, or the thread's latest in that namespace when no id is given.
  base::Result<std::optional<Checkpoint>> get(const std::string& threadId, const std::string& checkpointNs,
                                              const std::optional<std::string>& checkpointId = std::nullopt);
  // Newest first; limit 0 means all.
  base::Result<std::vector<Checkpoint>> list(const std::string& threadId, const std::string& checkpointNs,
                                             size_t limit = 0);
  // Inserts or replaces the pending writes of one checkpoint (one transaction).
  base::Status putWrites(const std::string& threadId, const std::string& checkpointNs, const std::string& checkpointId,
                         const std::vector<PendingWrite>& writes);
  // In task and index order.
  base::Result<std::vector<PendingWrite>> getWrites(const std::string& threadId, const std::string& checkpointNs,
                                                    const std::string& checkpointId);
  // Every checkpoint and write of a thread, in all namespaces.
  base::Status deleteThread(const std::string& threadId);
  // The thread's checkpoints of that namespace older than `checkpointId`, with their writes.
  base::Status deleteBefore(const std::string& threadId, const std::string& checkpointNs,
                            const std::string& checkpointId);

  const std::string& path() const { return path_; }
  // The connection, for the session store to share.
  const std::shared_ptr<store::Database>& database() const { return db_; }

 private:
  CheckpointStore(std::shared_ptr<store::Database> db, std::string path) : db_(std::move(db)), path_(std::move(path)) {}
  std::shared_ptr<store::Database> db_;
  std::string path_;
};

// Creates the database's folder (failures ignored), opens the store on `dbPath` and sets it up.
// Logs "Using SQLite checkpointer" {dbPath} to the service log; on failure logs "Failed to initialize SQLite
// checkpointer" {error, dbPath} and fails with "SQLite checkpointer initialization failed at
// <path>." and a hint.
base::Result<std::shared_ptr<CheckpointStore>> createCheckpointer(const std::string& dbPath);
// On getSessionDatabasePath().
base::Result<std::shared_ptr<CheckpointStore>> createCheckpointer();

// The store has no close operation: its connection stays open until the process ends.
inline void closeCheckpointer(const std::shared_ptr<CheckpointStore>&) {}

}  // namespace deep_agent
