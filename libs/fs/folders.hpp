#pragma once
// The user's home folder and the making of folders. Folders that hold settings, logs or chats are
// the owner's alone, so a folder made here gets exactly the mode asked for (0700 by default),
// whatever the umask; folders that already exist are left as they are.

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "base/result.hpp"

namespace files {

// The folder below the home folder that holds what the user keeps: settings, chats, logs.
inline constexpr const char* kTavikFolder = ".tavik";

// $HOME when set and not empty; an empty HOME counts as unknown; an unset HOME falls back to the
// user database. None when neither gives a folder.
std::optional<std::filesystem::path> home_dir();

// Creates `dir` and every missing folder above it, each with `mode`. An existing folder is
// success. Fails with "failed to create {dir}", the OS error as cause (a file in the way gives
// "File exists").
base::Status make_dirs(const std::filesystem::path& dir, mode_t mode = 0700);

}  // namespace files
