#include "deep_agent/persistence/checkpointer.hpp"

#include <fmt/format.h>

#include "deep_agent/logger.hpp"
#include "deep_agent/persistence/database_path.hpp"

namespace deep_agent {

namespace {

// IF NOT EXISTS lets this run on each open without touching existing data. No foreign key ties
// writes to checkpoints, so removing a checkpoint does not remove its writes; the delete methods
// clear both tables themselves. The key of writes ends in task_id and idx, so storing a task's
// write again under the same index replaces it.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS checkpoints (
  thread_id TEXT NOT NULL,
  checkpoint_ns TEXT NOT NULL DEFAULT '',
  checkpoint_id TEXT NOT NULL,
  parent_checkpoint_id TEXT,
  type TEXT,
  checkpoint BLOB,
  metadata BLOB,
  PRIMARY KEY (thread_id, checkpoint_ns, checkpoint_id)
);
CREATE TABLE IF NOT EXISTS writes (
  thread_id TEXT NOT NULL,
  checkpoint_ns TEXT NOT NULL DEFAULT '',
  checkpoint_id TEXT NOT NULL,
  task_id TEXT NOT NULL,
  idx INTEGER NOT NULL,
  channel TEXT NOT NULL,
  type TEXT,
  value BLOB,
  PRIMARY KEY (thread_id, checkpoint_ns, checkpoint_id, task_id, idx)
);
)sql";

// The column order is a contract with readCheckpoint(), which reads by position. Callers append
// further conditions or an ORDER BY, so the text must end inside the WHERE clause.
constexpr const char* kSelect =
    "SELECT thread_id, checkpoint_ns, checkpoint_id, parent_checkpoint_id, type, checkpoint, metadata "
    "FROM checkpoints WHERE thread_id = ? AND checkpoint_ns = ?";

// The statement must stand on a row, so call this only after step() has reported one. Positions
// count from 0 here, while bound parameters count from 1.
Checkpoint readCheckpoint(const store::Statement& q) {
  return Checkpoint{q.columnText(0),         q.columnText(1), q.columnText(2), q.columnOptionalText(3),
                    q.columnOptionalText(4), q.columnBlob(5), q.columnBlob(6)};
}

}  // namespace

base::Result<std::shared_ptr<CheckpointStore>> CheckpointStore::open(const std::string& path, int busyTimeoutMs) {
  auto db = openSessionDatabase(path, busyTimeoutMs);
  if (!db.ok()) return std::move(db).error();
  return open(std::move(db).value(), path);
}

base::Result<std::shared_ptr<CheckpointStore>> CheckpointStore::open(std::shared_ptr<store::Database> db,
                                                                     std::string path) {
  // Write-ahead logging lets readers go on while another connection writes, and the mode stays
  // with the file. Foreign key enforcement belongs to the connection, so it has to be set on each
  // open.
  auto st = db->exec("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;");
  if (!st.ok()) return std::move(st).error();
  st = db->exec(kSchema);
  if (!st.ok()) return std::move(st).error();
  return std::shared_ptr<CheckpointStore>(new CheckpointStore(std::move(db), std::move(path)));
}

// Replaces the whole row when the key exists, so the caller must pass the complete checkpoint;
// fields left out are not kept from the old row.
base::Status CheckpointStore::put(const Checkpoint& c) {
  return db_->run(
      "INSERT OR REPLACE INTO checkpoints (thread_id, checkpoint_ns, checkpoint_id, parent_checkpoint_id, type, "
      "checkpoint, metadata) VALUES (?, ?, ?, ?, ?, ?, ?)",
      {std::string_view(c.threadId), std::string_view(c.checkpointNs), std::string_view(c.checkpointId),
       store::optionalText(c.parentCheckpointId), store::optionalText(c.type), store::Blob{c.checkpoint},
       store::Blob{c.metadata}});
}

// With an id it fetches that checkpoint, without one the newest in the namespace. Finding none is
// not an error: the result is ok and holds an empty optional.
base::Result<std::optional<Checkpoint>> CheckpointStore::get(const std::string& threadId,
                                                             const std::string& checkpointNs,
                                                             const std::optional<std::string>& checkpointId) {
  std::string sql = kSelect;
  sql += checkpointId ? " AND checkpoint_id = ?" : " ORDER BY checkpoint_id DESC LIMIT 1";
  auto q = db_->prepare(sql);
  if (!q.ok()) return std::move(q).error();
  q->bind(1, std::string_view(threadId)).bind(2, std::string_view(checkpointNs));
  // The third placeholder exists only in the variant with an id, so this condition must match the
  // one that built the SQL.
  if (checkpointId) q->bind(3, std::string_view(*checkpointId));
  auto row = q->step();
  if (!row.ok()) return std::move(row).error();
  if (!*row) return std::optional<Checkpoint>();
  return std::optional<Checkpoint>(readCheckpoint(*q));
}

// Returns the newest first. SQLite takes a negative LIMIT as no limit, so 0 becomes -1 and returns
// everything, while 5 returns at most five rows.
base::Result<std::vector<Checkpoint>> CheckpointStore::list(const std::string& threadId,
                                                            const std::string& checkpointNs, size_t limit) {
  auto q = db_->prepare(std::string(kSelect) + " ORDER BY checkpoint_id DESC LIMIT ?");
  if (!q.ok()) return std::move(q).error();
  q->bindAll({std::string_view(threadId), std::string_view(checkpointNs),
              limit == 0 ? int64_t{-1} : static_cast<int64_t>(limit)});
  std::vector<Checkpoint> out;
  for (;;) {
    auto row = q->step();
    if (!row.ok()) return std::move(row).error();
    if (!*row) return out;
    out.push_back(readCheckpoint(*q));
  }
}

// Stores the writes in one transaction, so a reader on another connection sees the whole set or
// none of it. A failed insert returns before commit() is reached.
base::Status CheckpointStore::putWrites(const std::string& threadId, const std::string& checkpointNs,
                                        const std::string& checkpointId, const std::vector<PendingWrite>& writes) {
  auto tx = db_->begin();
  if (!tx.ok()) return base::fail(std::move(tx).error());
  auto insert = db_->prepare(
      "INSERT OR REPLACE INTO writes (thread_id, checkpoint_ns, checkpoint_id, task_id, idx, channel, type, value) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  if (!insert.ok()) return base::fail(std::move(insert).error());
  for (const auto& w : writes) {
    insert->bindAll({std::string_view(threadId), std::string_view(checkpointNs), std::string_view(checkpointId),
                     std::string_view(w.taskId), w.idx, std::string_view(w.channel), store::optionalText(w.type),
                     store::Blob{w.value}});
    TRY_STATUS(insert->run());
    // The statement is prepared once and reused. SQLite refuses new bindings on a statement that
    // has been stepped and not reset, so this must come before the next round.
    insert->reset();
  }
  return tx->commit();
}

// The order is by task and then by index within the task, not by time of storing. A checkpoint
// without writes gives an empty vector.
base::Result<std::vector<PendingWrite>> CheckpointStore::getWrites(const std::string& threadId,
                                                                   const std::string& checkpointNs,
                                                                   const std::string& checkpointId) {
  auto q = db_->prepare(
      "SELECT task_id, idx, channel, type, value FROM writes WHERE thread_id = ? AND checkpoint_ns = ? AND "
      "checkpoint_id = ? ORDER BY task_id, idx");
  if (!q.ok()) return std::move(q).error();
  q->bindAll({std::string_view(threadId), std::string_view(checkpointNs), std::string_view(checkpointId)});
  std::vector<PendingWrite> out;
  for (;;) {
    auto row = q->step();
    if (!row.ok()) return std::move(row).error();
    if (!*row) return out;
    out.push_back(
        PendingWrite{q->columnText(0), q->columnInt(1), q->columnText(2), q->columnOptionalText(3), q->columnBlob(4)});
  }
}

// Covers every namespace of the thread. Both deletes share a transaction, so no writes stay behind
// without their checkpoint if the second one fails.
base::Status CheckpointStore::deleteThread(const std::string& threadId) {
  auto tx = db_->begin();
  if (!tx.ok()) return base::fail(std::move(tx).error());
  TRY_STATUS(db_->run("DELETE FROM checkpoints WHERE thread_id = ?", {std::string_view(threadId)}));
  TRY_STATUS(db_->run("DELETE FROM writes WHERE thread_id = ?", {std::string_view(threadId)}));
  return tx->commit();
}

// The named checkpoint itself is kept. With ids "a", "b" and "c", passing "c" removes "a" and "b".
// The comparison is by text, so "10" counts as before "9".
base::Status CheckpointStore::deleteBefore(const std::string& threadId, const std::string& checkpointNs,
                                           const std::string& checkpointId) {
  auto tx = db_->begin();
  if (!tx.ok()) return base::fail(std::move(tx).error());
  // Both deletes bind the same three values in the same order. They are views of the caller's
  // strings and are used only within this call.
  std::initializer_list<store::Value> args = {std::string_view(threadId), std::string_view(checkpointNs),
                                              std::string_view(checkpointId)};
  TRY_STATUS(db_->run("DELETE FROM checkpoints WHERE thread_id = ? AND checkpoint_ns = ? AND checkpoint_id < ?", args));
  TRY_STATUS(db_->run("DELETE FROM writes WHERE thread_id = ? AND checkpoint_ns = ? AND checkpoint_id < ?", args));
  return tx->commit();
}

base::Result<std::shared_ptr<CheckpointStore>> createCheckpointer(const std::string& dbPath) {
  // Comes before the open because SQLite creates a missing file but not a missing folder.
  ensurePersistenceDir(dbPath);
  auto opened = CheckpointStore::open(dbPath);
  if (!opened.ok()) {
    // Logged before the error is moved out of the result on the way to the caller.
    logger().error({{"error", opened.error().message()}, {"dbPath", dbPath}},
                   "Failed to initialize SQLite checkpointer");
    base::Error err = std::move(opened).error();
    err.with(
        fmt::format("SQLite checkpointer initialization failed at {}. Make sure tavik-core was built with its "
                    "SQLite library (libsqlite3) available, then rebuild it with "
                    "`cmake --build <build folder> --target tavik-core`.",
                    dbPath));
    return err;
  }
  logger().info({{"dbPath", dbPath}}, "Using SQLite checkpointer");
  return opened;
}

// Uses the session database's default path; the other overload does the work.
base::Result<std::shared_ptr<CheckpointStore>> createCheckpointer() {
  return createCheckpointer(getSessionDatabasePath());
}

}  // namespace deep_agent
