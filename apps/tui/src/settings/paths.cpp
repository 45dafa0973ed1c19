#include "settings/paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/utf8.hpp"

namespace settings {

std::optional<fs::path> home_dir() {
  if (const char* h = std::getenv("HOME")) {
    if (*h == '\0') return std::nullopt;
    return fs::path(h);
  }
  struct passwd pw{};
  struct passwd* out = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &out) == 0 && out && out->pw_dir && *out->pw_dir)
    return fs::path(out->pw_dir);
  return std::nullopt;
}

base::Result<fs::path> settings_path() {
  auto home = home_dir();
  if (!home) return base::fail("no home dir", base::Errc::NotFound);
  return *home / ".tavik" / "settings.json";
}

base::Result<fs::path> config_path() {
  auto fixed = settings_path();
  if (!fixed) return fixed;
  if (const char* v = std::getenv("TAVIK_CONFIG_PATH"); v && base::utf8::valid(v)) return fs::path(v);
  return fixed;
}

base::Error os_error(int err) {
  auto code = err == ENOENT ? base::Errc::NotFound : base::Errc::Io;
  return base::Error(fmt::format("{} (os error {})", std::strerror(err), err), code);
}

base::Status ensure_dir(const fs::path& dir, unsigned mode) {
  if (dir.empty()) return {};
  std::error_code ec;
  fs::path built;
  for (const auto& part : dir) {
    built /= part;
    if (part == built.root_path() || part.empty()) continue;
    if (::mkdir(built.c_str(), static_cast<mode_t>(mode)) == 0) continue;
    int err = errno;
    struct stat st{};
    if (err == EEXIST && ::stat(built.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return base::fail(os_error(err).with(fmt::format("failed to create {}", dir.string())));
  }
  return {};
}

base::Result<std::string> read_text_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(os_error(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::fail(os_error(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!base::utf8::valid(out)) return base::fail("stream did not contain valid UTF-8", base::Errc::Io);
  return out;
}

base::Status write_private_file(const fs::path& path, std::string_view text) {
  fs::path dir = path.parent_path();
  std::random_device rd;
  std::string tmp_name = fmt::format(".{}.tmp-{}-{:08x}", path.filename().string(), ::getpid(), rd());
  fs::path tmp = dir.empty() ? fs::path(tmp_name) : dir / tmp_name;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(os_error(errno));
  auto give_up = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::fail(os_error(err));
  };
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(errno);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fchmod(fd, 0600) != 0) return give_up(errno);
  if (::fsync(fd) != 0) return give_up(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::fail(os_error(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::fail(os_error(err));
  }
  // The rename itself must reach the disk, or a crash could bring back the old file.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

base::Result<SettingsLock> SettingsLock::acquire(const fs::path& settings_dir) {
  fs::path p = settings_dir / "settings.lock";
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::fail(os_error(errno));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return base::fail(os_error(err));
  }
  return SettingsLock(fd);
}

SettingsLock::~SettingsLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace settings
