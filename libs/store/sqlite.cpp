/*
 * Implements the connection, statement and transaction wrappers, turning each failing SQLite call
 * they check into a base::Error. Database::open() yields a connection, prepare() compiles a
 * statement on it, and values are bound before step() or run() executes it. Bind failures are
 * stored in the statement and surface at the next step, which lets binds be chained. begin() hands
 * out a Transaction that points back at its Database, and that pointer doubles as the flag for
 * work still to be rolled back.
 */
#include "store/sqlite.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace store {

base::Error sqliteError(int code, std::string_view message) {
  base::Errc errc = base::Errc::Other;
  // The low byte of an extended code is its primary code: 517 (SQLITE_BUSY_SNAPSHOT) & 0xff is 5,
  // SQLITE_BUSY, so both forms map to the same Errc.
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      errc = base::Errc::Unavailable;
      break;
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_NOLFS:
      errc = base::Errc::Io;
      break;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      errc = base::Errc::InvalidInput;
      break;
    case SQLITE_INTERRUPT:
      errc = base::Errc::Cancelled;
      break;
    default:
      break;
  }
  std::string text(message);
  if (text.empty()) text = sqlite3_errstr(code);
  return base::Error(std::move(text), errc);
}

namespace {

// Call this before any further SQLite call on the connection, since that may replace the stored
// message. A null handle, as when opening runs out of memory, falls back to the generic text.
base::Error connectionError(sqlite3* db, int code) {
  return sqliteError(code, db ? sqlite3_errmsg(db) : sqlite3_errstr(code));
}

// In-memory databases, temporary ones (empty path) and URIs have no plain path that chmod could
// use.
bool isFilePath(const std::string& path) { return !path.empty() && path != ":memory:" && path.rfind("file:", 0) != 0; }

// Creates the file owner-only when missing and narrows an existing one and its companions.
// Only a file created here is opened here, with O_EXCL: closing any descriptor of a file drops
// every POSIX lock this process holds on it, SQLite's included, and another program would then
// see no reader, checkpoint and delete the WAL that our open connections still write into. A
// brand new file has no connection yet; everything else is narrowed by path, which leaves locks
// alone.
base::Status restrictToOwner(const std::string& path, bool create) {
  if (create) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
    } else if (errno != EEXIST) {
      return base::fail(fmt::format("cannot create {}: {}", path, std::strerror(errno)), base::Errc::Io);
    }
  }
  // The empty suffix is the database file itself. Companions often do not exist, so ENOENT is
  // skipped; a missing main file with `create` off also passes here and is left for the open call
  // to report.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::string file = path + suffix;
    if (::chmod(file.c_str(), 0600) != 0 && errno != ENOENT) {
      return base::fail(fmt::format("cannot restrict {}: {}", file, std::strerror(errno)), base::Errc::Io);
    }
  }
  return {};
}

}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& o) noexcept : stmt_(o.stmt_), bindError_(o.bindError_) { o.stmt_ = nullptr; }

// The old statement is finalised before the new one is taken over, so self-assignment has to be
// excluded. Nulling the source keeps its destructor from finalising the same statement again.
Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = o.stmt_;
    bindError_ = o.bindError_;
    o.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

// SQLITE_TRANSIENT makes SQLite copy text and blobs during the call. Only the first failure is
// kept, because later ones may merely follow from it.
Statement& Statement::bind(int i, const Value& v) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::nullptr_t>(v)) {
    rc = sqlite3_bind_null(stmt_, i);
  } else if (auto* n = std::get_if<int64_t>(&v)) {
    rc = sqlite3_bind_int64(stmt_, i, *n);
  } else if (auto* d = std::get_if<double>(&v)) {
    rc = sqlite3_bind_double(stmt_, i, *d);
  } else if (auto* s = std::get_if<std::string_view>(&v)) {
    // A null pointer would bind NULL, not the empty text.
    rc = sqlite3_bind_text64(stmt_, i, s->data() ? s->data() : "", s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else if (auto* b = std::get_if<Blob>(&v)) {
    // As with text, a non-null pointer keeps an empty blob a zero-length blob instead of NULL.
    rc = sqlite3_bind_blob64(stmt_, i, b->bytes.data() ? b->bytes.data() : "", b->bytes.size(), SQLITE_TRANSIENT);
  }
  if (rc != SQLITE_OK && bindError_ == 0) bindError_ = rc;
  return *this;
}

Statement& Statement::bindAll(std::initializer_list<Value> values) {
  int i = 1;
  for (const auto& v : values) bind(i++, v);
  return *this;
}

base::Result<bool> Statement::step() {
  // Checked before stepping, so a statement with a failed bind never executes with that parameter
  // left NULL.
  if (bindError_ != 0) {
    return sqliteError(bindError_, fmt::format("cannot bind parameter: {}", sqlite3_errstr(bindError_)));
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  sqlite3* db = sqlite3_db_handle(stmt_);
  base::Error err = connectionError(db, rc);
  // Leave the statement usable again; the error above already holds the message.
  sqlite3_reset(stmt_);
  return err;
}

base::Status Statement::run() {
  for (;;) {
    auto r = step();
    if (!r.ok()) return base::fail(std::move(r).error());
    if (!*r) return {};
  }
}

// Needed before binding again: SQLite refuses binds on a statement that has been stepped and not
// reset. Clearing the bindings stops old values from leaking into the next run.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bindError_ = 0;
}

int Statement::columnCount() const { return sqlite3_column_count(stmt_); }
bool Statement::isNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int64_t Statement::columnInt(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::columnDouble(int col) const { return sqlite3_column_double(stmt_, col); }

// The text is fetched before its size because that call may convert the value to UTF-8, and the
// size must be that of the converted form. Using the size keeps embedded zero bytes. NULL reads as
// an empty string; columnOptionalText() tells the two apart.
std::string Statement::columnText(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

std::optional<std::string> Statement::columnOptionalText(int col) const {
  // The null test comes first, since the column type is no longer defined once a read has
  // converted the value.
  if (isNull(col)) return std::nullopt;
  return columnText(col);
}

std::optional<int64_t> Statement::columnOptionalInt(int col) const {
  if (isNull(col)) return std::nullopt;
  return columnInt(col);
}

std::string Statement::columnBlob(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

// ---- Database ----

Database::Database(Database&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    close();
    db_ = o.db_;
    o.db_ = nullptr;
  }
  return *this;
}

Database::~Database() { close(); }

void Database::close() {
  if (db_) {
    // v2 defers the close until the last statement is finalised instead of failing.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

base::Result<Database> Database::open(const std::string& path, const OpenOptions& options) {
  // Runs before SQLite opens the file, so a new database is owner-only before any data is written.
  if (options.ownerOnly && isFilePath(path)) {
    auto restricted = restrictToOwner(path, options.create);
    if (!restricted.ok()) return std::move(restricted).error();
  }
  int flags = SQLITE_OPEN_READWRITE | (options.create ? SQLITE_OPEN_CREATE : 0);
  if (path.rfind("file:", 0) == 0) flags |= SQLITE_OPEN_URI;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // Takes ownership before the result is checked: SQLite usually returns a handle even when
  // opening fails, and it must still be closed.
  Database db(raw);
  if (rc != SQLITE_OK) return connectionError(raw, rc).with(fmt::format("cannot open database {}", path));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, options.busyTimeoutMs);
  return db;
}

base::Status Database::exec(std::string_view sql) {
  if (!db_) return base::fail("database is closed", base::Errc::Unavailable);
  // sqlite3_exec() needs zero-terminated text, which a string_view does not promise.
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  std::string message = msg ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  return base::fail(sqliteError(rc, message));
}

base::Result<Statement> Database::prepare(std::string_view sql) {
  if (!db_) return base::fail("database is closed", base::Errc::Unavailable);
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so `sql` needs no terminator. Only the first statement in it is
  // compiled; scripts go through exec().
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    return connectionError(db_, rc);
  }
  return Statement(stmt);
}

base::Status Database::run(std::string_view sql, std::initializer_list<Value> values) {
  auto stmt = prepare(sql);
  if (!stmt.ok()) return base::fail(std::move(stmt).error());
  stmt->bindAll(values);
  return stmt->run();
}

int64_t Database::changes() const { return sqlite3_changes64(db_); }
int64_t Database::lastInsertRowId() const { return sqlite3_last_insert_rowid(db_); }

base::Result<Transaction> Database::begin(bool immediate) {
  auto st = exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!st.ok()) return std::move(st).error();
  // The transaction keeps this address, so the Database must outlive it and must not be moved
  // meanwhile.
  return Transaction(this);
}

// ---- Transaction ----

Transaction::Transaction(Transaction&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }

Transaction::~Transaction() {
  // SQLite rolls back by itself after some errors, such as a full disk. Autocommit is then on
  // again and another ROLLBACK would fail, so it is skipped.
  if (db_ && db_->isOpen() && !sqlite3_get_autocommit(db_->handle())) {
    (void)db_->exec("ROLLBACK");
  }
}

// Success clears db_, which disarms the destructor and makes a second commit() fail.
base::Status Transaction::commit() {
  if (!db_) return base::fail("transaction already finished");
  auto st = db_->exec("COMMIT");
  // A failed COMMIT (busy) leaves the transaction open; the destructor rolls it back.
  if (st.ok()) db_ = nullptr;
  return st;
}

}  // namespace store
