/*
 * Finds the user's home folder and creates chains of folders. home_dir asks the environment first
 * and the user database second. make_dirs walks the path from the top and stops at the first part
 * it cannot create, leaving the parts already made.
 */
#include "fs/folders.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "fs/os.hpp"
#include "fs/os_error.hpp"

namespace files {

namespace fs = std::filesystem;

std::optional<fs::path> home_dir() {
  if (const char* h = std::getenv("HOME")) {
    if (*h == '\0') return std::nullopt;
    return fs::path(h);
  }
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* out = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir && *out->pw_dir)
    return fs::path(out->pw_dir);
  return std::nullopt;
}

base::Status make_dirs(const fs::path& dir, mode_t mode) {
  if (dir.empty()) return {};  // the working folder
  fs::path built;
  for (const auto& part : dir) {
    built /= part;
    // A trailing slash yields an empty last part, and the root needs no mkdir.
    if (part.empty() || part == built.root_path()) continue;
    if (os().mkdir(built.c_str(), mode) == 0) {
      // mkdir's mode passes through the umask; the folder must end up exactly as asked.
      if (os().chmod(built.c_str(), mode) != 0)
        return base::fail(os_error(errno).with(fmt::format("failed to create {}", dir.string())));
      continue;
    }
    int err = errno;
    struct stat st {};
    // EEXIST also covers a plain file, so stat decides; it follows links, so a link to a folder
    // passes.
    if (err == EEXIST && os().stat(built.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return base::fail(os_error(err).with(fmt::format("failed to create {}", dir.string())));
  }
  return {};
}

}  // namespace files
