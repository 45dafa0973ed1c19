#pragma once
// The launcher gives its core the first free port from 9100, found by a bind it lets go before the
// core binds. Tests that start a real tavik, or that hold a port of that range, take this
// machine-wide lock, so that none of them takes another's port in that moment.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace support {

class LauncherPortLock {
 public:
  LauncherPortLock() {
    fd_ = ::open("/tmp/tavik-e2e-screen.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~LauncherPortLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  LauncherPortLock(const LauncherPortLock&) = delete;
  LauncherPortLock& operator=(const LauncherPortLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace support
