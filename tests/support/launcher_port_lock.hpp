#pragma once
// The launcher gives its core the first free port from 9100, found by a bind it lets go before the
// core binds. Tests that start a real tavik, or that hold a port of that range, take this
// machine-wide lock, so that none of them takes another's port in that moment. Nested holds in one
// process (a test holding 9100 for a forwarder, then starting tavik) share the one lock.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace support {

class LauncherPortLock {
 public:
  LauncherPortLock() {
    if (depth()++ > 0) return;
    fd() = ::open("/tmp/tavik-e2e-screen.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd() >= 0) ::flock(fd(), LOCK_EX);
  }
  ~LauncherPortLock() {
    if (--depth() > 0) return;
    if (fd() >= 0) ::close(fd());
    fd() = -1;
  }
  LauncherPortLock(const LauncherPortLock&) = delete;
  LauncherPortLock& operator=(const LauncherPortLock&) = delete;

 private:
  static int& depth() {
    static int d = 0;
    return d;
  }
  static int& fd() {
    static int f = -1;
    return f;
  }
};

}  // namespace support
