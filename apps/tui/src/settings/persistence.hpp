#pragma once
// Theme and watchlist persistence in ~/.tavik/settings.json (never TAVIK_CONFIG_PATH's file).
// Loads never fail and fall back to defaults silently. Saves read the file again under the
// settings lock and refuse to replace a file that exists but cannot be read or parsed, so a damaged
// file is never overwritten with defaults. Each save rewrites the whole file from `Settings`.

#include <array>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "settings/settings.hpp"

namespace settings {

// Stored theme names by index; index 6 stands for none.
inline constexpr std::array<const char*, 6> kThemeNames = {"Monochrome", "Orange", "Strawberry",
                                                           "Mint",       "Matcha", "Marganta"};
inline constexpr size_t kNoTheme = 6;

Settings load_settings();
// Settings::defaults() when no file exists; "failed to read {}" / "invalid JSON in {}" otherwise.
base::Result<Settings> load_settings_for_update();
// Adds an agent section when absent and trade_approval true when absent, then writes privately.
base::Status save_settings(const Settings& settings);

size_t load_theme();
base::Status save_theme(size_t index);  // Requires: index < 6
std::vector<std::string> load_watchlist();
base::Status save_watchlist(const std::vector<std::string>& symbols);

}  // namespace settings
