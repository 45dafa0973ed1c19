/*
 * Reads whole files and writes owner-only ones. A write follows links to the final target, asks
 * refusal whether that file may be replaced, then fills a fresh temporary file beside it and
 * renames that over the target. fill_new_file takes over the descriptor and removes the file when
 * it fails, so its callers do no clean-up for it. keep_private_copy uses the same creation and
 * filling steps, but straight under the backup's name.
 */
#include "fs/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "fs/os.hpp"
#include "fs/os_error.hpp"

namespace files {

namespace fs = std::filesystem;

namespace {

// A write may take only part of the text, so what was accepted is cut off the front and the rest
// is sent again; an interrupted call is repeated.
base::Status write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = os().write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(os_error(errno));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Writes `text` into a file just created at `path` (its descriptor `fd`), owner-only and synced;
// on any failure the file is removed again.
base::Status fill_new_file(int fd, const fs::path& path, std::string_view text) {
  // Each os_error(errno) is built before this runs, so close and unlink cannot change the error
  // reported.
  auto give_up = [&](base::Error e) {
    os().close(fd);
    os().unlink(path.c_str());
    return base::fail(std::move(e));
  };
  if (auto st = write_all(fd, text); !st) return give_up(std::move(st).error());
  // The umask may have narrowed the mode at creation; the file must be exactly 0600.
  if (os().fchmod(fd, 0600) != 0) return give_up(os_error(errno));
  // Synced before any rename, or a crash could leave the final name on a file whose text never
  // reached the disk.
  if (os().fsync(fd) != 0) return give_up(os_error(errno));
  // A failed close is not retried: the descriptor may already be released and reused.
  if (os().close(fd) != 0) {
    int err = errno;
    os().unlink(path.c_str());
    return base::fail(os_error(err));
  }
  return {};
}

// O_EXCL turns a taken name, even a dangling link, into EEXIST, which keep_private_copy uses to
// try the next one.
int create_exclusive(const fs::path& path) {
  return os().open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Why an existing regular file at `target` must not be replaced, or nothing.
std::optional<std::string> refusal(const fs::path& target) {
  struct stat st {};
  if (os().stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const unsigned mode = st.st_mode & 07777;
  // No write bit at all (chmod a-w) is a refusal even for root.
  if ((st.st_mode & 0222) == 0)
    return fmt::format("file is write-protected (mode {:04o}); it was left unchanged", mode);
  if (os().access(target.c_str(), W_OK) == 0) return std::nullopt;
  if (errno != EACCES && errno != EPERM && errno != EROFS) return std::nullopt;
  return fmt::format("file is not writable by this user (mode {:04o}); it was left unchanged", mode);
}

std::string random_suffix() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}", rd(), rd());
}

}  // namespace

base::Result<std::string> read_file(const fs::path& path) {
  int fd = os().open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return base::fail(os_error(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = os().read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may set errno itself.
      int err = errno;
      os().close(fd);
      return base::fail(os_error(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  os().close(fd);
  return out;
}

base::Result<std::string> read_text_file(const fs::path& path) {
  auto text = read_file(path);
  if (text && !base::utf8::valid(*text)) return base::fail("stream did not contain valid UTF-8", base::Errc::Io);
  return text;
}

base::Result<fs::path> link_target(const fs::path& path) {
  fs::path p = path;
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat st {};
    if (os().lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    // Forty links are followed; a path that is still a link after that is ELOOP.
    if (hops == 40) break;
    // One byte more than the link's text, so a completely filled buffer means the text may be cut:
    // 20 bytes fit in 21, while a result of 21 doubles the buffer.
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t n;
    for (;;) {
      n = os().readlink(p.c_str(), buf.data(), buf.size());
      if (n < 0) return base::fail(os_error(errno));
      if (static_cast<size_t>(n) < buf.size()) break;
      buf.resize(buf.size() * 2);  // the link changed under us; read it whole
    }
    fs::path next(std::string(buf.data(), static_cast<size_t>(n)));
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return base::fail(os_error(ELOOP));
}

base::Status write_private(const fs::path& path, std::string_view text) {
  auto target = link_target(path);
  if (!target) return base::fail(std::move(target).error());
  if (auto why = refusal(*target)) return base::fail(std::move(*why), base::Errc::Io);
  const fs::path dir = target->parent_path();
  // The temporary shares the target's folder because rename cannot cross file systems. For
  // settings.json the name is .settings.json.tmp-, the process id, a dash and 16 hex digits.
  const std::string tmp_name = fmt::format(".{}.tmp-{}-{}", target->filename().string(), ::getpid(), random_suffix());
  const fs::path tmp = dir.empty() ? fs::path(tmp_name) : dir / tmp_name;
  int fd = create_exclusive(tmp);
  if (fd < 0) return base::fail(os_error(errno));
  TRY_STATUS(fill_new_file(fd, tmp, text));
  if (os().rename(tmp.c_str(), target->c_str()) != 0) {
    int err = errno;
    os().unlink(tmp.c_str());
    return base::fail(os_error(err));
  }
  // The rename itself must reach the disk, or a crash could bring back the old file.
  int dfd = os().open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  // A folder that cannot be opened or synced does not fail the write: the new text already stands
  // under its name.
  if (dfd >= 0) {
    (void)os().fsync(dfd);
    os().close(dfd);
  }
  return {};
}

base::Result<fs::path> keep_private_copy(const fs::path& path) {
  // Read in full before any name is taken, so an unreadable file leaves no empty backup.
  auto bytes = read_file(path);
  if (!bytes) return base::fail(std::move(bytes).error());
  for (int i = 0; i < 1000; ++i) {
    fs::path copy = path;
    copy += i == 0 ? std::string(".bak") : fmt::format(".bak.{}", i);
    int fd = create_exclusive(copy);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return base::fail(os_error(errno));
    }
    TRY_STATUS(fill_new_file(fd, copy, *bytes));
    return copy;
  }
  return base::fail(os_error(EEXIST));
}

}  // namespace files
