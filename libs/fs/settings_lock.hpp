#pragma once
// The advisory lock both programs hold around a read-modify-write of the settings file: an
// exclusive flock on `settings.lock` in the settings folder (created owner-only when missing).
// Held while the object lives; released when it dies.
//
// acquire() blocks the calling thread until the lock is free: for code off any event loop.
// try_acquire() never blocks, so an event loop can poll it on a timer.

#include <filesystem>
#include <optional>

#include "base/result.hpp"

namespace files {

class SettingsLock {
 public:
  static std::filesystem::path path_in(const std::filesystem::path& settings_dir) {
    return settings_dir / "settings.lock";
  }

  // Fails with the OS error (the lock file cannot be opened or locked).
  static base::Result<SettingsLock> acquire(const std::filesystem::path& settings_dir);
  // The lock when it is free; none while another holder has it; the OS error otherwise.
  static base::Result<std::optional<SettingsLock>> try_acquire(const std::filesystem::path& settings_dir);

  SettingsLock(SettingsLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  SettingsLock& operator=(SettingsLock&&) = delete;
  SettingsLock(const SettingsLock&) = delete;
  ~SettingsLock();

 private:
  explicit SettingsLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace files
