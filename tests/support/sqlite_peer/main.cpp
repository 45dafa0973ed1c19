// Another program on the same database file: opens it with the plain SQLite C API, runs each SQL
// argument in turn, prints every row (columns joined by '|', one row per line) and closes. Its
// close is an ordinary last-connection close, which checkpoints and removes the WAL when it can
// take the file's exclusive lock: exactly what a shell or a backup tool does beside the core.
//
// Usage: tavik_sqlite_peer <database> <sql>...   Exit 0 on success, 1 with the error on stderr.

#include <sqlite3.h>

#include <cstdio>

namespace {

int printRow(void*, int n, char** values, char**) {
  for (int i = 0; i < n; ++i) std::printf("%s%s", i ? "|" : "", values[i] ? values[i] : "NULL");
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <database> <sql>...\n", argv[0]);
    return 1;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "open: %s\n", db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return 1;
  }
  sqlite3_busy_timeout(db, 5000);
  int status = 0;
  for (int i = 2; i < argc && status == 0; ++i) {
    char* error = nullptr;
    if (sqlite3_exec(db, argv[i], printRow, nullptr, &error) != SQLITE_OK) {
      std::fprintf(stderr, "%s\n", error ? error : sqlite3_errmsg(db));
      status = 1;
    }
    sqlite3_free(error);
  }
  std::fflush(stdout);
  if (sqlite3_close(db) != SQLITE_OK) {
    std::fprintf(stderr, "close: %s\n", sqlite3_errmsg(db));
    status = 1;
  }
  return status;
}
