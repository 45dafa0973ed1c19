#pragma once
// The place of `sessions.db`, shared by the session store and the agent's checkpoint store.

#include <string>

namespace deep_agent {

inline constexpr const char* SESSION_DB_FILE_NAME = "sessions.db";

// TAVIK_SESSION_DB_PATH when set and not empty, else `~/.tavik/sessions.db`, read now.
std::string resolveSessionDatabasePath();

// The path above, fixed by the first call for the rest of the process.
const std::string& getSessionDatabasePath();

// Creates the folder of the database path with any missing parents (0700); failures are ignored,
// since opening the file reports them.
void ensurePersistenceDir(const std::string& dbPath);

}  // namespace deep_agent
