#pragma once
// Runs tavik_sqlite_peer, a separate program, on a database file: for tests of what another
// process sees and does beside our own open connections (a fork alone would inherit SQLite's
// per-process lock table and share the parent's view of the locks).

#include <string>
#include <vector>

namespace test_support {

struct PeerResult {
  int exitCode = -1;
  std::string output;  // the rows, one per line, columns joined by '|'
  std::string errors;
};

// Opens `database`, runs each statement in turn, closes. Waits for the program to end.
PeerResult runSqlitePeer(const std::string& database, const std::vector<std::string>& statements);

}  // namespace test_support
