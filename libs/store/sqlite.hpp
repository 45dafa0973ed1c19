#pragma once
// RAII wrappers over the SQLite C API: a connection, a prepared statement with bound values and a
// transaction that rolls back unless committed. Values always travel as bound parameters, never as
// SQL text. sqliteError() is the one place that turns SQLite result codes into base::Error.
//
// Thread: a Database and its statements belong to one thread at a time (SQLite's own rule for a
// connection opened without a shared mutex).

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace store {

// A BLOB parameter or column (bytes, not text).
struct Blob {
  std::string_view bytes;
};

// One bound value. Text is bound as a copy, so the view may die right after bind().
using Value = std::variant<std::nullptr_t, int64_t, double, std::string_view, Blob>;

// Helpers for optional columns: nullopt binds NULL.
inline Value optionalText(const std::optional<std::string>& s) {
  return s ? Value(std::string_view(*s)) : Value(nullptr);
}
inline Value optionalInt(const std::optional<int64_t>& v) { return v ? Value(*v) : Value(nullptr); }

// SQLite result code (primary or extended) and message -> Error. The code decides Errc:
// BUSY/LOCKED -> Unavailable (another connection holds the lock past the busy timeout),
// I/O, full disk, cannot open, read-only, permission -> Io, CORRUPT/NOTADB -> InvalidInput,
// INTERRUPT -> Cancelled, everything else -> Other.
base::Error sqliteError(int code, std::string_view message);

class Statement {
 public:
  Statement() = default;
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  // Binds parameter i (1-based). A failed bind is remembered and reported by the next step().
  Statement& bind(int i, const Value& v);
  Statement& bindAll(std::initializer_list<Value> values);

  // Advances: true when a row is available, false when done.
  base::Result<bool> step();
  // Steps to the end; for statements that return no rows (or whose rows are not wanted).
  base::Status run();
  // Ready for another run with new bindings.
  void reset();

  int columnCount() const;
  bool isNull(int col) const;
  int64_t columnInt(int col) const;
  double columnDouble(int col) const;
  std::string columnText(int col) const;
  std::optional<std::string> columnOptionalText(int col) const;
  std::optional<int64_t> columnOptionalInt(int col) const;
  std::string columnBlob(int col) const;

 private:
  friend class Database;
  explicit Statement(sqlite3_stmt* s) : stmt_(s) {}
  sqlite3_stmt* stmt_ = nullptr;
  int bindError_ = 0;
};

struct OpenOptions {
  // How long a statement waits for a lock held by another connection before failing as busy.
  int busyTimeoutMs = 5000;
  // Create the file when missing (its folder must exist).
  bool create = true;
  // Create the file readable and writable by its owner only, and narrow an existing file and
  // its -wal/-shm companions to that. SQLite gives the companions the main file's mode.
  bool ownerOnly = false;
};

class Transaction;

class Database {
 public:
  Database() = default;
  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  ~Database();

  static base::Result<Database> open(const std::string& path, const OpenOptions& options = {});

  bool isOpen() const { return db_ != nullptr; }
  // Closes the connection; statements still alive keep it until they die.
  void close();

  // Runs a fixed script of one or more statements. Requires: no outside values in sql.
  base::Status exec(std::string_view sql);
  base::Result<Statement> prepare(std::string_view sql);
  // prepare + bindAll + run.
  base::Status run(std::string_view sql, std::initializer_list<Value> values = {});

  // Rows changed by the last INSERT/UPDATE/DELETE on this connection.
  int64_t changes() const;
  int64_t lastInsertRowId() const;

  // BEGIN IMMEDIATE takes the write lock up front, so a read-then-write never fails halfway
  // with a lock upgrade that cannot wait.
  base::Result<Transaction> begin(bool immediate = true);

  sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// Rolls back on destruction unless commit() succeeded.
class Transaction {
 public:
  Transaction(Transaction&&) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  base::Status commit();

 private:
  friend class Database;
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_ = nullptr;
};

}  // namespace store
