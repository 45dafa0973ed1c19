#pragma once
// The one seam between this library and the operating system: every file call of libs/fs goes
// through the current Os, so tests replace it to inject a fault at any step (a full disk at the
// write, a failed fsync, a rename refused) without touching a real disk's behaviour.
//
// Each method mirrors its POSIX call: same arguments, -1 (or a negative count) and errno on failure.
// The base class makes the real calls; a test overrides only the calls it fails.
//
// Thread: the current Os is swapped only by tests, before and after the code under test runs.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace files {

class Os {
 public:
  virtual ~Os() = default;

  virtual int open(const char* path, int flags, mode_t mode);
  virtual ssize_t read(int fd, void* buf, size_t n);
  virtual ssize_t write(int fd, const void* buf, size_t n);
  virtual int fsync(int fd);
  virtual int close(int fd);
  virtual int fchmod(int fd, mode_t mode);
  virtual int chmod(const char* path, mode_t mode);
  virtual int rename(const char* from, const char* to);
  virtual int unlink(const char* path);
  virtual int mkdir(const char* path, mode_t mode);
  virtual int stat(const char* path, struct stat* st);
  virtual int lstat(const char* path, struct stat* st);
  virtual ssize_t readlink(const char* path, char* buf, size_t n);
  virtual int access(const char* path, int how);
  virtual int flock(int fd, int op);
};

// The Os in force: the real one unless a test has put another in place.
Os& os();

// Puts `replacement` in force for the scope's life. Requires: `replacement` outlives the scope;
// scopes nest and end in reverse order.
class ScopedOs {
 public:
  explicit ScopedOs(Os& replacement);
  ~ScopedOs();
  ScopedOs(const ScopedOs&) = delete;
  ScopedOs& operator=(const ScopedOs&) = delete;

 private:
  Os* previous_;
};

}  // namespace files
