/*
 * Runs the store's SQLite wrapper against real database files that each test creates in a
 * temporary directory of its own. The tests go through open, exec, run, prepare and step, and
 * check the returned result at each stage, since failures come back as values with a code and a
 * message. The later tests depend on SQLite's write-ahead log: they hold several connections to
 * one file, or bring in a separate peer process, to observe locking, file modes and lost writes.
 */
#include "store/sqlite.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

#include "support/sqlite_peer.hpp"

namespace {

namespace fs = std::filesystem;

using support::modeOf;
using support::TempDir;

// ASSERT_ macros return without a value, so a helper that returns one has to record the failure
// with EXPECT_.
store::Database openOrDie(const std::string& path, store::OpenOptions opts = {}) {
  auto db = store::Database::open(path, opts);
  EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().message());
  return std::move(db).value();
}

TEST(Sqlite, BoundValuesRoundTripUnchanged) {
  TempDir dir;
  auto db = openOrDie(dir.file("t.db"));
  ASSERT_TRUE(db.exec("CREATE TABLE t (a TEXT, b INTEGER, c REAL, d BLOB, e TEXT)").ok());
  // A value that would break out of a quoted literal if it were ever pasted into SQL.
  std::string hostile = "x'); DROP TABLE t; --\"";
  // The literal is split because \xff would otherwise take the following 'e' as another hex digit.
  // The explicit length of 6 is needed because the leading zero byte would end a C string at once.
  std::string blob(
      "\0\x01\xff"
      "end",
      6);
  ASSERT_TRUE(db.run("INSERT INTO t VALUES (?, ?, ?, ?, ?)",
                     {std::string_view(hostile), INT64_MIN, 0.1, store::Blob{blob}, nullptr})
                  .ok());
  auto q = db.prepare("SELECT a, b, c, d, e FROM t WHERE a = ?");
  ASSERT_TRUE(q.ok());
  // Parameters count from 1, while the columns read below count from 0.
  q->bind(1, std::string_view(hostile));
  auto row = q->step();
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_EQ(q->columnText(0), hostile);
  EXPECT_EQ(q->columnInt(1), INT64_MIN);
  EXPECT_EQ(q->columnDouble(2), 0.1);
  EXPECT_EQ(q->columnBlob(3), blob);
  EXPECT_EQ(q->columnOptionalText(4), std::nullopt);
  EXPECT_FALSE(*q->step());
}

TEST(Sqlite, EmptyViewsBindEmptyValuesNotNull) {
  TempDir dir;
  auto db = openOrDie(dir.file("t.db"));
  ASSERT_TRUE(db.exec("CREATE TABLE t (a TEXT NOT NULL, b BLOB NOT NULL)").ok());
  // A default string_view has a null data pointer, which SQLite binds as NULL even with length 0;
  // the NOT NULL columns would then reject the row.
  EXPECT_TRUE(db.run("INSERT INTO t VALUES (?, ?)", {std::string_view(), store::Blob{}}).ok());
}

TEST(Sqlite, ErrorsCarryTheCodeCallersDecideBy) {
  TempDir dir;
  auto db = openOrDie(dir.file("t.db"));
  ASSERT_TRUE(db.exec("CREATE TABLE t (k TEXT PRIMARY KEY)").ok());
  ASSERT_TRUE(db.run("INSERT INTO t VALUES (?)", {std::string_view("a")}).ok());

  auto dup = db.run("INSERT INTO t VALUES (?)", {std::string_view("a")});
  ASSERT_FALSE(dup.ok());
  // A constraint violation has no code of its own, so the message must keep SQLite's text to tell
  // it apart.
  EXPECT_EQ(dup.error().code(), base::Errc::Other);
  EXPECT_NE(dup.error().message().find("UNIQUE"), std::string::npos) << dup.error().message();

  auto badBind = db.prepare("SELECT ?");
  ASSERT_TRUE(badBind.ok());
  // The statement has one parameter, so index 5 is out of range; the error surfaces at step.
  badBind->bind(5, int64_t{1});
  EXPECT_FALSE(badBind->step().ok());

  { std::ofstream(dir.file("junk.db")) << std::string(4096, 'j'); }
  // Opening succeeds because SQLite reads the header only when a statement first needs it.
  auto junk = openOrDie(dir.file("junk.db"));
  auto notDb = junk.exec("SELECT * FROM sqlite_master");
  ASSERT_FALSE(notDb.ok());
  EXPECT_EQ(notDb.error().code(), base::Errc::InvalidInput);

  auto missing = store::Database::open(dir.file("no/such/folder.db"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), base::Errc::Io);
}

TEST(Sqlite, BusyAfterTimeoutWhenAnotherConnectionHoldsTheWriteLock) {
  TempDir dir;
  auto holder = openOrDie(dir.file("t.db"));
  ASSERT_TRUE(holder.exec("PRAGMA journal_mode=WAL; CREATE TABLE t (v INTEGER)").ok());
  auto other = openOrDie(dir.file("t.db"), {.busyTimeoutMs = 50});
  // The holder writes nothing, so begin itself must take the write lock; with a deferred begin the
  // insert below would succeed.
  auto tx = holder.begin();
  ASSERT_TRUE(tx.ok());
  auto r = other.run("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), base::Errc::Unavailable);
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  TempDir dir;
  auto db = openOrDie(dir.file("t.db"));
  ASSERT_TRUE(db.exec("CREATE TABLE t (v INTEGER)").ok());
  {
    auto tx = db.begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(db.run("INSERT INTO t VALUES (1)").ok());
  }
  {
    // SQLite does not nest transactions, so this begin also shows that the first one has ended.
    auto tx = db.begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(db.run("INSERT INTO t VALUES (2)").ok());
    ASSERT_TRUE(tx->commit().ok());
  }
  auto q = db.prepare("SELECT group_concat(v) FROM t");
  ASSERT_TRUE(q.ok() && *q->step());
  EXPECT_EQ(q->columnText(0), "2");
}

TEST(Sqlite, OwnerOnlyNarrowsTheFileAndItsCompanions) {
  TempDir dir;
  std::string fresh = dir.file("fresh.db");
  std::string old = dir.file("old.db");
  // An empty file is a valid new database to SQLite. The fchmod sets the mode again because the
  // umask may have narrowed the one given here.
  int fd = ::open(old.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ::fchmod(fd, 0644);
  ::close(fd);
  for (const auto& path : {fresh, old}) {
    SCOPED_TRACE(path);
    auto db = openOrDie(path, {.ownerOnly = true});
    // WAL mode plus a write brings the -wal and -shm files into being; db stays open because the
    // last close removes them.
    ASSERT_TRUE(db.exec("PRAGMA journal_mode=WAL; CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1)").ok());
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(path + "-wal"), 0600u);
    EXPECT_EQ(modeOf(path + "-shm"), 0600u);
  }
}

std::string firstText(store::Database& db, const char* sql) {
  auto q = db.prepare(sql);
  EXPECT_TRUE(q.ok());
  if (!q.ok()) return "";
  auto row = q->step();
  return row.ok() && *row ? q->columnText(0) : "";
}

// Another program opens the file while our connections are open, writes and closes: its close
// takes the exclusive lock only if ours hold none, so our later writes must still reach the file.
TEST(Sqlite, OwnerOnlyOpensKeepTheLocksOfOpenConnections) {
  // POSIX record locks belong to the process, and closing any descriptor of a file drops them all,
  // even those taken through another descriptor.
  TempDir dir;
  std::string path = dir.file("shared.db");
  auto first = openOrDie(path, {.ownerOnly = true});
  ASSERT_TRUE(first.exec("PRAGMA journal_mode=WAL; CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1)").ok());
  // A second owner-only open of the same file, as a second store of one process does.
  auto second = openOrDie(path, {.ownerOnly = true});
  EXPECT_EQ(firstText(second, "SELECT group_concat(v) FROM t"), "1");

  auto peer = test_support::runSqlitePeer(
      path, {"SELECT count(*) FROM t", "CREATE TABLE peer (v INTEGER); INSERT INTO peer VALUES (7)"});
  ASSERT_EQ(peer.exitCode, 0) << peer.errors;
  EXPECT_EQ(peer.output, "1\n");

  ASSERT_TRUE(first.run("INSERT INTO t VALUES (2)").ok());
  ASSERT_TRUE(second.run("INSERT INTO t VALUES (3)").ok());
  auto fresh = test_support::runSqlitePeer(path, {"SELECT group_concat(v) FROM t", "SELECT v FROM peer"});
  ASSERT_EQ(fresh.exitCode, 0) << fresh.errors;
  // Had the peer's close removed the log under the open connections, 2 and 3 would have gone to an
  // unlinked file and this would read "1".
  EXPECT_EQ(fresh.output, "1,2,3\n7\n");

  ASSERT_TRUE(first.run("INSERT INTO t VALUES (4)").ok());
  first.close();
  second.close();
  auto reopened = openOrDie(path, {.ownerOnly = true});
  EXPECT_EQ(firstText(reopened, "SELECT group_concat(v) FROM t"), "1,2,3,4");
  EXPECT_EQ(firstText(reopened, "SELECT group_concat(v) FROM peer"), "7");
}

}  // namespace
