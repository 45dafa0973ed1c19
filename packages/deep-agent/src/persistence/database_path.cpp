/*
 * Chooses the session database path from the environment or the home folder, prepares its folder,
 * and opens the file as a connection that several stores can hold.
 */
#include "deep_agent/persistence/database_path.hpp"

#include <cstdlib>
#include <filesystem>

#include "fs/folders.hpp"

namespace deep_agent {

std::string resolveSessionDatabasePath() {
  if (const char* p = std::getenv("TAVIK_SESSION_DB_PATH"); p && *p) return p;
  // With no home folder known, the base is an empty path and the result is relative to the working
  // directory.
  return (files::home_dir().value_or(std::filesystem::path()) / files::kTavikFolder / SESSION_DB_FILE_NAME).string();
}

const std::string& getSessionDatabasePath() {
  static const std::string path = resolveSessionDatabasePath();
  return path;
}

void ensurePersistenceDir(const std::string& dbPath) {
  (void)files::make_dirs(std::filesystem::path(dbPath).parent_path());
}

base::Result<std::shared_ptr<store::Database>> openSessionDatabase(const std::string& path, int busyTimeoutMs) {
  auto db = store::Database::open(path, {.busyTimeoutMs = busyTimeoutMs, .create = true, .ownerOnly = true});
  if (!db.ok()) return std::move(db).error();
  return std::make_shared<store::Database>(std::move(db).value());
}

}  // namespace deep_agent
