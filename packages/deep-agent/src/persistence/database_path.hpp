#pragma once
// The place of `sessions.db`, shared by the session store and the agent's checkpoint store, and
// the one connection to it that both use.

#include <memory>
#include <string>

#include "base/result.hpp"
#include "store/sqlite.hpp"

namespace deep_agent {

inline constexpr const char* SESSION_DB_FILE_NAME = "sessions.db";

// TAVIK_SESSION_DB_PATH when set and not empty, else `~/.tavik/sessions.db`, read now.
std::string resolveSessionDatabasePath();

// The path above, fixed by the first call for the rest of the process.
const std::string& getSessionDatabasePath();

// Creates the folder of the database path with any missing parents (0700); failures are ignored,
// since opening the file reports them.
void ensurePersistenceDir(const std::string& dbPath);

// Opens the file (creating it owner-only when missing, narrowing it and its -wal/-shm companions
// to the owner) with the busy timeout. The stores of one process share this one connection:
// each further open of the file is one more chance to lose SQLite's locks to a stray descriptor.
base::Result<std::shared_ptr<store::Database>> openSessionDatabase(const std::string& path, int busyTimeoutMs = 5000);

}  // namespace deep_agent
