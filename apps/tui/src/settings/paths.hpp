#pragma once
// Where the settings live and the file operations every settings user needs: UTF-8 reads,
// private atomic writes and the advisory lock shared with the core's settings store.

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace settings {

namespace fs = std::filesystem;

// $HOME when set and not empty; an empty HOME counts as unknown; an unset HOME falls back to the
// user database. None when neither gives a folder.
std::optional<fs::path> home_dir();

// ~/.tavik/settings.json; "no home dir" without a home folder.
base::Result<fs::path> settings_path();
// TAVIK_CONFIG_PATH taken exactly as given when set and valid UTF-8, else settings_path().
// settings_path() is resolved first in every case.
base::Result<fs::path> config_path();

// Wraps a failed result's error in the template with the path in place of "{}".
template <class T>
base::Result<T> path_error_context(base::Result<T> r, std::string_view message_template, const fs::path& path);

// The OS error as a value: "<description> (os error N)".
base::Error os_error(int err);

// Creates the folder and every missing parent ("failed to create {}", OS error as cause).
// `mode` applies to folders this call creates (the umask still narrows it).
base::Status ensure_dir(const fs::path& dir, unsigned mode = 0777);

// Reads the whole file; fails with the OS error, or "stream did not contain valid UTF-8".
base::Result<std::string> read_text_file(const fs::path& path);

// Creates or replaces `path` with `text`, readable and writable by the user alone: a temporary
// file beside it (O_EXCL, 0600), fsync, then rename over the target, so a reader never sees a
// partly written file. Fails with the OS error.
base::Status write_private_file(const fs::path& path, std::string_view text);

// An exclusive advisory lock on ~/.tavik/settings.lock, the lock the core's settings store takes
// around its read-modify-write. Released when the object dies.
class SettingsLock {
 public:
  static base::Result<SettingsLock> acquire(const fs::path& settings_dir);
  SettingsLock(SettingsLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  SettingsLock& operator=(SettingsLock&&) = delete;
  ~SettingsLock();

 private:
  explicit SettingsLock(int fd) : fd_(fd) {}
  int fd_;
};

template <class T>
base::Result<T> path_error_context(base::Result<T> r, std::string_view message_template, const fs::path& path) {
  if (r.ok()) return r;
  std::string msg(message_template);
  if (auto at = msg.find("{}"); at != std::string::npos) msg.replace(at, 2, path.string());
  return std::move(r).context(std::move(msg));
}

}  // namespace settings
