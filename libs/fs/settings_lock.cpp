/*
 * Takes an exclusive flock on a file in the settings folder and ties it to an object's life. Both
 * ways in open the file anew, then lock it by waiting or by a single non-blocking try.
 */
#include "fs/settings_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "fs/os.hpp"
#include "fs/os_error.hpp"

namespace files {

namespace {

base::Result<int> open_lock_file(const std::filesystem::path& settings_dir) {
  auto p = SettingsLock::path_in(settings_dir);
  // O_CLOEXEC keeps a program started by exec from inheriting the descriptor, and the lock with
  // it; O_NOFOLLOW makes a symbolic link at this path fail.
  int fd = os().open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::fail(os_error(errno));
  return fd;
}

}  // namespace

base::Result<SettingsLock> SettingsLock::acquire(const std::filesystem::path& settings_dir) {
  auto fd = open_lock_file(settings_dir);
  if (!fd) return base::fail(std::move(fd).error());
  while (os().flock(*fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // Saved first, because close() may overwrite errno.
    int err = errno;
    os().close(*fd);
    return base::fail(os_error(err));
  }
  return SettingsLock(*fd);
}

base::Result<std::optional<SettingsLock>> SettingsLock::try_acquire(const std::filesystem::path& settings_dir) {
  auto fd = open_lock_file(settings_dir);
  if (!fd) return base::fail(std::move(fd).error());
  for (;;) {
    if (os().flock(*fd, LOCK_EX | LOCK_NB) == 0) return std::optional<SettingsLock>(SettingsLock(*fd));
    int err = errno;
    if (err == EINTR) continue;
    os().close(*fd);
    if (err == EWOULDBLOCK) return std::optional<SettingsLock>();
    return base::fail(os_error(err));
  }
}

SettingsLock::~SettingsLock() {
  if (fd_ >= 0) os().close(fd_);  // closing the descriptor releases the lock
}

}  // namespace files
