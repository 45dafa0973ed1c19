#include "deep_agent/persistence/database_path.hpp"

#include <cstdlib>
#include <filesystem>

#include "deep_agent/config/home.hpp"

namespace deep_agent {

std::string resolveSessionDatabasePath() {
  if (const char* p = std::getenv("TAVIK_SESSION_DB_PATH"); p && *p) return p;
  return (homeDirectory() / TAVIK_DIR_NAME / SESSION_DB_FILE_NAME).string();
}

const std::string& getSessionDatabasePath() {
  static const std::string path = resolveSessionDatabasePath();
  return path;
}

void ensurePersistenceDir(const std::string& dbPath) {
  (void)createPrivateDirectories(std::filesystem::path(dbPath).parent_path());
}

}  // namespace deep_agent
