/*
 * Makes the core executable linked into this binary available as a table of at most one entry and
 * writes it out as a runnable file. The lookup is a binary search, so the tables passed in must be
 * sorted by name in byte order. Extraction checks the folder, writes under a temporary name,
 * renames it into place and then hashes the file read back from disk against the recorded SHA-256.
 * After the folder is opened, each file step goes through that one descriptor, so renaming the
 * path meanwhile cannot redirect it.
 */
#include "embedded.hpp"

#include <algorithm>
#include <cerrno>
#include <random>
#include <string>

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fs/folders.hpp"
#include "fs/os_error.hpp"

// Defined by the assembler file the build makes from the core executable; absent (null) in
// binaries built without it.
extern "C" {
extern const uint8_t tavik_embedded_core_data[] __attribute__((weak));
extern const uint64_t tavik_embedded_core_size __attribute__((weak));
extern const char tavik_embedded_core_sha256[] __attribute__((weak));
}

namespace tavik {
namespace {

// Needs 64 hexadecimal digits and checks none of them. Each pair makes one byte, high digit first:
// "a7" gives 10 << 4 | 7 = 167.
std::array<uint8_t, 32> from_hex(const char* hex) {
  std::array<uint8_t, 32> out{};
  auto nibble = [](char c) -> uint8_t {
    return static_cast<uint8_t>(c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c - 'A' + 10);
  };
  for (size_t i = 0; i < 32; ++i) out[i] = static_cast<uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  return out;
}

bool name_less(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // Compared as unsigned, since plain char may be signed and bytes from 0x80 up would then sort
    // before ASCII.
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

using files::os_error;

// Hashes from the descriptor's current position to the end of the file and leaves closing it to
// the caller.
base::Result<std::array<uint8_t, 32>> sha256_of_fd(int fd) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return base::fail("SHA-256 is not available");
  }
  std::array<unsigned char, 1 << 16> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because freeing the context may overwrite errno.
      int err = errno;
      EVP_MD_CTX_free(ctx);
      return base::fail(os_error(err));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
  }
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

}  // namespace

std::span<const EmbeddedFile> embedded_files() {
  // Built once, on the first call, and kept for the life of the program, so spans and entry
  // pointers into it stay valid.
  static const std::array<EmbeddedFile, 1> table = [] {
    EmbeddedFile core;
    core.name = kCoreEntryName;
    // An undefined weak symbol has a null address, so the addresses are tested before the size is
    // read; reading it unlinked would dereference null.
    if (&tavik_embedded_core_size != nullptr && tavik_embedded_core_data != nullptr) {
      core.data = std::span<const uint8_t>(tavik_embedded_core_data, tavik_embedded_core_size);
      core.hash = from_hex(tavik_embedded_core_sha256);
    }
    return std::array<EmbeddedFile, 1>{core};
  }();
  // An entry without data is hidden, so extraction reports a missing core instead of writing an
  // empty file.
  if (table[0].data.empty()) return {};
  return table;
}

const EmbeddedFile* lookup_embedded_file(std::span<const EmbeddedFile> table, std::string_view name) {
  std::string key(name);
  std::replace(key.begin(), key.end(), '\\', '/');
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const EmbeddedFile& f, const std::string& k) { return name_less(f.name, k); });
  // lower_bound gives the first name not less than the key, which may be another one: with "a/b"
  // and "a/bc" in the table, "a/bb" lands on "a/bc".
  if (it != table.end() && it->name == key) return &*it;
  return nullptr;
}

const EmbeddedFile* lookup_embedded_file(std::string_view name) { return lookup_embedded_file(embedded_files(), name); }

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

base::Result<std::filesystem::path> extract_core_bundle(const std::filesystem::path& runtime_dir) {
  return extract_core_bundle(runtime_dir, embedded_files());
}

base::Result<std::filesystem::path> extract_core_bundle(const std::filesystem::path& runtime_dir,
                                                        std::span<const EmbeddedFile> table) {
  TRY_STATUS(files::make_dirs(runtime_dir, 0755));
  // An empty path means the current folder, but open rejects an empty string.
  const std::string dir_text = runtime_dir.empty() ? std::string(".") : runtime_dir.string();
  // O_NOFOLLOW refuses a folder that is itself a link.
  int dfd = ::open(dir_text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return base::fail(os_error(errno).with(fmt::format("failed to open {}", dir_text)));
  struct DirGuard {
    int fd;
    ~DirGuard() { ::close(fd); }
  } guard{dfd};

  // Whoever can write into the folder could swap the program we are about to run.
  struct stat st {};
  if (::fstat(dfd, &st) != 0) return base::fail(os_error(errno));
  // Tested on the open descriptor, not the path, so the answer is about the folder actually
  // written to. Mode 0755 passes; 0775 fails on the group write bit.
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return base::fail(fmt::format("runtime folder {} must belong to you and be writable by nobody else "
                                  "(owner uid {}, mode {:o})",
                                  dir_text, st.st_uid, st.st_mode & 07777),
                      base::Errc::InvalidInput);

  const EmbeddedFile* core = lookup_embedded_file(table, kCoreEntryName);
  if (!core)
    return base::fail(
        "embedded tavik-core not found; run the build of the tavik-core target before "
        "building tavik (ninja tavik-core tavik)",
        base::Errc::NotFound);

  const std::filesystem::path target = runtime_dir / std::string(kBundleFileName);
  auto write_error = [&](int err) {
    return base::fail(os_error(err).with(fmt::format("failed to write {}", target.string())));
  };
  std::random_device rd;
  // The temporary file is in the target folder because a rename is atomic only within one file
  // system. Process id and random digits keep parallel launches apart, and O_EXCL fails rather
  // than reuse an existing name.
  const std::string tmp = fmt::format(".{}.{}.{:08x}{:08x}", kBundleFileName, ::getpid(), rd(), rd());
  int fd = ::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return write_error(errno);
  // The error arrives as an argument, so it is read from errno before close and unlinkat can
  // change it.
  auto drop_tmp = [&](int err) {
    ::close(fd);
    ::unlinkat(dfd, tmp.c_str(), 0);
    return write_error(err);
  };
  std::span<const uint8_t> rest = core->data;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return drop_tmp(errno);
    // write may take only part of the data, so the loop goes on with what is left.
    rest = rest.subspan(static_cast<size_t>(n));
  }
  // The mode given to openat is reduced by the umask; this sets exactly 0700.
  if (::fchmod(fd, 0700) != 0) return drop_tmp(errno);
  // Closed before the rename because a late write error can surface here, and Linux refuses to
  // execute a file that is still open for writing. The descriptor is gone even on failure, so
  // drop_tmp, which closes it again, is not used.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlinkat(dfd, tmp.c_str(), 0);
    return write_error(err);
  }
  // The rename replaces whatever has the name, a link included, without following it; a process
  // still running the old file keeps its own copy.
  if (::renameat(dfd, tmp.c_str(), dfd, std::string(kBundleFileName).c_str()) != 0) {
    int err = errno;
    ::unlinkat(dfd, tmp.c_str(), 0);
    return write_error(err);
  }

  // Opened again by its final name, so the hash covers what is stored there and not the buffer in
  // memory.
  int rfd = ::openat(dfd, std::string(kBundleFileName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (rfd < 0) return write_error(errno);
  auto hash = sha256_of_fd(rfd);
  ::close(rfd);
  if (!hash) return base::fail(std::move(hash).error().with(fmt::format("failed to read {}", target.string())));
  if (*hash != core->hash)
    return base::fail(fmt::format("written core service {} does not match its SHA-256", target.string()),
                      base::Errc::InvalidInput);
  return target;
}

}  // namespace tavik
