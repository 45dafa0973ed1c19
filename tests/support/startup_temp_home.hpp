#pragma once
// A throw-away home folder for tests of code that reads HOME and TAVIK_CONFIG_PATH: the variables
// are set for the test's lifetime and restored afterwards; the folder is removed.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

namespace support {

class StartupTempHome {
 public:
  StartupTempHome() {
    char tmpl[] = "/tmp/tavik-home-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    save("HOME", old_home_);
    save("TAVIK_CONFIG_PATH", old_config_);
    ::setenv("HOME", root_.c_str(), 1);
    ::unsetenv("TAVIK_CONFIG_PATH");
  }
  ~StartupTempHome() {
    restore("HOME", old_home_);
    restore("TAVIK_CONFIG_PATH", old_config_);
    std::error_code ec;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(root_, ec);
  }
  StartupTempHome(const StartupTempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path tavik() const { return root_ / ".tavik"; }
  std::filesystem::path settings() const { return tavik() / "settings.json"; }

  // Writes `text` to `path` (relative paths are taken inside the home folder).
  std::filesystem::path write(const std::filesystem::path& path, std::string_view text) const {
    auto p = path.is_absolute() ? path : root_ / path;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  std::filesystem::path write_settings(std::string_view text) const { return write(settings(), text); }

  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The permission bits of what `p` names itself (a link is not followed); 07777 when it is gone.
  static mode_t mode(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 07777;
    return st.st_mode & 07777;
  }

 private:
  static void save(const char* name, std::optional<std::string>& out) {
    if (const char* v = std::getenv(name)) out = v;
  }
  static void restore(const char* name, const std::optional<std::string>& v) {
    if (v)
      ::setenv(name, v->c_str(), 1);
    else
      ::unsetenv(name);
  }
  std::filesystem::path root_;
  std::optional<std::string> old_home_, old_config_;
};

}  // namespace support
