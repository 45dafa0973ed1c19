/*
 * Builds the settings path from the home folder and lets an environment variable replace it,
 * though only once a home folder has been found.
 */
#include "settings/paths.hpp"

#include <cstdlib>

#include "base/utf8.hpp"
#include "fs/folders.hpp"

namespace settings {

base::Result<fs::path> settings_path() {
  auto home = files::home_dir();
  if (!home) return base::fail("no home dir", base::Errc::NotFound);
  return *home / ".tavik" / "settings.json";
}

base::Result<fs::path> config_path() {
  auto fixed = settings_path();
  if (!fixed) return fixed;
  if (const char* v = std::getenv("TAVIK_CONFIG_PATH"); v && base::utf8::valid(v)) return fs::path(v);
  return fixed;
}

}  // namespace settings
