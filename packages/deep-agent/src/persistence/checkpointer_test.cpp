/*
 * Runs the checkpoint store against real SQLite files in temporary folders, and checks how the
 * database path is chosen from the environment. The state test writes checkpoints for two threads
 * and two namespaces, reads them back by id, as the latest and as a list, then deletes one thread
 * and looks for leftovers. The failure test needs no mock, since a plain file standing where a
 * folder should be makes the open fail.
 */
#include "deep_agent/persistence/checkpointer.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/must.hpp"

#include "deep_agent/persistence/database_path.hpp"
#include "support/temp_dir.hpp"

namespace deep_agent {
namespace {

using support::must;

TEST(Checkpointer, CreatesPrivateFoldersAndTables) {
  support::TempDir dir;
  std::string path = dir.file("home/.tavik/sessions.db");
  auto cp = must(createCheckpointer(path));
  EXPECT_EQ(support::modeOf(dir.file("home/.tavik")), 0700u);
  EXPECT_EQ(support::modeOf(path), 0600u);
  // The tables are looked up through a second connection while the store still holds its own, so
  // they must already be committed to the file.
  auto db = must(store::Database::open(path));
  auto q =
      must(db.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('checkpoints', 'writes')"));
  ASSERT_TRUE(must(q.step()));
  EXPECT_EQ(q.columnInt(0), 2);
  closeCheckpointer(cp);
}

TEST(Checkpointer, KeepsAndFindsThreadState) {
  support::TempDir dir;
  auto cp = must(createCheckpointer(dir.file("sessions.db")));
  // The length is given because the literal starts with a NUL byte: built from the pointer alone,
  // the string would be empty. The 0xff byte is not valid UTF-8, so the blob has to come back byte
  // for byte.
  std::string bytes("\0state\xff", 7);
  must(cp->put({"t", "", "0001", std::nullopt, "json", bytes, "{}"}));
  must(cp->put({"t", "", "0002", "0001", "json", "s2", "m2"}));
  // Both this id and thread u's "0005" sort after "0002", so a lookup that forgot the namespace or
  // the thread would return the wrong latest checkpoint.
  must(cp->put({"t", "sub", "0009", std::nullopt, "json", "sub", ""}));
  must(cp->put({"u", "", "0005", std::nullopt, "json", "u", ""}));

  auto latest = must(cp->get("t", ""));
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->checkpointId, "0002");
  EXPECT_EQ(latest->parentCheckpointId, "0001");
  EXPECT_EQ(must(cp->get("t", "", std::string("0001")))->checkpoint, bytes);
  EXPECT_FALSE(must(cp->get("t", "", std::string("0003"))).has_value());

  auto all = must(cp->list("t", ""));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].checkpointId, "0002");
  EXPECT_EQ(must(cp->list("t", "", 1)).size(), 1u);

  // Given in reverse order, so finding task "a" first below shows that the read sorts the writes.
  must(cp->putWrites("t", "", "0002", {{"b", 1, "todos", "json", "x"}, {"a", 0, "messages", std::nullopt, "y"}}));
  auto writes = must(cp->getWrites("t", "", "0002"));
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].taskId, "a");
  EXPECT_EQ(writes[0].type, std::nullopt);
  EXPECT_EQ(writes[1].value, "x");

  must(cp->deleteThread("t"));
  EXPECT_FALSE(must(cp->get("t", "")).has_value());
  EXPECT_FALSE(must(cp->get("t", "sub")).has_value());
  EXPECT_TRUE(must(cp->getWrites("t", "", "0002")).empty());
  EXPECT_TRUE(must(cp->get("u", "")).has_value());
}

TEST(Checkpointer, FailureNamesThePathAndKeepsTheCause) {
  support::TempDir dir;
  // The folder of the database is a file: it cannot be created, and the open fails.
  std::ofstream(dir.file("blocker")) << "x";
  std::string path = dir.file("blocker/sessions.db");
  auto r = createCheckpointer(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("SQLite checkpointer initialization failed at " + path + ". ", 0), 0u)
      << r.error().message();
  EXPECT_EQ(r.error().causes().size(), 1u);
}

TEST(Checkpointer, DatabasePathFromTheEnvironment) {
  const char* savedHome = std::getenv("HOME");
  // Copied before setenv runs, because changing the variable may invalidate the pointer that
  // getenv returned.
  std::string home = savedHome ? savedHome : "";
  setenv("HOME", "/home/trader", 1);
  // An empty override counts as unset, so the path falls back to the home folder.
  setenv("TAVIK_SESSION_DB_PATH", "", 1);
  EXPECT_EQ(resolveSessionDatabasePath(), "/home/trader/.tavik/sessions.db");
  setenv("TAVIK_SESSION_DB_PATH", "/data/chat.db", 1);
  EXPECT_EQ(resolveSessionDatabasePath(), "/data/chat.db");
  unsetenv("TAVIK_SESSION_DB_PATH");
  EXPECT_EQ(resolveSessionDatabasePath(), "/home/trader/.tavik/sessions.db");
  if (savedHome)
    setenv("HOME", home.c_str(), 1);
  else
    unsetenv("HOME");
}

}  // namespace
}  // namespace deep_agent
