/*
 * Forwards each file call to the operating system and keeps the pointer that picks which Os is in
 * force. While that pointer is null, os() returns the one real instance. A ScopedOs swaps its
 * replacement in and puts back what it found, so nested scopes unwind layer by layer.
 */
#include "fs/os.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>

namespace files {
namespace {

Os& real_os() {
  static Os real;
  return real;
}

std::atomic<Os*> g_current{nullptr};

}  // namespace

// The leading :: is needed: a bare open here would name the member and call itself.
int Os::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t Os::read(int fd, void* buf, size_t n) { return ::read(fd, buf, n); }
ssize_t Os::write(int fd, const void* buf, size_t n) { return ::write(fd, buf, n); }
int Os::fsync(int fd) { return ::fsync(fd); }
int Os::close(int fd) { return ::close(fd); }
int Os::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int Os::chmod(const char* path, mode_t mode) { return ::chmod(path, mode); }
int Os::rename(const char* from, const char* to) { return ::rename(from, to); }
int Os::unlink(const char* path) { return ::unlink(path); }
int Os::mkdir(const char* path, mode_t mode) { return ::mkdir(path, mode); }
int Os::stat(const char* path, struct stat* st) { return ::stat(path, st); }
int Os::lstat(const char* path, struct stat* st) { return ::lstat(path, st); }
ssize_t Os::readlink(const char* path, char* buf, size_t n) { return ::readlink(path, buf, n); }
int Os::access(const char* path, int how) { return ::access(path, how); }
int Os::flock(int fd, int op) { return ::flock(fd, op); }

Os& os() {
  Os* p = g_current.load(std::memory_order_acquire);
  return p ? *p : real_os();
}

// The outermost scope saves null, so its end brings the real calls back.
ScopedOs::ScopedOs(Os& replacement) : previous_(g_current.exchange(&replacement)) {}
ScopedOs::~ScopedOs() { g_current.store(previous_); }

}  // namespace files
