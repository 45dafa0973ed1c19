#pragma once
// Where the front end finds the settings file, and the error context that names a path. The file
// operations themselves (reads, the private atomic write, folders, the settings lock) are libs/fs.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace settings {

namespace fs = std::filesystem;

// ~/.tavik/settings.json; "no home dir" without a home folder.
base::Result<fs::path> settings_path();
// TAVIK_CONFIG_PATH taken exactly as given when set and valid UTF-8, else settings_path().
// settings_path() is resolved first in every case.
base::Result<fs::path> config_path();

// Wraps a failed result's error in the template with the path in place of "{}".
template <class T>
base::Result<T> path_error_context(base::Result<T> r, std::string_view message_template, const fs::path& path) {
  if (r.ok()) return r;
  std::string msg(message_template);
  if (auto at = msg.find("{}"); at != std::string::npos) msg.replace(at, 2, path.string());
  return std::move(r).context(std::move(msg));
}

}  // namespace settings
