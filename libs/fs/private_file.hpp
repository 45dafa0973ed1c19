#pragma once
// Whole-file reads and the owner-only atomic write that every writer of the settings file uses.
//
// write_private(path, text): the new text goes to a temporary file (O_EXCL, O_NOFOLLOW, 0600) in
// the folder of the file being replaced, is synced, renamed over it, and the folder is synced, so
// a reader sees the old file or the new one, never a mix, and a crash cannot bring the old one
// back. When `path` is a symbolic link (a dotfile set-up), the file replaced is the link's final
// target, in the target's folder, so the link keeps pointing at the settings. A target that is
// write-protected (no write bit, or not writable by this user) is refused, never replaced: the
// rename would only need a writable folder.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace files {

// The whole file. A missing file fails with Errc::NotFound; other failures with the OS error.
base::Result<std::string> read_file(const std::filesystem::path& path);
// read_file, then "stream did not contain valid UTF-8" (Errc::Io) for bytes that are not UTF-8.
base::Result<std::string> read_text_file(const std::filesystem::path& path);

// The file a write of `path` changes: `path` itself unless it is a symbolic link, else the link's
// final target (relative links taken from the link's folder). More than 40 links: "Too many
// levels of symbolic links".
base::Result<std::filesystem::path> link_target(const std::filesystem::path& path);

// Creates or replaces the file (see above), readable and writable by the user alone.
// Fails with the OS error, or with "file is write-protected (mode 0444); it was left unchanged"
// ("file is not writable by this user (mode 0644); ..." for another user's file).
base::Status write_private(const std::filesystem::path& path, std::string_view text);

// Copies the file at `path` to the first free name of path.bak, path.bak.1, ... path.bak.999,
// created owner-only and exclusively (nothing is overwritten), and returns that name.
base::Result<std::filesystem::path> keep_private_copy(const std::filesystem::path& path);

}  // namespace files
