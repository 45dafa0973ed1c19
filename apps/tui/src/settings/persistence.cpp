#include "settings/persistence.hpp"

#include <cerrno>

#include <sys/stat.h>

#include "settings/paths.hpp"

namespace settings {
namespace {

base::Status write_locked(const fs::path& path, const Settings& settings) {
  Settings rec = settings;
  if (!rec.agent) rec.agent = AgentSettings{};
  if (!rec.agent->trade_approval) rec.agent->trade_approval = true;
  if (auto st = ensure_dir(path.parent_path()); !st) {
    // The OS error alone, as the caller of a save expects it.
    return base::fail(base::Error(std::move(st).error().root(), base::Errc::Io));
  }
  return write_private_file(path, write_settings_json(rec));
}

base::Result<Settings> read_for_update(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return Settings::defaults();
  auto text = path_error_context(read_text_file(path), "failed to read {}", path);
  if (!text) return base::fail(std::move(text).error());
  return path_error_context(parse_settings(*text), "invalid JSON in {}", path);
}

// Read-modify-write of the settings file under the lock the core's store also takes.
template <class Change>
base::Status update(Change change) {
  auto path = settings_path();
  if (!path) return base::fail(std::move(path).error());
  if (auto st = ensure_dir(path->parent_path()); !st)
    return base::fail(base::Error(std::move(st).error().root(), base::Errc::Io));
  auto lock = SettingsLock::acquire(path->parent_path());
  if (!lock) return base::fail(std::move(lock).error());
  auto rec = read_for_update(*path);
  if (!rec) return base::fail(std::move(rec).error());
  change(*rec);
  return write_locked(*path, *rec);
}

}  // namespace

Settings load_settings() {
  auto path = settings_path();
  if (!path) return Settings::defaults();
  auto text = read_text_file(*path);
  if (!text) return Settings::defaults();
  auto s = parse_settings(*text);
  if (!s) return Settings::defaults();
  return std::move(s).value();
}

base::Result<Settings> load_settings_for_update() {
  auto path = settings_path();
  if (!path) return base::fail(std::move(path).error());
  return read_for_update(*path);
}

base::Status save_settings(const Settings& settings) {
  auto path = settings_path();
  if (!path) return base::fail(std::move(path).error());
  if (auto st = ensure_dir(path->parent_path()); !st)
    return base::fail(base::Error(std::move(st).error().root(), base::Errc::Io));
  auto lock = SettingsLock::acquire(path->parent_path());
  if (!lock) return base::fail(std::move(lock).error());
  return write_locked(*path, settings);
}

size_t load_theme() {
  auto s = load_settings();
  if (!s.theme) return kNoTheme;
  for (size_t i = 0; i < kThemeNames.size(); ++i)
    if (*s.theme == kThemeNames[i]) return i;
  return kNoTheme;
}

base::Status save_theme(size_t index) {
  if (index >= kThemeNames.size()) return base::fail("no such theme", base::Errc::InvalidParams);
  return update([&](Settings& s) { s.theme = kThemeNames[index]; });
}

std::vector<std::string> load_watchlist() {
  auto s = load_settings();
  if (s.watchlist_symbols.empty()) return Settings::defaults().watchlist_symbols;
  return s.watchlist_symbols;
}

base::Status save_watchlist(const std::vector<std::string>& symbols) {
  return update([&](Settings& s) { s.watchlist_symbols = symbols; });
}

}  // namespace settings
