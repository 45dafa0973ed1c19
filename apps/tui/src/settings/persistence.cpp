/*
 * Loads read the file in the home folder without a lock and turn every failure into defaults,
 * while saves report theirs. A save passes through `locked`, which makes the folder, takes the
 * lock and only then runs the write. Theme and watchlist saves add `update` inside it, so the file
 * is read, changed and written under one lock and a change made by another process in between is
 * not lost.
 */
#include "settings/persistence.hpp"

#include "fs/folders.hpp"
#include "fs/private_file.hpp"
#include "fs/settings_lock.hpp"
#include "settings/paths.hpp"

namespace settings {
namespace {

// The OS error alone, as the caller of a save expects it (no message naming the path).
base::Status make_settings_dir(const fs::path& path) {
  // Only the root cause is kept, recoded as Io whatever its own code was.
  if (auto st = files::make_dirs(path.parent_path()); !st)
    return base::fail(base::Error(std::move(st).error().root(), base::Errc::Io));
  return {};
}

// Works on a copy, so the caller's record does not gain the added agent section or flag. An
// explicit false for trade_approval stays, since only an absent value is filled.
base::Status write_locked(const fs::path& path, const Settings& settings) {
  Settings rec = settings;
  if (!rec.agent) rec.agent = AgentSettings{};
  if (!rec.agent->trade_approval) rec.agent->trade_approval = true;
  return files::write_private(path, write_settings_json(rec));
}

base::Result<Settings> read_for_update(const fs::path& path) {
  auto text = files::read_text_file(path);
  // Only a missing file may start from defaults; any other read error must stop the save, or the
  // write would replace contents nobody has seen.
  if (!text && text.error().code() == base::Errc::NotFound) return Settings::defaults();
  text = path_error_context(std::move(text), "failed to read {}", path);
  if (!text) return base::fail(std::move(text).error());
  return path_error_context(parse_settings(*text), "invalid JSON in {}", path);
}

// Write under the lock the core's store also takes around its read-modify-write.
template <class Write>
base::Status locked(Write write) {
  auto path = settings_path();
  if (!path) return base::fail(std::move(path).error());
  TRY_STATUS(make_settings_dir(*path));
  // The folder must exist by now, as the lock is taken on it; `lock` stays in scope until the
  // write has returned.
  auto lock = files::SettingsLock::acquire(path->parent_path());
  if (!lock) return base::fail(std::move(lock).error());
  return write(*path);
}

template <class Change>
base::Status update(Change change) {
  return locked([&](const fs::path& path) -> base::Status {
    auto rec = read_for_update(path);
    if (!rec) return base::fail(std::move(rec).error());
    change(*rec);
    return write_locked(path, *rec);
  });
}

}  // namespace

Settings load_settings() {
  auto path = settings_path();
  if (!path) return Settings::defaults();
  auto text = files::read_text_file(*path);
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

// Writes the record as given, without reading the file first.
base::Status save_settings(const Settings& settings) {
  return locked([&](const fs::path& path) { return write_locked(path, settings); });
}

size_t load_theme() {
  auto s = load_settings();
  if (!s.theme) return kNoTheme;
  // The comparison is exact, so a stored "mint" does not match "Mint" and counts as no theme.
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
  // A missing key and a stored empty list look alike here, and both give the default symbols.
  if (s.watchlist_symbols.empty()) return Settings::defaults().watchlist_symbols;
  return s.watchlist_symbols;
}

base::Status save_watchlist(const std::vector<std::string>& symbols) {
  return update([&](Settings& s) { s.watchlist_symbols = symbols; });
}

}  // namespace settings
